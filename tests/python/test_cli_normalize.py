"""`zephlar normalize` and `zephlar dedupe`, run as a user runs them."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

import zephlar

ALPHAS = [
    "a + b",
    "b+a  // the same, reordered",
    "x = rank(close); x * 2",
    "rank(close) * 2.0",
    "2 * rank(close)",
    "close - open",
    "open - close",
    "ts_mean(close)",  # rejected
]


def run(*args: object, cwd: Path, stdin: str | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "zephlar", *map(str, args)],
        cwd=cwd,
        input=stdin,
        capture_output=True,
        text=True,
        encoding="utf-8",
    )


@pytest.fixture
def inputs(tmp_path: Path) -> Path:
    (tmp_path / "batch.txt").write_text("\n".join(ALPHAS) + "\n", encoding="utf-8")
    (tmp_path / "one.alpha").write_text("/* header */\n\nx = b +\n  a;\nx\n", encoding="utf-8")
    records = [{"text": "vwap * volume"}, {"text": "volume * vwap"}, {"id": 3}]
    (tmp_path / "more.jsonl").write_text("\n".join(json.dumps(r) for r in records) + "\n", encoding="utf-8")
    return tmp_path


def test_normalize_prints_one_canonical_text_per_alpha(inputs: Path) -> None:
    done = run("normalize", "batch.txt", "one.alpha", cwd=inputs)
    expected = [zephlar.normalize(text).text for text in ALPHAS[:-1]] + ["a + b"]
    assert done.stdout.splitlines() == expected
    assert done.stderr == (
        "batch.txt:8:1: error: operator `ts_mean` check failed: "
        "InvalidPositionalArgumentCount { expected: 2, actual: 1 }\n"
    )
    assert done.returncode == 1


def test_normalize_level_and_json(inputs: Path) -> None:
    done = run("normalize", "--level", "0", "--format", "json", "more.jsonl", cwd=inputs)
    records = [json.loads(line) for line in done.stdout.splitlines()]
    assert [(r["line"], r["text"]) for r in records] == [(1, "vwap * volume"), (2, "volume * vwap")]
    assert all(r["fingerprint"] == zephlar.normalize(r["text"], 0).fingerprint for r in records)
    assert "more.jsonl:3:1: error: JSON record has no field 'text'" in done.stderr
    assert done.returncode == 2


def test_normalize_prints_a_text_holding_a_line_break_on_one_line(inputs: Path) -> None:
    (inputs / "break.alpha").write_text("f(close,\n'a\nb')", encoding="utf-8")
    done = run("normalize", "--level", "0", "break.alpha", cwd=inputs)
    [line] = done.stdout.splitlines()
    assert json.loads(line) == zephlar.normalize((inputs / "break.alpha").read_text(encoding="utf-8"), 0).text
    assert done.returncode == 0


def test_normalize_reads_standard_input(inputs: Path) -> None:
    done = run("normalize", "--level", "3", "-", cwd=inputs, stdin="close * (1 + 1)\n# skipped\n--open\n")
    assert done.stdout.splitlines() == ["close * 2", "open"]
    assert done.returncode == 0


def test_dedupe_groups_duplicates_and_keeps_the_first(inputs: Path) -> None:
    done = run("dedupe", "batch.txt", "more.jsonl", cwd=inputs)
    blocks = done.stdout.split("\n\n")
    assert blocks[0].splitlines() == [
        "a + b",
        "  kept batch.txt:1: a + b",
        "  duplicate batch.txt:2: b+a  // the same, reordered",
    ]
    assert blocks[1].splitlines() == [
        "2 * rank(close)",
        "  kept batch.txt:3: x = rank(close); x * 2",
        "  duplicate batch.txt:4: rank(close) * 2.0",
        "  duplicate batch.txt:5: 2 * rank(close)",
    ]
    assert blocks[2].splitlines()[0] == "volume * vwap"
    # close - open and open - close are not the same alpha.
    assert "close - open" not in done.stdout
    assert done.stdout.splitlines()[-1] == (
        "9 alphas, 5 distinct at level 2, 4 duplicates; duplicates by level: 0: 0, 1: 1, 2: 4, 3: 4; "
        "1 rejected; 1 unreadable"
    )
    assert done.returncode == 2


def test_dedupe_json_lists_every_group(inputs: Path) -> None:
    done = run("dedupe", "--format", "json", "--level", "1", "batch.txt", cwd=inputs)
    groups = [json.loads(line) for line in done.stdout.splitlines()]
    assert [g["text"] for g in groups] == [
        "a + b", "b + a", "rank(close) * 2", "2 * rank(close)", "close - open", "open - close",
    ]
    assert groups[2]["kept"] == {"path": "batch.txt", "line": 3}
    assert groups[2]["duplicates"] == [{"path": "batch.txt", "line": 4}]
    assert all(g["duplicates"] == [] for i, g in enumerate(groups) if i != 2)
    assert done.stderr.splitlines()[-1].startswith("7 alphas, 6 distinct at level 1, 1 duplicates;")
    assert done.returncode == 1


def test_usage_errors(inputs: Path) -> None:
    assert run("normalize", cwd=inputs).returncode == 2
    assert run("dedupe", "--level", "4", "batch.txt", cwd=inputs).returncode == 2
