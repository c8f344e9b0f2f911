"""End-to-end tests of the lint side of ``zephlar check``: findings in text, JSON and SARIF,
rule selection from the command line and from configuration files, --fix, colours."""

from __future__ import annotations

import io
import json
import os
import subprocess
import sys
from pathlib import Path

import jsonschema
import pytest

from zephlar.diagnostics import Paint, use_colour

FIXTURES = Path(__file__).parent / "fixtures"
FIELDS_CSV = "name,kind,description,dataset\nclose,matrix,Close,pv\nvolume,matrix,,pv\nsector,group,,ref\n"


def check(*args: object, cwd: Path, stdin: str | None = None, env: dict[str, str] | None = None
          ) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "zephlar", "check", *map(str, args)],
        cwd=cwd, input=stdin, capture_output=True, text=True, encoding="utf-8",
        env={**os.environ, **(env or {})},
    )


def blocks(stdout: str) -> list[str]:
    """The reports of a text output, without the summary lines."""
    return [block for block in stdout.split("\n\n") if block and not block.startswith(("found ", "checked "))]


# --- Text reports -----------------------------------------------------------------


def test_colours_on_request_and_never_with_no_color(tmp_path: Path) -> None:
    (tmp_path / "a.txt").write_text("Scale(close)\n", encoding="utf-8")
    coloured = check("--color", "always", "a.txt", cwd=tmp_path).stdout
    assert "\x1b[1;31merror[O001]\x1b[0m" in coloured and "\x1b[1;34m|\x1b[0m" in coloured
    plain = check("--color", "never", "a.txt", cwd=tmp_path).stdout
    assert "\x1b[" not in plain and "error[O001]: unknown operator `Scale`" in plain
    assert blocks(plain) == blocks(check("a.txt", cwd=tmp_path).stdout)  # not a terminal: no colour


class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


@pytest.mark.parametrize(
    ("choice", "no_color", "tty", "expected"),
    [
        ("auto", None, True, True),
        ("auto", "1", True, False),
        ("auto", None, False, False),
        ("always", "1", False, True),
        ("never", None, True, False),
    ],
)
def test_colour_choice(monkeypatch: pytest.MonkeyPatch, choice: str, no_color: str | None, tty: bool,
                       expected: bool) -> None:
    if no_color is None:
        monkeypatch.delenv("NO_COLOR", raising=False)
    else:
        monkeypatch.setenv("NO_COLOR", no_color)
    assert use_colour(choice, Terminal() if tty else io.StringIO()) is expected
    assert (Paint(expected)("error", "x") != "x") is expected


# --- Selection and configuration ----------------------------------------------------


def test_select_ignore_fields_and_limits_on_the_command_line(tmp_path: Path) -> None:
    (tmp_path / "fields.csv").write_text(FIELDS_CSV, encoding="utf-8")
    (tmp_path / "a.txt").write_text("x = rank(clsoe); group_rank(volume, close)\n", encoding="utf-8")

    def found(*args: str) -> list[str]:
        result = check("--format", "json", *args, "a.txt", cwd=tmp_path)
        [record] = [json.loads(line) for line in result.stdout.splitlines()]
        return [d["code"] for d in record["diagnostics"]]

    assert found() == ["B001"]
    assert found("--fields", "fields.csv") == ["B001", "F001", "F002"]
    assert found("--fields", "fields.csv", "--select", "F", "--ignore", "field-kind-mismatch") == ["F001"]
    assert found("--select", "B,C", "--limit", "depth=1") == ["B001", "C001"]
    usage = check("--select", "Z9", "a.txt", cwd=tmp_path)
    assert usage.returncode == 2 and "unknown rule or rule prefix 'Z9'" in usage.stderr


LIMITED = "rank(abs(ts_mean(close, 5)))\nx = 1; y = 2; rank(close)\n"  # depths 4 and 2, calls 3 and 1


