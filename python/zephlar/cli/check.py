"""The command-line checker: ``zephlar check PATH...``.

Inputs, by suffix:

* ``.alpha``: the whole file is one alpha, which may span lines and carry
  ``#``, ``//`` and ``/* */`` comments of its own;
* ``.txt`` and ``-`` (standard input): one alpha per non-empty line; lines
  whose first non-blank character is ``#`` are skipped;
* ``.jsonl``: one JSON object per non-empty line, the alpha in the string
  field named by ``--field`` (``text`` by default).

A directory is walked in sorted order for files with these suffixes.

Streams. In text mode each rejected alpha is reported on standard output
as ``PATH:LINE:COL: error: MESSAGE`` followed by the parser's display text,
and the summary (and the ``--stats`` tables) follow on standard output. In
JSON mode standard output holds only the JSON lines, one object per alpha,
and the summary and tables go to standard error. Problems with the input
itself (an unreadable path, an undecodable line, a malformed JSON record)
always go to standard error; in JSON mode a bad record is also written as a
JSON line, so that a program sees one line per input record.

Positions. LINE and COL are positions in the file: for one-alpha-per-line
inputs the line is the alpha's own line; for ``.alpha`` files the line
within the file. For ``.jsonl`` the line is the record's line and the
column counts characters of the alpha text, since JSON escapes make file
columns meaningless there.

Lint. Every accepted alpha is linted (``zephlar.lint``) with the settings of
its file's configuration and the command line's ``--select``, ``--ignore``,
``--fields`` and ``--limit``; findings are reported like rejections, with
their rule code, in the text, JSON (a ``diagnostics`` list per record) and
SARIF (``--format sarif``) outputs. ``--fix`` first applies the safe fixes to
the files, then reports what remains. Writing them is the business of
zephlar.cli.linting, showing them on a terminal zephlar.diagnostics', fixing
zephlar.fix's and SARIF zephlar.sarif's.

Exit status: 0 when every alpha is accepted and no error-severity finding
remains, 1 when any alpha is rejected or such a finding remains, 2 on a
usage error (a bad option, configuration or field catalogue) or when some
input could not be read (an unreadable path, an undecodable line or a
malformed JSON record); the remaining inputs are still checked.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import tempfile
import time
from collections import Counter
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from typing import IO, TYPE_CHECKING, Any, cast

from .. import fix, sarif
from ..diagnostics import Paint, use_colour
from . import linting
from .common import EXIT_OK, EXIT_REJECTED, EXIT_TROUBLE, Progress, add_input_arguments, header, plural
from .inputs import (
    SHOW_ALL,
    SHOW_NONE,
    SHOW_PROBLEMS,
    STDIN_NAME,
    Checked,
    Checker,
    InputError,
    Rejection,
    Source,
    check_inputs,
    input_paths,
    read_batches,
    read_inputs,
)

if TYPE_CHECKING:
    from .common import Commands

PROGRESS_MIN_ALPHAS = 1000  # smaller batches finish before a bar would help


# --- Reporting --------------------------------------------------------------


@dataclass(slots=True)
class Tally:
    accepted: int = 0
    rejected: int = 0
    input_errors: int = 0
    lint: linting.LintTally = field(default_factory=linting.LintTally)
    operators: Counter[str] = field(default_factory=Counter)
    fields: Counter[str] = field(default_factory=Counter)  # alphas reading each field
    field_kinds: dict[str, Counter[str]] = field(default_factory=dict)  # per kind, as above

    def count_used(self, fields: dict[str, list[str]], operators: list[str]) -> None:
        self.operators.update(operators)
        names = {name for kind_names in fields.values() for name in kind_names}
        self.fields.update(names)
        for kind, kind_names in fields.items():
            self.field_kinds.setdefault(kind, Counter()).update(kind_names)


def summary_line(tally: Tally, files: int, seconds: float) -> str:
    checked = tally.accepted + tally.rejected
    text = (
        f"checked {plural(checked, 'alpha')} in {plural(files, 'file')}: "
        f"{tally.accepted} accepted, {tally.rejected} rejected"
    )
    if tally.input_errors:
        text += f", {plural(tally.input_errors, 'input error')}"
    return f"{text} ({seconds:.2f} s)"


def _table(header: Sequence[str], rows: Iterable[Sequence[object]]) -> list[str]:
    """Left-aligned first column, right-aligned numbers."""
    cells = [list(map(str, header))] + [list(map(str, row)) for row in rows]
    widths = [max(len(row[i]) for row in cells) for i in range(len(header))]
    return [
        "  "
        + "  ".join(
            cell.ljust(widths[i]) if i == 0 else cell.rjust(widths[i]) for i, cell in enumerate(row)
        ).rstrip()
        for row in cells
    ]


def stats_lines(tally: Tally) -> list[str]:
    """Tables of the operators and data fields that the accepted alphas use.

    Each count is a number of alphas (an alpha calling rank twice counts
    once); the kind columns tell how many of them read the field as a data
    matrix, a vector or a grouping.
    """
    by_count = lambda item: (-item[1], item[0])  # noqa: E731
    lines = [f"operators used by the {plural(tally.accepted, 'accepted alpha')}:"]
    if tally.operators:
        lines += _table(("operator", "alphas"), sorted(tally.operators.items(), key=by_count))
    else:
        lines.append("  (none)")
    lines.append(f"data fields read by the {plural(tally.accepted, 'accepted alpha')}:")
    kinds = ("matrix", "vector", "group")
    if tally.fields:
        lines += _table(
            ("field", "alphas", *kinds),
            (
                (name, count, *(tally.field_kinds.get(kind, Counter())[name] for kind in kinds))
                for name, count in sorted(tally.fields.items(), key=by_count)
            ),
        )
    else:
        lines.append("  (none)")
    return lines


def _json_record(
    path: str,
    line: int,
    error: dict[str, Any] | None,
    fields: dict[str, list[str]] | None = None,
    operators: list[str] | None = None,
    diagnostics: list[dict[str, Any]] | None = None,
) -> str:
    record = {
        "path": path,
        "line": line,
        "ok": error is None,
        "error": error,
        "fields": fields,
        "operators": operators,
        "diagnostics": diagnostics or [],
    }
    return json.dumps(record, ensure_ascii=False) + "\n"


def _json_error(
    kind: str, message: str, line: int, column: int | None, display: str | None
) -> dict[str, Any]:
    return {"kind": kind, "message": message, "line": line, "column": column, "display": display}


def report(
    chunk: Checked,
    options: argparse.Namespace,
    out: IO[str],
    err: IO[str],
    results: list[sarif.Result] | None = None,
    notifications: list[str] | None = None,
    tally: Tally | None = None,
) -> Tally:
    """Writes the reports of a checked chunk, in input order, and counts them (on
    into `tally`, when given). In SARIF mode the results are gathered into
    `results` (and input problems into `notifications`) for one log at the end."""
    tally = Tally() if tally is None else tally
    tally.accepted += chunk.accepted
    tally.rejected += chunk.rejected
    tally.lint.errors += chunk.lint_errors
    tally.lint.warnings += chunk.lint_warnings
    tally.lint.alphas += chunk.with_findings
    as_json = options.format == "json"
    as_sarif = options.format == "sarif"
    verbose = not options.quiet
    paint = Paint(use_colour(options.color, out))
    for event in chunk.events:
        if isinstance(event, InputError):
            tally.input_errors += 1
            err.write(header(event.path, event.line, event.column, event.message) + "\n")
            if as_json and verbose and event.line is not None:
                error = _json_error("input", event.message, event.line, event.column, None)
                out.write(_json_record(event.path, event.line, error))
            if notifications is not None:
                notifications.append(header(event.path, event.line, event.column, event.message))
            continue
        item, text, found = event.source, event.text, event.found
        if event.ok:
            if options.stats:
                tally.count_used(event.payload, event.operators or [])
            if not verbose:
                continue
            if as_json:
                diagnostics = [linting.json_diagnostic(d, item.line, item.embedded) for d in found]
                out.write(_json_record(item.path, item.line, None, event.payload, event.operators, diagnostics))
            elif as_sarif and results is not None:
                results.extend(linting.sarif_result(d, item.path, item.line, item.embedded) for d in found)
            else:
                for d in found:
                    out.write(linting.text_report(d, item.path, text, item.line, item.embedded, paint) + "\n\n")
            continue
        if not verbose:
            continue
        rejection: Rejection = event.payload
        # The alpha's own line 1 is the file's line item.line.
        line = item.line if item.embedded else item.line + rejection.line - 1
        column, message, display = rejection.column, rejection.message, rejection.display
        if as_json:
            error = _json_error("rejected", message, line, column, display)
            out.write(_json_record(item.path, item.line, error))
        elif as_sarif and results is not None:
            end_line = line if item.embedded else item.line + rejection.end_line - 1
            end_column = rejection.end_column if end_line > line else max(rejection.end_column, column)
            results.append(sarif.Result("P001", "error", message, item.path, line, column, end_line, end_column))
        else:
            place = (rejection.line, column, rejection.end_line, rejection.end_column)
            out.write(
                linting.rejection_report(message, place, item.path, text, item.line, item.embedded, paint)
                + "\n\n"
            )
    return tally


# --- Command line -----------------------------------------------------------


def _jobs(value: str) -> int:
    try:
        jobs = int(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {value!r}") from None
    if jobs < 0:
        raise argparse.ArgumentTypeError("must be 0 (all processors) or more")
    if jobs == 0:
        if hasattr(os, "sched_getaffinity"):
            return len(os.sched_getaffinity(0))
        return os.cpu_count() or 1
    return jobs


def register(commands: Commands) -> None:
    check = commands.add_parser(
        "check",
        help="check alphas in files, directories or standard input",
        description=(
            "Check alphas. A .alpha file holds one alpha; a .txt file (and '-', standard input) "
            "one alpha per non-empty line, '#' lines skipped; a .jsonl file one JSON object per "
            "line. Directories are searched for these files. Accepted alphas are linted. Exit status: "
            "0 all accepted, 1 some rejected or an error-severity finding, 2 usage error or "
            "unreadable input."
        ),
    )
    add_input_arguments(check)
    check.add_argument(
        "--format",
        choices=("text", "json", "sarif"),
        default="text",
        help="text reports (default); one JSON object per alpha on stdout, summary on stderr; "
        "or one SARIF 2.1.0 log on stdout, summary on stderr",
    )
    check.add_argument("-q", "--quiet", action="store_true", help="print only the summary")
    check.add_argument(
        "--stats", action="store_true", help="count operators and data fields of accepted alphas"
    )
    check.add_argument(
        "-j",
        "--jobs",
        type=_jobs,
        default=1,
        metavar="N",
        help="check on N threads (0: one per processor)",
    )
    linting.add_arguments(check)
    check.set_defaults(run=run)


def _rereadable(stdin: IO[bytes]) -> IO[bytes]:
    """Standard input copied to a file (in memory while small), for the
    commands that read their inputs twice."""
    spool = tempfile.SpooledTemporaryFile(max_size=1 << 24)
    shutil.copyfileobj(stdin, spool)
    spool.seek(0)
    return cast(IO[bytes], spool)


def run(options: argparse.Namespace, stdin: IO[bytes], out: IO[str], err: IO[str]) -> int:
    started = time.perf_counter()
    paths = input_paths(options.paths)
    try:
        settings = dict(zip(paths, linting.settings_per_alpha(paths, options)))
    except (ValueError, TypeError, OSError) as error:
        err.write(f"zephlar check: error: {error}\n")
        return EXIT_TROUBLE
    on_terminal = err.isatty()
    if "-" in options.paths and (options.fix or on_terminal):
        stdin = _rereadable(stdin)
    fixed = linting.LintTally()
    if options.fix:
        whole = read_inputs(options.paths, options.field, stdin)
        sources = [item for item in whole.items if isinstance(item, Source)]
        fixed.fixed, fixed.fixed_files = fix.fix_batch(
            sources, whole.texts, [settings[item.path] for item in sources], options.field, STDIN_NAME
        )
        del whole, sources
        if "-" in options.paths:
            stdin.seek(0)
    total = 0
    if on_terminal:
        # The bar needs the count first: a reading pass without checking.
        total = sum(len(chunk.texts) for chunk in read_batches(options.paths, options.field, stdin))
        if "-" in options.paths:
            stdin.seek(0)
    progress = Progress(err, total, on_terminal and total >= PROGRESS_MIN_ALPHAS)
    if options.stats or (options.format == "json" and not options.quiet):
        shown = SHOW_ALL  # every accepted alpha's operators and fields
    else:
        shown = SHOW_NONE if options.quiet else SHOW_PROBLEMS
    checker = Checker(options.jobs, settings, shown)
    results: list[sarif.Result] = []
    notifications: list[str] = []
    tally = Tally()
    files = 0
    try:
        for chunk in check_inputs(options.paths, options.field, stdin, checker):
            files += chunk.files
            progress.advance(chunk.accepted + chunk.rejected)
            report(chunk, options, out, err, results, notifications, tally)
    finally:
        progress.close()
    if options.format == "sarif":
        json.dump(sarif.log(results, notifications), out, ensure_ascii=False, indent=2)
        out.write("\n")
    tally.lint.fixed, tally.lint.fixed_files = fixed.fixed, fixed.fixed_files
    tail = out if options.format == "text" else err
    if options.stats:
        tail.write("\n".join(stats_lines(tally)) + "\n")
    for line in tally.lint.lines():
        tail.write(line + "\n")
    tail.write(summary_line(tally, files, time.perf_counter() - started) + "\n")
    if tally.input_errors:
        return EXIT_TROUBLE
    return EXIT_REJECTED if tally.rejected or tally.lint.errors else EXIT_OK
