"""The input and execution side of ``zephlar check``: the inputs read as a stream, in chunks, each
chunk checked and linted by one native batch call on ``-j`` threads, which hands back the counts
and only the rows a report shows.

Memory stays flat whatever the size of the input: one-alpha-per-line inputs are read in blocks of
``BLOCK`` bytes of whole lines, which the native layer splits, checks and lints in one pass; other
records (``.alpha`` files, JSON lines) gather in chunks of at most ``CHUNK``. Nothing of a reported
chunk is kept. (``--fix`` and the normal-form commands take every record: ``read_inputs``.)
"""

from __future__ import annotations

import json
import os
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import IO, TYPE_CHECKING, Any, NamedTuple

from .._stages import _check_lines, _check_report, _split_lines
from ..lint import Diagnostic, diagnostic_from_row

if TYPE_CHECKING:
    from .linting import LintSettings

SUFFIXES = (".alpha", ".txt", ".jsonl")
STDIN_NAME = "<stdin>"
CHUNK = 16384  # records (other than lines) read, checked and reported at a time
BLOCK = 1 << 21  # bytes of one-alpha-per-line input read, checked and reported at a time


# --- Input records ----------------------------------------------------------


@dataclass(frozen=True, slots=True)
class Source:
    """One alpha read from an input."""

    path: str  # as shown in reports
    line: int  # line of the file where the alpha's text begins
    embedded: bool  # inside a JSON string, so its own lines are not the file's


@dataclass(frozen=True, slots=True)
class InputError:
    """An input, or one record of it, that could not be read as an alpha."""

    path: str
    line: int | None  # None when the whole path is unreadable
    column: int | None
    message: str


@dataclass(slots=True)
class Batch:
    """Records read from the command line's paths, in input order: all of them, or one chunk."""

    items: list[Source | InputError] = field(default_factory=list)
    texts: list[str] = field(default_factory=list)  # one per Source, same order
    files: int = 0  # inputs opened (for a chunk: while it was read)

    def add_alpha(self, path: str, line: int, text: str, embedded: bool = False) -> None:
        self.items.append(Source(path, line, embedded))
        self.texts.append(text)

    def add_error(self, path: str, line: int | None, column: int | None, message: str) -> None:
        self.items.append(InputError(path, line, column, message))

    def take(self) -> Batch:
        """What was read so far, leaving this batch empty for the next chunk."""
        taken = Batch(self.items, self.texts, self.files)
        self.items, self.texts, self.files = [], [], 0
        return taken


def _undecodable(byte: int) -> str:
    return f"not valid UTF-8: cannot decode byte 0x{byte:02x}"


