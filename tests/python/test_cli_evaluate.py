"""zephlar evaluate and zephlar simulate, run as a user runs them."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pyarrow.parquet as pq

import zephlar

ROOT = Path(__file__).parents[2]


def run(*args: str, cwd: Path = ROOT) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "zephlar", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=600)


def test_evaluate_writes_every_value_long_format(tmp_path: Path) -> None:
    alphas = tmp_path / "alphas.txt"
    alphas.write_text("ts_mean(close, 5)\nrank(volume)\nts_mean(close\nrank(nosuchfield)\n", encoding="utf-8")
    out = tmp_path / "values.parquet"
    done = run("evaluate", str(alphas), "--data", "synthetic:40x6", "--out", str(out), "--summary",
               "--format", "json")
    assert done.returncode == 1, done.stderr  # two alphas fail
    rows = [json.loads(line) for line in done.stdout.splitlines()]
    assert [row["ok"] for row in rows] == [True, True, False, False]
    assert f"{alphas}:4:1: error:" in done.stderr and "nosuchfield" in done.stderr
    table = pq.read_table(out).to_pandas()
    panel = zephlar.Panel.synthetic(40, 6)
    assert len(table) == 2 * 40 * 6 and set(table["alpha"]) == {0, 1}
    first = table[table["alpha"] == 0]["value"].to_numpy().reshape(40, 6)
    np.testing.assert_array_equal(first, zephlar.evaluate("ts_mean(close, 5)", panel))
    finite = first[np.isfinite(first)]
    assert rows[0]["coverage"] == finite.size / first.size
    assert abs(rows[0]["mean"] - finite.mean()) < 1e-12


def test_evaluate_reports_unreadable_data_with_status_2(tmp_path: Path) -> None:
    alphas = tmp_path / "alphas.txt"
    alphas.write_text("rank(close)\n", encoding="utf-8")
    done = run("evaluate", str(alphas), "--data", str(tmp_path / "missing.parquet"))
    assert done.returncode == 2 and "zephlar evaluate: error:" in done.stderr and "Traceback" not in done.stderr


def test_simulate_summary_is_sorted_by_sharpe_and_kept_in_the_store(tmp_path: Path) -> None:
    alphas = tmp_path / "alphas.txt"
    alphas.write_text("rank(-ts_delta(close, 5))\nrank(ts_delta(close, 5))\nrank(volume)\n", encoding="utf-8")
    db = tmp_path / "results.db"
    args = ("simulate", str(alphas), "--data", "synthetic:120x20", "--decay", "2", "--neutralize", "sector",
            "--truncation", "0.2", "--db", str(db), "--format", "json")
    first = run(*args)
    assert first.returncode == 0, first.stderr
    rows = [json.loads(line) for line in first.stdout.splitlines()]
    sharpes = [row["sharpe"] for row in rows]
    assert sharpes == sorted(sharpes, reverse=True) and len(rows) == 3
    with zephlar.Store(db) as store:
        assert len(store) == 3
    second = run(*args)
    assert [json.loads(line)["sharpe"] for line in second.stdout.splitlines()] == sharpes


def test_the_readme_command_evaluates_the_examples() -> None:
    done = run("evaluate", "examples/alphas.txt", "--data", "synthetic:250x100", "--summary")
    assert done.returncode in (0, 1), done.stderr
    assert "alphas evaluated on 250 dates x 100 instruments" in done.stderr
