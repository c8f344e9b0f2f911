"""End-to-end tests of the command-line checker, run as ``python -m zephlar check``."""

from __future__ import annotations

import errno
import json
import os
import re
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path

import pytest

from zephlar.core import parse

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

SUMMARY = re.compile(
    r"checked (?P<checked>\d+) alphas? in (?P<files>\d+) files?: "
    r"(?P<accepted>\d+) accepted, (?P<rejected>\d+) rejected"
    r"(?:, (?P<input_errors>\d+) input errors?)? \(\d+\.\d\d s\)"
)
HEADER = re.compile(r"(?P<path>.+):(?P<line>\d+):(?P<column>\d+): error: (?P<message>.*)")

ACCEPTED = "x = ts_mean(close, 20); group_neutralize(rank(x), sector)"
ALSO_ACCEPTED = "ts_corr(rank(close), rank(volume), 10)"
REJECTED = "rank(close, rate=1)"


def zephlar(
    *args: object, cwd: Path, stdin: str | None = None, stderr: int | None = None
) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "zephlar", *map(str, args)],
        cwd=cwd,
        input=stdin,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE if stderr is None else stderr,
        text=True,
        encoding="utf-8",
    )


def check(*args: object, cwd: Path, stdin: str | None = None) -> subprocess.CompletedProcess[str]:
    return zephlar("check", *args, cwd=cwd, stdin=stdin)


def summary(stream: str) -> dict[str, int]:
    match = SUMMARY.fullmatch(stream.splitlines()[-1])
    assert match, stream
    return {key: int(value or 0) for key, value in match.groupdict().items()}


def display(text: str) -> str:
    with pytest.raises(ValueError) as info:
        parse(text)
    return str(info.value.args[0])


def where(text: str) -> tuple[int, int, str]:
    """Line, column and message of the error of a rejected alpha, within the alpha."""
    lines = display(text).split("\n")
    line, column = re.fullmatch(r" *--> (\d+):(\d+)", lines[0]).groups()  # type: ignore[union-attr]
    return int(line), int(column), lines[-1].lstrip(" ").removeprefix("= ")


def rejected_report(number: int) -> str:
    """The lines under the header of REJECTED's report, shown as line `number`
    of its file: the call underlined, the operator's signature as help."""
    pad = " " * len(str(number))
    return "\n".join([
        f"{pad} |",
        f"{number} | {REJECTED}",
        f"{pad} | {'^' * len(REJECTED)}",
        f"{pad} |",
        f"{pad} = help: rank(x: matrix, rate: 0 or 2 = 2) -> matrix",
    ])


def diagnostics(stdout: str) -> list[tuple[str, str]]:
    """(header, display text) of each report in a text-mode output."""
    found = []
    for block in stdout.split("\n\n"):
        header, _, rest = block.partition("\n")
        if HEADER.fullmatch(header):
            found.append((header, rest))
    return found


# --- Input formats ----------------------------------------------------------


def as_txt(root: Path, alphas: list[str]) -> tuple[list[str], list[tuple[str, int]], str | None]:
    lines = ["# risk-neutral momentum book", ""]
    places = []
    for alpha in alphas:
        lines.append(alpha)
        places.append(("book.txt", len(lines)))
        lines.append("   ")
    (root / "book.txt").write_text("\n".join(lines) + "\n", encoding="utf-8")
    return ["book.txt"], places, None


def as_stdin(root: Path, alphas: list[str]) -> tuple[list[str], list[tuple[str, int]], str | None]:
    text = "\n# comment\n" + "\n".join(alphas) + "\n"
    return ["-"], [("<stdin>", 3 + index) for index in range(len(alphas))], text


def as_jsonl(root: Path, alphas: list[str]) -> tuple[list[str], list[tuple[str, int]], str | None]:
    records = [json.dumps({"id": index, "text": alpha}) for index, alpha in enumerate(alphas)]
    (root / "book.jsonl").write_text("\n\n".join(records) + "\n", encoding="utf-8")
    return ["book.jsonl"], [("book.jsonl", 1 + 2 * index) for index in range(len(alphas))], None


