"""The snippets of the README's "At scale" section, so the tests run them as users would."""

from __future__ import annotations

import re
from pathlib import Path

README = Path(__file__).parents[2] / "README.md"


def at_scale_snippet(function: str) -> str:
    """The Python block of the "At scale" section that imports `function`."""
    text = README.read_text(encoding="utf-8")
    section = text.split("\n## At scale\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, flags=re.S)
    found = [block for block in blocks if re.search(rf"^from zephlar\.engines import {function}$", block, re.M)]
    assert len(found) == 1, f"one README snippet imports {function}"
    return found[0]


def run_snippet(function: str) -> dict[str, object]:
    """Runs the snippet and returns its variables."""
    namespace: dict[str, object] = {"__name__": "readme"}
    exec(compile(at_scale_snippet(function), f"README.md ({function})", "exec"), namespace)
    return namespace


def section_snippet(heading: str, name: str) -> str:
    """The one Python block of the README section `heading` that defines or assigns `name`."""
    text = README.read_text(encoding="utf-8")
    section = text.split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, flags=re.S)
    found = [block for block in blocks if re.search(rf"^(def {name}\b|{name} = )", block, re.M)]
    assert len(found) == 1, f"one README snippet of {heading!r} defines {name}"
    return found[0]
