"""zephlar check reads its inputs as a stream of chunks: whatever the chunk size, the reports, the
summary and the exit status are those of one chunk holding everything; the readers keep input order
and count the files."""

from __future__ import annotations

import io
import json
import re
from pathlib import Path

import pytest

from zephlar import cli
from zephlar.cli import inputs as cli_input

TIME = re.compile(r"\(\d+\.\d\d s\)")


@pytest.fixture
def inputs(tmp_path: Path) -> Path:
    (tmp_path / "a.txt").write_bytes(
        b"# a comment\nrank(close)\n\nts_mean(close)\nbad \xff byte\nx = 1; y\nvec_sum(news)\r\n(a\n"
    )
    (tmp_path / "b.jsonl").write_text(
        "\n".join(
            [
                json.dumps({"text": "group_rank(close, sector)"}),
                "not json",
                json.dumps({"text": "a +"}),
                json.dumps({"other": 1}),
                json.dumps({"text": "ts_rank(volume, 5)"}),
            ]
        ),
        encoding="utf-8",
    )
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "c.alpha").write_text("x = rank(close);\n\nts_mean(x)\n", encoding="utf-8")
    (tmp_path / "sub" / "d.txt").write_text("rank(close)\n" * 7, encoding="utf-8")
    return tmp_path


def run(args: list[str], cwd: Path, monkeypatch: pytest.MonkeyPatch, capsys, stdin: bytes = b"") -> tuple:
    monkeypatch.chdir(cwd)
    monkeypatch.setattr("sys.stdin", io.TextIOWrapper(io.BytesIO(stdin), encoding="utf-8"))
    status = cli.main(["check", *args])
    captured = capsys.readouterr()
    return status, TIME.sub("(T)", captured.out), TIME.sub("(T)", captured.err)


@pytest.mark.parametrize(
    "args",
    [
        ["a.txt", "b.jsonl", "sub"],
        ["--format", "json", "--stats", "-j", "2", "sub", "b.jsonl", "a.txt", "-"],
        ["--format", "sarif", "a.txt", "missing.txt", "sub/c.alpha"],
        ["-q", "--stats", "-j", "0", "a.txt", "a.txt", "-"],
    ],
)
def test_reports_do_not_depend_on_the_chunk_size(inputs, monkeypatch, capsys, args):
    stdin = b"rank(open)\nts_mean(open)\n"
    whole = run(args, inputs, monkeypatch, capsys, stdin)
    for size in (1, 2, 5):
        monkeypatch.setattr(cli_input, "CHUNK", size)
        monkeypatch.setattr(cli_input, "BLOCK", size)  # bytes read at a time: lines cut anywhere
        assert run(args, inputs, monkeypatch, capsys, stdin) == whole, size


def test_lines_holding_no_alpha_are_those_python_strips_to_nothing_or_a_comment(tmp_path, monkeypatch, capsys):
    # Every character str.isspace() knows, alone, before a comment and around an alpha; the byte
    # order mark opening the file; carriage returns; characters that only look blank.
    spaces = [chr(c) for c in range(0x110000) if chr(c).isspace() and chr(c) != "\n"]
    lines = ["\ufeff# top"]
    for c in spaces:
        lines += [c, f"{c}# note", f"{c}rank(close){c}"]
    lines += ["rank(open)\r", "\u200b", "\ufeffrank(close)", "x\r\r", "# last"]
    data = "\n".join(lines).encode("utf-8")
    (tmp_path / "a.txt").write_bytes(data)
    # What a reader of decoded lines keeps: the file's line feeds end lines, one CR before them goes.
    expected = []
    for number, raw in enumerate(data.split(b"\n"), 1):
        text = raw.removesuffix(b"\r").decode("utf-8")
        text = text.removeprefix("\ufeff") if number == 1 else text
        if text.strip() and not text.strip().startswith("#"):
            expected.append(number)
    status, out, _ = run(["--format", "json", "--ignore", "ALL", "a.txt"], tmp_path, monkeypatch, capsys)
    assert [json.loads(line)["line"] for line in out.split("\n") if line] == expected  # not splitlines: U+2028
    assert len(expected) == len(spaces) + 4


def test_chunks_keep_input_order_and_count_files(inputs):
    paths = [str(inputs / "a.txt"), str(inputs / "b.jsonl"), str(inputs / "sub"), str(inputs / "none.txt")]
    whole = cli_input.read_inputs(paths, "text", io.BytesIO())
    chunks = list(cli_input.read_batches(paths, "text", io.BytesIO(), size=3))
    assert all(len(chunk.items) == 3 for chunk in chunks[:-1])
    assert [item for chunk in chunks for item in chunk.items] == whole.items
    assert [text for chunk in chunks for text in chunk.texts] == whole.texts
    assert sum(chunk.files for chunk in chunks) == whole.files == 4
    kinds = [type(item).__name__ for item in whole.items]
    assert kinds.count("InputError") == 4  # a bad byte, bad JSON, a record without the field, a missing file
    assert [item.line for item in whole.items[:6]] == [2, 4, 5, 6, 7, 8]


def test_input_paths_walk_directories_in_order(inputs):
    found = cli_input.input_paths([str(inputs / "sub"), "-", str(inputs / "a.txt")])
    assert found == [str(inputs / "sub" / "c.alpha"), str(inputs / "sub" / "d.txt"), "<stdin>", str(inputs / "a.txt")]
