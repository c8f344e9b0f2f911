"""The commands ``zephlar normalize FILES`` and ``zephlar dedupe FILES``.

Both read the same inputs as ``zephlar check`` (``.alpha``, ``.txt``, ``.jsonl``,
directories, ``-``). ``normalize`` prints the canonical text of each accepted
alpha, one per line, in input order (``--format json``: one object per alpha
with its place, text, fingerprint and rewrites). ``dedupe`` groups equivalent
alphas by fingerprint, keeps the first occurrence of each group and lists the
later ones as its duplicates; its summary counts the duplicates found at every
level, 0 to 3, so the gain of each level is visible.

Rejected alphas and unreadable inputs are reported on standard error as
``PATH:LINE:COL: error: MESSAGE``. Exit status: 0 when every alpha was
accepted, 1 when some were rejected, 2 when some input could not be read.
"""

from __future__ import annotations

import argparse
import json
from dataclasses import dataclass, field
from typing import IO, TYPE_CHECKING, cast

from ._stages import normalize
from .cli import EXIT_OK, EXIT_REJECTED, EXIT_TROUBLE, InputError, Source, _header, read_inputs

if TYPE_CHECKING:
    from ._stages import NormalForm

LEVELS = range(4)
DEFAULT_LEVEL = 2


def add_commands(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    """Adds ``normalize`` and ``dedupe`` to the command line's subcommands."""
    normalize_command = commands.add_parser(
        "normalize",
        help="print the canonical text of each alpha",
        description=(
            "Print the canonical text of each accepted alpha, one per line, in input order. "
            "Inputs as for 'check'. Exit status: 0 all accepted, 1 some rejected, 2 unreadable input."
        ),
    )
    dedupe_command = commands.add_parser(
        "dedupe",
        help="group equivalent alphas, first occurrence kept",
        description=(
            "Group equivalent alphas by the fingerprint of their normal form; the first alpha of "
            "each group is kept, the others are its duplicates. The summary counts the duplicates "
            "each level finds. Inputs as for 'check'."
        ),
    )
    for command, run in ((normalize_command, run_normalize), (dedupe_command, run_dedupe)):
        command.add_argument("paths", nargs="+", metavar="PATH", help="file, directory, or '-'")
        command.add_argument(
            "--field", default="text", help="JSON field of the alpha in .jsonl files (default: text)"
        )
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
        command.set_defaults(run=run)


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
    batch = read_inputs(options.paths, options.field, stdin)
    result = Normalized()
    texts = iter(batch.texts)
    for item in batch.items:
        if isinstance(item, InputError):
            result.input_errors += 1
            err.write(_header(item.path, item.line, item.column, item.message) + "\n")
            continue
        text = next(texts)
        try:
            form = normalize(text, level)
        except ValueError as error:
            result.rejected += 1
            line_in_alpha = cast(int, getattr(error, "line", 1))
            column = cast(int, getattr(error, "column", 1))
            line = item.line if item.embedded else item.line + line_in_alpha - 1
            message = cast(str, getattr(error, "message", str(error)))
            err.write(_header(item.path, line, column, message) + "\n")
            continue
        result.sources.append(item)
        result.texts.append(text)
        result.forms.append(form)
    return result


def _status(result: Normalized) -> int:
    if result.input_errors:
        return EXIT_TROUBLE
    return EXIT_REJECTED if result.rejected else EXIT_OK


def run_normalize(options: argparse.Namespace, stdin: IO[bytes], out: IO[str], err: IO[str]) -> int:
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
    return _status(result)


def one_line(text: str) -> str:
    """The text as one output line: as it is, or, when a string constant holds a line break, as a
    JSON string (the form of a ``.jsonl`` record's text). No accepted alpha is a JSON string:
    read as an alpha it is one string constant."""
    return json.dumps(text, ensure_ascii=False) if "\n" in text or "\r" in text else text


def group_by_fingerprint(fingerprints: list[str]) -> list[list[int]]:
    """Indexes grouped by equal fingerprint, groups in order of their first member."""
    groups: dict[str, list[int]] = {}
    for index, fingerprint in enumerate(fingerprints):
        groups.setdefault(fingerprint, []).append(index)
    return list(groups.values())


def run_dedupe(options: argparse.Namespace, stdin: IO[bytes], out: IO[str], err: IO[str]) -> int:
    result = normalize_inputs(options, stdin, err, options.level)
    as_json = options.format == "json"
    groups = group_by_fingerprint([form.fingerprint for form in result.forms])
    for number, members in enumerate(groups, 1):
        if not as_json and len(members) == 1:
            continue
        kept = members[0]
        form = result.forms[kept]
        if as_json:
            record = {
                "group": number,
                "fingerprint": form.fingerprint,
                "text": form.text,
                "kept": _place(result.sources[kept]),
                "duplicates": [_place(result.sources[m]) for m in members[1:]],
            }
            out.write(json.dumps(record, ensure_ascii=False) + "\n")
            continue
        out.write(f"{form.text}\n")
        for position, member in enumerate(members):
            source = result.sources[member]
            role = "kept" if position == 0 else "duplicate"
            out.write(f"  {role} {source.path}:{source.line}: {result.texts[member].strip()}\n")
        out.write("\n")

    # The duplicates every level finds, the chosen level's from the forms above.
    per_level = []
    for level in LEVELS:
        if level == options.level:
            fingerprints = [form.fingerprint for form in result.forms]
        else:
            fingerprints = [normalize(text, level).fingerprint for text in result.texts]
        per_level.append(len(fingerprints) - len(set(fingerprints)))
    distinct = len(groups)
    summary = (
        f"{len(result.forms)} alphas, {distinct} distinct at level {options.level}, "
        f"{len(result.forms) - distinct} duplicates; duplicates by level: "
        + ", ".join(f"{level}: {count}" for level, count in zip(LEVELS, per_level))
    )
    if result.rejected:
        summary += f"; {result.rejected} rejected"
    if result.input_errors:
        summary += f"; {result.input_errors} unreadable"
    (err if as_json else out).write(summary + "\n")
    return _status(result)


def _place(source: Source) -> dict[str, object]:
    return {"path": source.path, "line": source.line}