def as_alpha_files(
    root: Path, alphas: list[str]
) -> tuple[list[str], list[tuple[str, int]], str | None]:
    names = [f"a{index}.alpha" for index in range(len(alphas))]
    for name, alpha in zip(names, alphas):
        (root / name).write_text(alpha + "\n", encoding="utf-8")
    return names, [(name, 1) for name in names], None


Writer = Callable[[Path, list[str]], tuple[list[str], list[tuple[str, int]], str | None]]


@pytest.mark.parametrize("write", [as_txt, as_stdin, as_jsonl, as_alpha_files])
def test_each_input_format_reports_rejected_alphas_at_their_place(
    tmp_path: Path, write: Writer
) -> None:
    alphas = [ACCEPTED, REJECTED, ALSO_ACCEPTED]
    paths, places, stdin = write(tmp_path, alphas)
    result = check(*paths, cwd=tmp_path, stdin=stdin)

    path, line = places[1]
    own_line, column, message = where(REJECTED)
    # The gutter shows the file's line, except inside a JSON record, whose lines are not the file's.
    shown = own_line if write is as_jsonl else line + own_line - 1
    assert diagnostics(result.stdout) == [
        (f"{path}:{line + own_line - 1}:{column}: error: {message}", rejected_report(shown))
    ]
    assert summary(result.stdout) == {
        "checked": 3, "files": len(paths), "accepted": 2, "rejected": 1, "input_errors": 0
    }
    assert result.stderr == ""
    assert result.returncode == 1


@pytest.mark.parametrize(
    ("line_text", "column"),
    [("a b", 3), ("   a b", 6), ("\ta b", 4), ("rank('é') b", 11)],
)
def test_txt_columns_count_characters_of_the_line(
    tmp_path: Path, line_text: str, column: int
) -> None:
    (tmp_path / "f.txt").write_text(f"rank(close)\n#\n{line_text}\n", encoding="utf-8")
    result = check("f.txt", cwd=tmp_path)
    [(header, _)] = diagnostics(result.stdout)
    match = HEADER.fullmatch(header)
    assert match and (match["line"], match["column"]) == ("3", str(column))


def test_directory_is_walked_in_a_fixed_order_for_known_suffixes(tmp_path: Path) -> None:
    files = ["top/z.txt", "top/a.alpha", "top/b/2.txt", "top/b/1.jsonl", "top/c/deep/x.txt"]
    for name in files:
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        alpha = json.dumps({"text": REJECTED}) if name.endswith(".jsonl") else REJECTED
        path.write_text(alpha + "\n", encoding="utf-8")
    (tmp_path / "top/c/notes.md").write_text(REJECTED, encoding="utf-8")

    result = check("top", cwd=tmp_path)
    reported = [header.partition(":")[0] for header, _ in diagnostics(result.stdout)]
    expected = ["top/a.alpha", "top/z.txt", "top/b/1.jsonl", "top/b/2.txt", "top/c/deep/x.txt"]
    assert reported == [name.replace("/", os.sep) for name in expected]
    assert summary(result.stdout)["files"] == 5


# --- JSON output ------------------------------------------------------------


def test_json_output_has_one_object_per_record_and_summary_on_stderr(tmp_path: Path) -> None:
    alphas = [ACCEPTED, REJECTED, "vec_avg(news) > 0 ? rank(returns) : 0"]
    (tmp_path / "a.txt").write_text("\n".join(alphas) + "\n", encoding="utf-8")
    (tmp_path / "b.jsonl").write_text('{"text": 7}\n', encoding="utf-8")
    result = check("--format", "json", "a.txt", "b.jsonl", cwd=tmp_path)

    records = [json.loads(line) for line in result.stdout.splitlines()]
    assert [(record["path"], record["line"], record["ok"]) for record in records] == [
        ("a.txt", 1, True), ("a.txt", 2, False), ("a.txt", 3, True), ("b.jsonl", 1, False)
    ]
    for record, alpha in zip(records, alphas):
        if record["ok"]:
            parsed = parse(alpha)
            assert record["error"] is None
            assert (record["fields"], record["operators"]) == (parsed.fields, parsed.operators)
        else:
            line, column, message = where(alpha)
            assert record["error"] == {
                "kind": "rejected", "message": message, "line": 2 + line - 1, "column": column,
                "display": display(alpha),
            }
            assert (record["fields"], record["operators"]) == (None, None)
    assert records[3]["error"]["kind"] == "input"
    assert records[3]["error"]["message"] == "field 'text' is a number, not a string"

    assert summary(result.stderr) == {
        "checked": 3, "files": 2, "accepted": 2, "rejected": 1, "input_errors": 1
    }
    assert result.returncode == 2


