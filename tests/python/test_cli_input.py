"""zephlar check reads its inputs as a stream of chunks: whatever the chunk size, the reports, the
summary and the exit status are those of one chunk holding everything; the readers keep input order
and count the files."""

from __future__ import annotations

import io
import json
import re
from pathlib import Path

import pytest

from zephlar import cli, cli_input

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
        assert run(args, inputs, monkeypatch, capsys, stdin) == whole, size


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