def _decode_line(batch: Batch, path: str, number: int, raw: bytes, first: bool) -> str | None:
    """Decodes one line of a line-based input, or records why it cannot be."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        # The bytes before the bad one decode, so their character count is the column.
        column = len(raw[: error.start].decode("utf-8")) + 1
        batch.add_error(path, number, column, _undecodable(raw[error.start]))
        return None
    if first and text.startswith("\ufeff"):
        text = text[1:]
    return text


def _numbered(lines: Iterable[bytes]) -> Iterator[tuple[int, bytes]]:
    """Yields (line number, line) with the line feed and a CR before it removed.

    Only a line feed ends a line (as a binary file's lines are split), as for
    the parser, so the line numbers agree with the ones its errors name.
    """
    for number, raw in enumerate(lines, 1):
        if raw.endswith(b"\n"):
            raw = raw[:-1]
        yield number, raw[:-1] if raw.endswith(b"\r") else raw


def line_blocks(handle: IO[bytes], size: int | None = None) -> Iterator[bytes]:
    """Whole lines of a binary input in blocks of about `size` (BLOCK) bytes; a line longer than a
    block makes a block of its own."""
    size = size or BLOCK
    parts: list[bytes] = []  # the start of a line not yet ended
    while data := handle.read(size):
        cut = data.rfind(b"\n") + 1
        if not cut:
            parts.append(data)
            continue
        yield b"".join([*parts, data[:cut]]) if parts else data[:cut]
        parts = [data[cut:]] if cut < len(data) else []
    if parts:
        yield b"".join(parts)


def read_lines(batch: Batch, path: str, handle: IO[bytes]) -> Iterator[None]:
    """A ``.txt`` input or standard input: one alpha per non-empty line, '#' lines skipped (the
    native reader splits them, as for checking). Yields after each record, so that the reader may
    take the batch's chunk."""
    number = 1
    for block in line_blocks(handle):
        count, lines = _split_lines(block, number, number == 1)
        for line_number, text, *bad in lines:
            if text is None:
                column, byte = bad
                batch.add_error(path, line_number, column, _undecodable(byte))
            else:
                batch.add_alpha(path, line_number, text)
            yield
        number += count


_JSON_TYPE_NAMES = {
    dict: "an object",
    list: "an array",
    str: "a string",
    int: "a number",
    float: "a number",
    bool: "a boolean",
    type(None): "null",
}


def _jsonl_record(batch: Batch, path: str, number: int, raw: bytes, field_name: str) -> None:
    line = _decode_line(batch, path, number, raw, number == 1)
    if line is None or not line.strip():
        return
    try:
        record = json.loads(line)
    except json.JSONDecodeError as error:
        batch.add_error(path, number, error.colno, f"invalid JSON: {error.msg}")
        return
    if not isinstance(record, dict):
        batch.add_error(
            path, number, 1, f"JSON record is {_JSON_TYPE_NAMES[type(record)]}, not an object"
        )
        return
    if field_name not in record:
        batch.add_error(path, number, 1, f"JSON record has no field {field_name!r}")
        return
    text = record[field_name]
    if not isinstance(text, str):
        batch.add_error(
            path, number, 1, f"field {field_name!r} is {_JSON_TYPE_NAMES[type(text)]}, not a string"
        )
        return
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        # JSON escapes can spell a lone surrogate, which no UTF-8 text holds.
        batch.add_error(
            path, number, 1, f"field {field_name!r} holds a lone surrogate, not Unicode text"
        )
        return
    batch.add_alpha(path, number, text, embedded=True)


def read_jsonl(batch: Batch, path: str, lines: Iterable[bytes], field_name: str) -> Iterator[None]:
    """A ``.jsonl`` input: one JSON object per non-empty line. Yields after each line."""
    for number, raw in _numbered(lines):
        _jsonl_record(batch, path, number, raw, field_name)
        yield


def read_alpha_file(batch: Batch, path: str, data: bytes) -> None:
    """An ``.alpha`` input: the whole file is one alpha, passed unchanged.

    The parser skips leading blank lines and comments itself, so the lines
    and columns of its errors are already those of the file.
    """
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        before = data[: error.start]
        line_start = before.rfind(b"\n") + 1
        batch.add_error(
            path,
            before.count(b"\n") + 1,
            len(before[line_start:].decode("utf-8")) + 1,
            f"not valid UTF-8: cannot decode byte 0x{data[error.start]:02x}",
        )
        return
    batch.add_alpha(path, 1, text.removeprefix("\ufeff"))


def _walk(directory: str, batch: Batch | None) -> list[str]:
    """The input files below a directory, in a fixed order; unreadable
    directories are recorded in `batch`, when given."""
    found: list[str] = []

    def unreadable(error: OSError) -> None:
        if batch is not None:
            batch.add_error(error.filename or directory, None, None, f"cannot read: {error.strerror}")

    for root, dirs, files in os.walk(directory, onerror=unreadable):
        dirs.sort()
        found.extend(os.path.join(root, name) for name in sorted(files) if name.endswith(SUFFIXES))
    return found


def input_paths(paths: Sequence[str]) -> list[str]:
    """Every path an alpha may be read from (directories walked, standard
    input as ``<stdin>``), in input order: for the settings of each file."""
    found: list[str] = []
    for path in paths:
        if path == "-":
            found.append(STDIN_NAME)
        elif os.path.isdir(path):
            found.extend(_walk(path, None))
        else:
            found.append(path)
    return found


# How a reader takes a one-alpha-per-line input: from its path (as reported) and binary handle.
LineReader = Callable[[str, IO[bytes]], Iterator[None]]


def _read_file(batch: Batch, path: str, field_name: str, lines: LineReader) -> Iterator[None]:
    if not path.endswith(SUFFIXES) and os.path.exists(path):
        batch.add_error(path, None, None, "unknown input kind: expected a .alpha, .txt or .jsonl file")
        yield
        return
    try:
        handle = open(path, "rb")
    except OSError as error:
        batch.add_error(path, None, None, f"cannot read: {error.strerror}")
        yield
        return
    with handle:
        batch.files += 1
        try:
            if path.endswith(".alpha"):
                read_alpha_file(batch, path, handle.read())
                yield
            elif path.endswith(".jsonl"):
                yield from read_jsonl(batch, path, handle, field_name)
            else:
                yield from lines(path, handle)
        except OSError as error:  # a read failing midway (a directory named *.txt, a bad disk)
            batch.add_error(path, None, None, f"cannot read: {error.strerror}")
            yield


def _read_inputs(
    paths: Sequence[str], field_name: str, stdin: IO[bytes], batch: Batch, lines: LineReader
) -> Iterator[None]:
    """Reads every input in input order: the records of ``.alpha`` and ``.jsonl`` files, and every
    problem, into `batch`; one-alpha-per-line inputs by `lines`. Yields after each record."""
    for path in paths:
        if path == "-":
            batch.files += 1
            yield from lines(STDIN_NAME, stdin)
        elif os.path.isdir(path):
            for found in _walk(path, batch):
                yield from _read_file(batch, found, field_name, lines)
        else:
            yield from _read_file(batch, path, field_name, lines)


def read_batches(
    paths: Sequence[str], field_name: str, stdin: IO[bytes], size: int | None = None
) -> Iterator[Batch]:
    """The records of every input in input order, in chunks of `size` (CHUNK)
    records (a directory's unreadable subdirectories may add a few); the last
    chunk, maybe empty, counts the files opened after the others."""
    size = size or CHUNK
    batch = Batch()
    for _ in _read_inputs(paths, field_name, stdin, batch, lambda path, handle: read_lines(batch, path, handle)):
        if len(batch.items) >= size:
            yield batch.take()
    yield batch.take()


def read_inputs(paths: Sequence[str], field_name: str, stdin: IO[bytes]) -> Batch:
    """Every record of every input at once."""
    whole = Batch()
    for chunk in read_batches(paths, field_name, stdin):
        whole.items += chunk.items
        whole.texts += chunk.texts
        whole.files += chunk.files
    return whole


# --- Checking ---------------------------------------------------------------


class Rejection(NamedTuple):
    """The error of a rejected alpha; line and column are within the alpha."""

    display: str
    line: int
    column: int
    message: str
    end_line: int
    end_column: int


class Shown(NamedTuple):
    """An alpha a report shows. Accepted: `payload` is its fields by kind (or None when the report
    does not show them), `operators` likewise, `found` its lint findings. Rejected: `payload` is
    the Rejection."""

    source: Source
    text: str
    ok: bool
    payload: Any
    operators: list[str] | None
    found: tuple[Diagnostic, ...]


@dataclass(slots=True)
class Checked:
    """One chunk of the inputs, checked: what its report shows, in input order, and the counts."""

    events: list[Shown | InputError] = field(default_factory=list)
    files: int = 0  # inputs opened while the chunk was read
    accepted: int = 0
    rejected: int = 0
    lint_errors: int = 0
    lint_warnings: int = 0
    with_findings: int = 0  # accepted alphas with any finding

    def count(self, counts: tuple[int, int, int, int, int]) -> None:
        self.accepted, self.rejected, self.lint_errors, self.lint_warnings, self.with_findings = counts


# The rows a chunk's report shows: none (counts only), the rejected alphas and those with
# findings, or every alpha with its operators and fields.
SHOW_NONE, SHOW_PROBLEMS, SHOW_ALL = 0, 1, 2


def _shown(source: Source, kind: str, text: str, detail: tuple[Any, ...]) -> Shown:
    if kind == "rejected":
        return Shown(source, text, False, Rejection(*detail), None, ())
    findings, operators, fields = detail
    return Shown(source, text, True, fields, operators, tuple(map(diagnostic_from_row, findings)))


@dataclass(slots=True)
class Checker:
    """Checks the inputs' chunks on `threads` threads, each alpha linted with its file's settings,
    keeping the rows `shown` (SHOW_*) asks for."""

    threads: int
    settings: Mapping[str, LintSettings | None]  # by path as reported
    shown: int
    _compiled: dict[str, object] = field(default_factory=dict)

    def _lint(self, path: str) -> object:
        if path not in self._compiled:
            settings = self.settings.get(path)
            self._compiled[path] = None if settings is None else settings.compiled()
        return self._compiled[path]

    def lines(self, path: str, handle: IO[bytes]) -> Iterator[Checked]:
        """A one-alpha-per-line input, block by block."""
        number = 1
        for block in line_blocks(handle):
            count, counts, rows = _check_lines(block, number, number == 1, self.threads, self._lint(path), self.shown)
            checked = Checked()
            checked.count(counts)
            for line, kind, text, detail in rows:
                if kind == "input":
                    column, byte = detail
                    checked.events.append(InputError(path, line, column, _undecodable(byte)))
                else:
                    checked.events.append(_shown(Source(path, line, False), kind, text, detail))
            yield checked
            number += count

    def records(self, batch: Batch) -> Checked:
        """The records and problems of a chunk of the other inputs."""
        sources = [item for item in batch.items if isinstance(item, Source)]
        counts, rows = _check_report(batch.texts, self.threads, [self._lint(s.path) for s in sources], self.shown)
        checked = Checked(files=batch.files)
        checked.count(counts)
        shown = iter(rows)
        row = next(shown, None)
        index = 0  # of the next Source among the texts
        for item in batch.items:
            if isinstance(item, InputError):
                checked.events.append(item)
                continue
            if row is not None and row[0] == index:
                _, kind, text, detail = row
                checked.events.append(_shown(item, kind, text, detail))
                row = next(shown, None)
            index += 1
        return checked


def check_inputs(paths: Sequence[str], field_name: str, stdin: IO[bytes], checker: Checker) -> Iterator[Checked]:
    """Every input checked in input order, chunk by chunk; the last chunk, maybe empty, counts the
    files opened after the others."""
    batch = Batch()
    done: list[Checked] = []

    def lines(path: str, handle: IO[bytes]) -> Iterator[None]:
        done.append(checker.records(batch.take()))  # what was read before, and the file's opening
        for checked in checker.lines(path, handle):
            done.append(checked)
            yield

    for _ in _read_inputs(paths, field_name, stdin, batch, lines):
        if len(batch.items) >= CHUNK:
            done.append(checker.records(batch.take()))
        yield from done
        done.clear()
    yield from done
    yield checker.records(batch.take())
