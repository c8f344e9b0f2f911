"""The command ``zephlar normalize FILES``, and the normal forms of the inputs that ``dedupe``
shares.

It reads the same inputs as ``zephlar check`` (``.alpha``, ``.txt``, ``.jsonl``,
directories, ``-``) and prints the canonical text of each accepted alpha, one
per line, in input order (``--format json``: one object per alpha with its
place, text, fingerprint and rewrites).

Rejected alphas and unreadable inputs are reported on standard error as
``PATH:LINE:COL: error: MESSAGE``. Exit status: 0 when every alpha was
accepted, 1 when some were rejected, 2 when some input could not be read.
"""

from __future__ import annotations

import argparse
import json
from dataclasses import dataclass, field
from typing import IO, TYPE_CHECKING, cast

from .._stages import normalize
from .common import EXIT_OK, EXIT_REJECTED, EXIT_TROUBLE, InputReader, add_input_arguments, header
from .inputs import Source

if TYPE_CHECKING:
    from .._stages import NormalForm
    from .common import Commands

LEVELS = range(4)
DEFAULT_LEVEL = 2


def register(commands: Commands) -> None:
    command = commands.add_parser(
        "normalize",
        help="print the canonical text of each alpha",
        description=(
            "Print the canonical text of each accepted alpha, one per line, in input order. "
            "Inputs as for 'check'. Exit status: 0 all accepted, 1 some rejected, 2 unreadable input."
        ),
    )
    add_normal_form_arguments(command)
    command.set_defaults(run=run)


def add_normal_form_arguments(command: argparse.ArgumentParser) -> None:
    """The inputs, the level and the output format, shared with ``dedupe``."""
    add_input_arguments(command)
    command.add_argument(
        "--level",
        type=int,
        choices=LEVELS,
        default=DEFAULT_LEVEL,
        help="0 format, 1 bindings, 2 commutative operands (default), 3 constant folding",
    )
    command.add_argument(
        "--format",
        choices=("text", "json"),
        default="text",
        help="text (default), or one JSON object per line on stdout, summary on stderr",
    )


@dataclass(slots=True)
class Normalized:
    """The accepted alphas of a batch with their normal forms, and what went wrong."""

    sources: list[Source] = field(default_factory=list)
    texts: list[str] = field(default_factory=list)
    forms: list[NormalForm] = field(default_factory=list)
    rejected: int = 0
    input_errors: int = 0


def normalize_inputs(
    options: argparse.Namespace, stdin: IO[bytes], err: IO[str], level: int
) -> Normalized:
    # Rejections are reported among the input problems, in input order.
    reader = InputReader(options, stdin, err)
    result = Normalized()
    for item, text in reader:
        try:
            form = normalize(text, level)
        except ValueError as error:
            result.rejected += 1
            line_in_alpha = cast(int, getattr(error, "line", 1))
            column = cast(int, getattr(error, "column", 1))
            line = item.line if item.embedded else item.line + line_in_alpha - 1
            message = cast(str, getattr(error, "message", str(error)))
            err.write(header(item.path, line, column, message) + "\n")
            continue
        result.sources.append(item)
        result.texts.append(text)
        result.forms.append(form)
    result.input_errors = reader.errors
    return result


def status_of(result: Normalized) -> int:
    if result.input_errors:
        return EXIT_TROUBLE
    return EXIT_REJECTED if result.rejected else EXIT_OK


def run(options: argparse.Namespace, stdin: IO[bytes], out: IO[str], err: IO[str]) -> int:
    result = normalize_inputs(options, stdin, err, options.level)
    for source, form in zip(result.sources, result.forms):
        if options.format == "json":
            record = {
                "path": source.path,
                "line": source.line,
                "text": form.text,
                "fingerprint": form.fingerprint,
                "rewrites": form.rewrites,
            }
            out.write(json.dumps(record, ensure_ascii=False) + "\n")
        else:
            out.write(one_line(form.text) + "\n")
    return status_of(result)


def one_line(text: str) -> str:
    """The text as one output line: as it is, or, when a string constant holds a line break, as a
    JSON string (the form of a ``.jsonl`` record's text). No accepted alpha is a JSON string:
    read as an alpha it is one string constant."""
    return json.dumps(text, ensure_ascii=False) if "\n" in text or "\r" in text else text
