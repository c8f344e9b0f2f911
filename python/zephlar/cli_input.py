"""The input and execution side of ``zephlar check``: the inputs read as a stream of records, in
chunks, each chunk checked by one batch call (``zephlar.check_batch``'s native layer) on ``-j``
threads.

Memory stays flat whatever the size of the input: files are read line by line, one chunk of at most
``CHUNK`` records is in flight, and nothing of a reported chunk is kept. (``--fix`` rewrites files
and first reads them whole: ``read_inputs``.)
"""

from __future__ import annotations

import json
import os
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import IO, TYPE_CHECKING, Any, NamedTuple, cast

from ._stages import _check_texts
from .core import parse

if TYPE_CHECKING:
    from .cli_lint import LintSettings
    from .core import ParseError
    from .lint import Diagnostic

SUFFIXES = (".alpha", ".txt", ".jsonl")
STDIN_NAME = "<stdin>"
CHUNK = 16384  # records read, checked and reported at a time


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


def _decode_line(batch: Batch, path: str, number: int, raw: bytes, first: bool) -> str | None:
    """Decodes one line of a line-based input, or records why it cannot be."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        # The bytes before the bad one decode, so their character count is the column.
        column = len(raw[: error.start].decode("utf-8")) + 1
        batch.add_error(
            path, number, column, f"not valid UTF-8: cannot decode byte 0x{raw[error.start]:02x}"
        )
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


def read_lines(batch: Batch, path: str, lines: Iterable[bytes]) -> Iterator[None]:
    """A ``.txt`` input or standard input: one alpha per non-empty line. Yields
    after each line, so that the reader may take the batch's chunk."""
    for number, raw in _numbered(lines):
        text = _decode_line(batch, path, number, raw, number == 1)
        if text is not None:
            stripped = text.strip()
            if stripped and not stripped.startswith("#"):
                batch.add_alpha(path, number, text)
        yield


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


def _read_file(batch: Batch, path: str, field_name: str) -> Iterator[None]:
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
                yield from read_lines(batch, path, handle)
        except OSError as error:  # a read failing midway (a directory named *.txt, a bad disk)
            batch.add_error(path, None, None, f"cannot read: {error.strerror}")
            yield


def read_batches(
    paths: Sequence[str], field_name: str, stdin: IO[bytes], size: int | None = None
) -> Iterator[Batch]:
    """The records of every input in input order, in chunks of `size` (CHUNK)
    records (a directory's unreadable subdirectories may add a few); the last
    chunk, maybe empty, counts the files opened after the others."""
    size = size or CHUNK
    batch = Batch()
    for path in paths:
        if path == "-":
            batch.files += 1
            steps: Iterator[None] = read_lines(batch, STDIN_NAME, stdin)
        elif os.path.isdir(path):
            steps = (step for found in _walk(path, batch) for step in _read_file(batch, found, field_name))
        else:
            steps = _read_file(batch, path, field_name)
        for _ in steps:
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

# The outcome of one alpha: (True, fields, operators, findings) when it is
# accepted, (False, Rejection, None, ()) when it is rejected; fields and
# operators are None when the report does not show them; findings are the
# lint diagnostics of an accepted alpha.
Outcome = tuple[bool, Any, Any, tuple["Diagnostic", ...]]


class Rejection(NamedTuple):
    """The error of a rejected alpha; line and column are within the alpha."""

    display: str
    line: int
    column: int
    message: str
    end_line: int
    end_column: int


def _rejection(text: str) -> Rejection:
    # The batch row gives the display text and where the error starts; its
    # message and end come with the parse error itself, made again for the
    # few texts that are rejected.
    try:
        parse(text)
    except ValueError as error:
        rejected = cast("ParseError", error)
        return Rejection(
            rejected.args[0], rejected.line, rejected.column, rejected.message, rejected.end_line,
            rejected.end_column,
        )
    raise AssertionError(f"the batch rejected a text that parse accepts: {text!r}")


def check_chunk(
    texts: Sequence[str], details: bool, threads: int, settings: Sequence[LintSettings | None]
) -> list[Outcome]:
    """Checks the texts in one batch call on `threads` threads and lints the
    accepted ones with their settings; the outcomes in input order."""
    wanted = ("ok", "operators", "matrix_fields", "vector_fields", "group_fields") if details else ("ok",)
    rows = _check_texts(texts, threads, False, wanted)
    linters = {s: s.linter() for s in set(settings) if s is not None}  # one lookup per chunk
    outcomes: list[Outcome] = []
    for i, (text, ok) in enumerate(zip(texts, rows["ok"])):
        if not ok:
            outcomes.append((False, _rejection(text), None, ()))
            continue
        lint_settings = settings[i]
        found = () if lint_settings is None else tuple(linters[lint_settings](text))
        if not details:
            outcomes.append((True, None, None, found))
            continue
        fields = {
            "matrix": rows["matrix_fields"][i],
            "vector": rows["vector_fields"][i],
            "group": rows["group_fields"][i],
        }
        outcomes.append((True, fields, rows["operators"][i], found))
    return outcomes
