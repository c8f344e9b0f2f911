"""The command's outputs against golden files: error displays, text reports, JSON lines and SARIF.

Each case is a directory of tests/python/golden/: ``args`` (the arguments after ``zephlar``, one
per line), ``in/`` (the inputs; the command runs there, on a copy), ``stdin`` when the command
reads standard input, and ``expected`` (the exit status, standard output and standard error).
``ZEPHLAR_REGOLD=1 pytest tests/python/test_cli_golden.py`` writes ``expected`` anew from what the
command prints, to be reviewed as a diff.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

GOLDEN = Path(__file__).parent / "golden"
CASES = sorted(path.name for path in GOLDEN.iterdir() if (path / "args").is_file())
REGOLD = os.environ.get("ZEPHLAR_REGOLD") == "1"

SECONDS = re.compile(r"\(\d+\.\d\d s\)")


def steady(stream: str) -> str:
    """What may change from run to run left out: the time of the summary line, and the tool's
    version in a SARIF log (which a source tree does not know)."""
    stream = SECONDS.sub("(T s)", stream)
    if stream.startswith('{\n  "$schema"'):
        log, end = json.JSONDecoder().raw_decode(stream)
        for run in log["runs"]:
            run["tool"]["driver"]["version"] = "VERSION"
        stream = json.dumps(log, ensure_ascii=False, indent=2) + stream[end:]
    return stream


def outcome(case: Path, work: Path) -> str:
    shutil.copytree(case / "in", work)
    args = (case / "args").read_text(encoding="utf-8").splitlines()
    stdin = case / "stdin"
    result = subprocess.run(
        [sys.executable, "-m", "zephlar", *args],
        cwd=work,
        input=stdin.read_bytes() if stdin.is_file() else b"",
        capture_output=True,
    )
    out = result.stdout.decode("utf-8")
    err = result.stderr.decode("utf-8")
    return f"status {result.returncode}\n--- stdout\n{steady(out)}--- stderr\n{steady(err)}"


@pytest.mark.parametrize("name", CASES)
def test_output_matches_the_golden_file(tmp_path: Path, name: str) -> None:
    case = GOLDEN / name
    found = outcome(case, tmp_path / "in")
    expected = case / "expected"
    if REGOLD:
        expected.write_text(found, encoding="utf-8", newline="")
    assert found == expected.read_bytes().decode("utf-8")

