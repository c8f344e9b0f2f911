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


def generator_snippet() -> str:
    """The Python block of the section on what may come next, for alpha generators."""
    text = README.read_text(encoding="utf-8")
    section = text.split("\n## For alpha generators: what may come next\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, flags=re.S)
    assert len(blocks) == 1, "one README snippet shows the generator loop"
    return blocks[0]