@pytest.mark.parametrize(
    ("config", "args", "found"),
    [
        (None, ["--limit", "depth=2"], [(1, "C001")]),  # a measure
        (None, ["--limit", "depth=4"], []),  # at the limit is within it
        (None, ["--limit", "max-length=20"], [(1, "C008"), (2, "C008")]),  # a rule name
        (None, ["--limit", "C003=1", "--limit", "depth=3"], [(1, "C001"), (1, "C003")]),  # a code; several
        (None, ["--limit", "nodes=4.5"], [(1, "C002")]),  # not only whole numbers
        (None, ["--limit", "depth=1", "--limit", "depth=3"], [(1, "C001")]),  # the last one holds
        ("depth = 1\n", [], [(1, "C001"), (2, "C001")]),  # from the configuration
        ("depth = 1\n", ["--limit", "depth=3"], [(1, "C001")]),  # the command line replaces it
        ("depth = 1\n", ["--limit", "calls=2"], [(1, "C001"), (1, "C003"), (2, "C001")]),  # and adds to it
    ],
)
def test_limits_on_the_command_line(tmp_path: Path, config: str | None, args: list[str], found: list) -> None:
    if config is not None:
        (tmp_path / "zephlar.toml").write_text("[limits]\n" + config, encoding="utf-8")
    (tmp_path / "a.txt").write_text(LIMITED, encoding="utf-8")
    result = check("--format", "json", "--select", "C", *args, "a.txt", cwd=tmp_path)
    records = [json.loads(line) for line in result.stdout.splitlines()]
    assert [(r["line"], d["code"]) for r in records for d in r["diagnostics"]] == found
    assert result.returncode == 0  # limits are warnings


def test_a_limit_finding_names_the_measure_and_the_limit(tmp_path: Path) -> None:
    (tmp_path / "a.txt").write_text(LIMITED, encoding="utf-8")
    result = check("--limit", "depth=2", "--select", "C", "a.txt", cwd=tmp_path)
    assert blocks(result.stdout) == [
        "a.txt:1:1: warning[C001]: depth 4 is over the limit 2 (max-depth)\n"
        "  |\n"
        "1 | rank(abs(ts_mean(close, 5)))\n"
        "  | ^^^^^^^^^^^^^^^^^^^^^^^^^^^^"
    ]


@pytest.mark.parametrize(
    ("limit", "message"),
    [
        ("depth", "argument --limit: expected NAME=NUMBER, e.g. depth=8: 'depth'"),
        ("depth=deep", "argument --limit: expected NAME=NUMBER, e.g. depth=8: 'depth=deep'"),
        ("=3", "unknown limit ''"),
        ("height=3", "unknown limit 'height': expected a measure"),
    ],
)
def test_bad_limits_are_usage_errors(tmp_path: Path, limit: str, message: str) -> None:
    (tmp_path / "a.txt").write_text(LIMITED, encoding="utf-8")
    result = check("--limit", limit, "a.txt", cwd=tmp_path)
    assert result.returncode == 2
    assert message in result.stderr
    assert result.stdout == ""


def test_configuration_is_found_upwards_and_flags_override_it(tmp_path: Path) -> None:
    (tmp_path / "pyproject.toml").write_text(
        '[tool.zephlar]\nignore = ["B001"]\nfields = "data/fields.csv"\n[tool.zephlar.limits]\nmax-calls = 1\n',
        encoding="utf-8",
    )
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "fields.csv").write_text(FIELDS_CSV, encoding="utf-8")
    (tmp_path / "deep" / "er").mkdir(parents=True)
    (tmp_path / "deep" / "er" / "a.txt").write_text("x = 1; rank(abs(clsoe))\n", encoding="utf-8")
    (tmp_path / "deep" / "zephlar.toml").write_text('select = ["D"]\n', encoding="utf-8")
    (tmp_path / "b.txt").write_text("x = 1; rank(abs(clsoe))\n", encoding="utf-8")

    def found(*args: str) -> list[tuple[str, list[str]]]:
        result = check("--format", "json", *args, "b.txt", "deep", cwd=tmp_path)
        return [(r["path"], [d["code"] for d in r["diagnostics"]]) for r in map(json.loads, result.stdout.splitlines())]

    inner = os.path.join("deep", "er", "a.txt")
    # b.txt follows pyproject.toml; deep/er/a.txt the nearer zephlar.toml, which selects D only.
    assert found() == [("b.txt", ["C003", "F001"]), (inner, [])]
    # --select replaces the file's select, while the file's ignore still holds, and the reverse.
    assert found("--select", "B") == [("b.txt", []), (inner, ["B001"])]
    assert found("--ignore", "F") == [("b.txt", ["B001", "C003"]), (inner, [])]
    (tmp_path / "deep" / "zephlar.toml").write_text("selct = 1\n", encoding="utf-8")
    broken = check("b.txt", "deep", cwd=tmp_path)
    assert broken.returncode == 2 and "unknown setting 'selct'" in broken.stderr


# --- JSON and SARIF --------------------------------------------------------------------