# --- Exit status and usage --------------------------------------------------


@pytest.mark.parametrize(
    ("args", "status", "checked"),
    [
        (["good.txt"], 0, 2),
        (["good.txt", "bad.txt"], 1, 3),
        (["missing.txt", "good.txt"], 2, 2),
        (["good.txt", "missing"], 2, 2),
        (["notes.md", "bad.txt"], 2, 1),
        (["--quiet", "bad.txt", "missing.alpha"], 2, 1),
    ],
)
def test_exit_status_and_remaining_files_still_checked(
    tmp_path: Path, args: list[str], status: int, checked: int
) -> None:
    (tmp_path / "good.txt").write_text(f"{ACCEPTED}\n{ALSO_ACCEPTED}\n", encoding="utf-8")
    (tmp_path / "bad.txt").write_text(f"{REJECTED}\n", encoding="utf-8")
    (tmp_path / "notes.md").write_text(ACCEPTED, encoding="utf-8")
    result = check(*args, cwd=tmp_path)
    assert result.returncode == status
    assert summary(result.stdout)["checked"] == checked
    for missing in ("missing.txt", "missing", "missing.alpha"):
        if missing in args:
            assert f"{missing}: error: cannot read: No such file or directory" in result.stderr
    if "notes.md" in args:
        assert "notes.md: error: unknown input kind" in result.stderr


