"""The README's Evaluate and Simulate snippets run as written, each as its own script."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).parents[2] / "README.md"


def snippets(heading: str) -> list[str]:
    section = README.read_text(encoding="utf-8").split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, flags=re.S)


CASES = [(heading, i, code) for heading in ("Evaluate", "Simulate") for i, code in enumerate(snippets(heading))]


@pytest.mark.parametrize("heading,number,code", CASES, ids=[f"{h}-{n}" for h, n, _ in CASES])
def test_snippet_runs_as_a_script(heading: str, number: int, code: str, tmp_path: Path) -> None:
    script = tmp_path / "snippet.py"
    script.write_text(code, encoding="utf-8")
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"{heading} snippet {number} failed:\n{done.stderr}"


def test_each_section_has_its_snippets() -> None:
    assert len(snippets("Evaluate")) == 3 and len(snippets("Simulate")) == 1