def test_sarif_log_is_valid(tmp_path: Path) -> None:
    (tmp_path / "a.txt").write_text("rank(close)\nx = 1; Scale(close)\nclose ^ 2\n", encoding="utf-8")
    (tmp_path / "r.jsonl").write_text('{"text": "ts_men(close, 5)"}\n{"text": 3}\n', encoding="utf-8")
    result = check("--format", "sarif", "a.txt", "r.jsonl", cwd=tmp_path)
    log = json.loads(result.stdout)
    schema = json.loads((FIXTURES / "sarif-schema-2.1.0.json").read_text(encoding="utf-8"))
    jsonschema.validate(log, schema)

    [run] = log["runs"]
    rules = run["tool"]["driver"]["rules"]
    assert {rule["id"] for rule in rules} >= {"P001", "O001", "B001", "D005", "C008"}
    # The places and fixes of the results are checked byte for byte by golden/check-sarif.
    assert {r["ruleId"] for r in run["results"]} == {"B001", "O001", "P001"}
    assert all(rules[r["ruleIndex"]]["id"] == r["ruleId"] for r in run["results"])
    assert "fixes" not in run["results"][3]  # a JSON record's columns are not the file's
    assert run["invocations"][0]["executionSuccessful"] is False
    assert "field 'text' is a number" in run["invocations"][0]["toolExecutionNotifications"][0]["message"]["text"]
    assert result.returncode == 2


# --- --fix ------------------------------------------------------------------------------


def test_fix_rewrites_only_the_fixed_alphas_byte_for_byte(tmp_path: Path) -> None:
    txt = b"\xef\xbb\xbfx = 1; Scale(close)\r\n# keep: Scale(x)\r\nrank(close)\r\n\r\nts_men(close, 5) + 1\r\n"
    jsonl = '{"id": 7, "text": "RANK(close)", "note": "caf\\u00e9"}\n{"text": "rank(close)"}\n'
    alpha = "// header\ny = ts_std_dev(close, 20);\nunused = 2;\nSign(y) // trailing\n"
    (tmp_path / "a.txt").write_bytes(txt)
    (tmp_path / "b.jsonl").write_text(jsonl, encoding="utf-8")
    (tmp_path / "c.alpha").write_text(alpha, encoding="utf-8")
    os.chmod(tmp_path / "c.alpha", 0o640)

    result = check("--fix", "a.txt", "b.jsonl", "c.alpha", cwd=tmp_path)

    assert (tmp_path / "a.txt").read_bytes() == (
        b"\xef\xbb\xbfscale(close)\r\n# keep: Scale(x)\r\nrank(close)\r\n\r\nts_mean(close, 5) + 1\r\n"
    )
    assert (tmp_path / "b.jsonl").read_text(encoding="utf-8") == jsonl.replace("RANK", "rank")
    assert (tmp_path / "c.alpha").read_text(encoding="utf-8") == "// header\ny = ts_std_dev(close, 20);\nsign(y) // trailing\n"
    assert oct(os.stat(tmp_path / "c.alpha").st_mode & 0o777) == "0o640"
    assert sorted(os.listdir(tmp_path)) == ["a.txt", "b.jsonl", "c.alpha"]  # no temporary left behind
    assert result.stdout.splitlines()[0] == "fixed 6 findings in 3 files"
    assert "found" not in result.stdout
    assert result.returncode == 0


def test_fix_leaves_what_has_no_safe_fix_and_reports_it(tmp_path: Path) -> None:
    (tmp_path / "a.txt").write_text("ts_corr(close, close, 1)\nfoo(close)\n", encoding="utf-8")
    before = (tmp_path / "a.txt").read_bytes()
    result = check("--fix", "a.txt", cwd=tmp_path)
    assert (tmp_path / "a.txt").read_bytes() == before
    assert [block.split("\n")[0] for block in blocks(result.stdout)] == [
        "a.txt:1:1: warning[D001]: `ts_corr` is given the same input twice",
        "a.txt:1:23: warning[D005]: `ts_corr` over a window of 1 day: it needs at least 2",
        "a.txt:2:1: error[O001]: unknown operator `foo`",
    ]
    assert result.returncode == 1


def test_fix_does_not_touch_standard_input(tmp_path: Path) -> None:
    result = check("--fix", "-", cwd=tmp_path, stdin="Scale(close)\n")
    assert "error[O001]: unknown operator `Scale`" in result.stdout
    assert result.returncode == 1