@pytest.mark.parametrize(
    "args",
    [[], ["check"], ["check", "--format", "xml", "a.txt"], ["check", "-j", "-1", "a.txt"],
     ["lint", "a.txt"]],
)
def test_usage_errors_exit_2_with_a_message(tmp_path: Path, args: list[str]) -> None:
    result = zephlar(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == ""
    assert "usage: zephlar" in result.stderr and "error:" in result.stderr


def test_quiet_prints_only_the_summary(tmp_path: Path) -> None:
    (tmp_path / "a.txt").write_text(f"{ACCEPTED}\n{REJECTED}\n", encoding="utf-8")
    result = check("-q", "a.txt", cwd=tmp_path)
    assert len(result.stdout.splitlines()) == 1
    assert summary(result.stdout)["rejected"] == 1
    assert result.stderr == ""


# --- Statistics -------------------------------------------------------------


def table(lines: list[str], title: str) -> dict[str, list[str]]:
    """Rows of the table under a title line, keyed by their first cell."""
    start = next(index for index, line in enumerate(lines) if line.startswith(title)) + 2
    rows = {}
    for line in lines[start:]:
        if not line.startswith("  "):
            break
        name, *counts = line.split()
        rows[name] = counts
    return rows


def test_stats_count_alphas_per_operator_and_field_with_its_kinds(tmp_path: Path) -> None:
    alphas = [
        "group_neutralize(rank(close), sector)",
        "group_rank(ts_mean(close, 5), sector) + sector * rank(rank(close))",
        "vec_avg(news) * rank(close)",
        "rank(close, rate=1)",  # rejected: not counted
    ]
    (tmp_path / "a.txt").write_text("\n".join(alphas), encoding="utf-8")
    result = check("--stats", "--quiet", "a.txt", cwd=tmp_path)
    lines = result.stdout.splitlines()

    assert table(lines, "operators") == {
        "rank": ["3"], "group_neutralize": ["1"], "group_rank": ["1"], "ts_mean": ["1"],
        "vec_avg": ["1"],
    }
    # field: alphas, then how many of them read it as matrix, vector, group
    assert table(lines, "data fields") == {
        "close": ["3", "3", "0", "0"], "sector": ["2", "1", "0", "2"], "news": ["1", "0", "1", "0"],
    }
    assert summary(result.stdout)["accepted"] == 3


def test_stats_go_to_stderr_with_json_output(tmp_path: Path) -> None:
    (tmp_path / "a.txt").write_text("rank(close)\n", encoding="utf-8")
    result = check("--stats", "--format", "json", "a.txt", cwd=tmp_path)
    assert [json.loads(line)["ok"] for line in result.stdout.splitlines()] == [True]
    assert table(result.stderr.splitlines(), "operators") == {"rank": ["1"]}


# --- Parallel checking ------------------------------------------------------


def mixed_batch(count: int) -> list[str]:
    shapes = [
        "rank(ts_delta(close, {n}))",
        "ts_mean(close)",
        "group_neutralize(ts_zscore(returns, {n}), sector)",
        "x = ts_std_dev(returns, {n}); -rank(x",
        "bucket(rank(cap), range='0,1,0.1')",
        "vec_sum(f{n}) + {n}",
    ]
    return [shapes[index % len(shapes)].format(n=2 + index) for index in range(count)]


@pytest.mark.parametrize("output", ["text", "json"])
def test_parallel_output_equals_serial(tmp_path: Path, output: str) -> None:
    (tmp_path / "many.txt").write_text("\n".join(mixed_batch(300)), encoding="utf-8")
    args = ["--format", output, "--stats", "many.txt", EXAMPLES]

    def untimed(result: subprocess.CompletedProcess[str]) -> tuple[str, str, dict[str, int]]:
        """Both streams, with the time left out of the summary line."""
        if output == "text":
            reports, other = result.stdout, result.stderr
        else:
            other, reports = result.stdout, result.stderr
        return other, reports.rstrip("\n").rpartition("\n")[0], summary(reports)

    serial = check(*args, cwd=tmp_path)

    for jobs in ("3", "0"):
        parallel = check("-j", jobs, *args, cwd=tmp_path)
        assert parallel.returncode == serial.returncode == 1
        assert untimed(parallel) == untimed(serial)
    assert untimed(serial)[2]["rejected"] >= 100


def run_on_terminal(tmp_path: Path, args: list[str]) -> tuple[str, str]:
    """Runs with standard error on a pseudo-terminal; returns (stdout, terminal output).

    Skips where the machine has no pseudo-terminal to give (no pty module, no /dev/ptmx, none left).
    """
    pty = pytest.importorskip("pty")
    try:
        master, slave = pty.openpty()
    except OSError as error:
        pytest.skip(f"no pseudo-terminal: {error}")
    seen = b""
    try:
        with subprocess.Popen(
            [sys.executable, "-m", "zephlar", "check", *args],
            cwd=tmp_path, stdout=subprocess.PIPE, stderr=slave, text=True, encoding="utf-8",
        ) as process:
            os.close(slave)
            slave = -1
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the terminal closes when the process ends
                    break
                if not chunk:
                    break
                seen += chunk
            stdout = process.stdout.read()  # type: ignore[union-attr]
    finally:
        os.close(master)
        if slave != -1:
            os.close(slave)
    return stdout, seen.decode()


def test_terminal_runs_skip_where_no_pseudo_terminal_can_be_opened(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    pty = pytest.importorskip("pty")

    def exhausted() -> tuple[int, int]:
        raise OSError(errno.ENOENT, "out of pty devices")

    monkeypatch.setattr(pty, "openpty", exhausted)
    with pytest.raises(pytest.skip.Exception, match="no pseudo-terminal"):
        run_on_terminal(tmp_path, ["-q", "many.txt"])


@pytest.mark.skipif(sys.platform == "win32", reason="needs a pseudo-terminal")
# A pipe left open shows as a ResourceWarning when its object is collected, which pytest reports
# as an unraisable-exception warning.
@pytest.mark.filterwarnings("error::ResourceWarning", "error::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize(("count", "bar"), [(1500, True), (20, False)])
def test_progress_bar_only_on_a_terminal_for_large_batches(
    tmp_path: Path, count: int, bar: bool
) -> None:
    (tmp_path / "many.txt").write_text("\n".join(mixed_batch(count)), encoding="utf-8")
    stdout, terminal = run_on_terminal(tmp_path, ["-q", "many.txt"])
    assert (f"{count}/{count} alphas" in terminal) is bar
    assert "\r" not in stdout
    assert summary(stdout)["checked"] == count

    piped = check("-q", "many.txt", cwd=tmp_path)
    assert piped.stderr == ""


# --- Bad input --------------------------------------------------------------


@pytest.mark.parametrize(
    ("record", "column", "message"),
    [
        (b"not json", 1, "invalid JSON: Expecting value"),
        (b'{"text": "rank(close)"', 23, "invalid JSON: Expecting ',' delimiter"),
        (b'["rank(close)"]', 1, "JSON record is an array, not an object"),
        (b'"rank(close)"', 1, "JSON record is a string, not an object"),
        (b'{"alpha": "rank(close)"}', 1, "JSON record has no field 'text'"),
        (b'{"text": 5}', 1, "field 'text' is a number, not a string"),
        (b'{"text": null}', 1, "field 'text' is null, not a string"),
        (b'{"text": ["rank(close)"]}', 1, "field 'text' is an array, not a string"),
        (b'{"text": "rank(\\ud800)"}', 1, "field 'text' holds a lone surrogate, not Unicode text"),
        (b'{"text": "rank(\xff)"}', 16, "not valid UTF-8: cannot decode byte 0xff"),
    ],
)
def test_bad_jsonl_record_is_reported_and_the_others_checked(
    tmp_path: Path, record: bytes, column: int, message: str
) -> None:
    good = json.dumps({"text": ACCEPTED}).encode()
    (tmp_path / "f.jsonl").write_bytes(b"\n".join([good, record, good, b""]))
    result = check("f.jsonl", cwd=tmp_path)
    assert result.stderr == f"f.jsonl:2:{column}: error: {message}\n"
    assert summary(result.stdout) == {
        "checked": 2, "files": 1, "accepted": 2, "rejected": 0, "input_errors": 1
    }
    assert result.returncode == 2


@pytest.mark.parametrize(
    ("name", "content", "place", "accepted"),
    [
        ("f.txt", b"rank(close)\r\nrank(\xe9x)\r\nts_mean(close, 5)\r\n", "2:6", 2),
        ("f.txt", b"\xef\xbb\xbfrank(close)\n\xff\n", "2:1", 1),
        ("f.alpha", b"x = rank(close);\n\n  x \x80\n", "3:5", 0),
        ("-", b"rank(close)\n\xc3(\n", "2:1", 1),
    ],
)
def test_undecodable_line_is_reported_and_the_others_checked(
    tmp_path: Path, name: str, content: bytes, place: str, accepted: int
) -> None:
    if name != "-":
        (tmp_path / name).write_bytes(content)
    result = subprocess.run(
        [sys.executable, "-m", "zephlar", "check", name],
        cwd=tmp_path, input=content if name == "-" else None, capture_output=True,
    )
    shown = "<stdin>" if name == "-" else name
    assert result.stderr.decode().startswith(f"{shown}:{place}: error: not valid UTF-8")
    assert summary(result.stdout.decode()) == {
        "checked": accepted, "files": 1, "accepted": accepted, "rejected": 0, "input_errors": 1
    }
    assert result.returncode == 2


# --- Examples ---------------------------------------------------------------


def test_examples_mistakes_are_rejected_and_the_rest_accepted(tmp_path: Path) -> None:
    result = check("--format", "json", EXAMPLES, cwd=tmp_path)
    records = [json.loads(line) for line in result.stdout.splitlines()]
    text_lines = (EXAMPLES / "alphas.txt").read_text(encoding="utf-8").splitlines()
    mistakes_from = 1 + next(
        index for index, line in enumerate(text_lines) if line.startswith("# Typical mistakes")
    )
    jsonl = (EXAMPLES / "alphas.jsonl").read_text(encoding="utf-8").splitlines()

    for record in records:
        name = Path(record["path"]).name
        if name == "alphas.txt":
            assert record["ok"] is (record["line"] < mistakes_from), record
        elif name == "alphas.jsonl":
            assert record["ok"] is (json.loads(jsonl[record["line"] - 1])["id"] != "wrong-count")
        else:
            assert name == "momentum.alpha" and record["ok"], record
    assert {Path(record["path"]).name for record in records} == {
        "alphas.txt", "alphas.jsonl", "momentum.alpha"
    }
    assert all(record["error"]["kind"] == "rejected" for record in records if not record["ok"])
    assert result.returncode == 1
