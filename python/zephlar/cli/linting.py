"""The lint side of ``zephlar check``: which rules run for each file, the
findings of each accepted alpha, and how they are written (text, JSON lines,
SARIF) and fixed.

Each file is linted with the settings of its own configuration file
(``zephlar.toml`` or ``[tool.zephlar]`` in ``pyproject.toml``, found upwards
from it; standard input from the working directory); ``--select``,
``--ignore``, ``--fields`` and ``--limit`` replace the file's values.
"""

from __future__ import annotations

import argparse
import threading
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from .. import diagnostics as render
from ..config import Config, ConfigFinder
from ..lint import Diagnostic, Linter
from ..sarif import Result
from .common import plural


@dataclass(frozen=True, slots=True)
class LintSettings:
    """What to lint with: plain values, so that workers receive them cheaply."""

    fields: str | None = None
    select: tuple[str, ...] | None = None
    ignore: tuple[str, ...] = ()
    limits: tuple[tuple[str, float], ...] = ()

    def linter(self) -> Linter:
        with _linters_lock:
            linter = _linters.get(self)
            if linter is None:
                linter = _linters[self] = Linter(
                    fields=self.fields, select=self.select, ignore=self.ignore, limits=dict(self.limits)
                )
            return linter

    def compiled(self) -> object | None:
        """The linter's compiled options for the native batch, or None when no rule runs."""
        linter = self.linter()
        return linter.native_options if linter.codes else None


# Compiled linters of this process, one per settings (a catalogue is read once).
_linters: dict[LintSettings, Linter] = {}
_linters_lock = threading.Lock()


# --- Options ---------------------------------------------------------------------


def _codes(value: str) -> list[str]:
    return [code.strip() for code in value.split(",") if code.strip()]


def _limit(value: str) -> tuple[str, float]:
    name, equals, number = value.partition("=")
    try:
        if not equals:
            raise ValueError
        return name.strip(), float(number)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected NAME=NUMBER, e.g. depth=8: {value!r}") from None


def add_arguments(check: argparse.ArgumentParser) -> None:
    group = check.add_argument_group("lint")
    group.add_argument(
        "--select", type=_codes, action="extend", metavar="CODES",
        help="lint rules to run: codes, code prefixes or rule names, comma-separated (default: all)",
    )
    group.add_argument(
        "--ignore", type=_codes, action="extend", metavar="CODES", help="lint rules not to run"
    )
    group.add_argument("--fields", metavar="FILE", help="field catalogue: CSV name,kind[,...] or JSON lines")
    group.add_argument(
        "--limit", type=_limit, action="append", metavar="NAME=N",
        help="a complexity limit, e.g. depth=8 or max-length=300; turns its rule on",
    )
    group.add_argument(
        "--fix", action="store_true", help="apply safe fixes in .alpha, .txt and .jsonl files"
    )
    group.add_argument(
        "--color", choices=("auto", "always", "never"), default="auto",
        help="colour text reports: on a terminal unless NO_COLOR is set (default), always, never",
    )


def _settings(config: Config, options: argparse.Namespace) -> LintSettings:
    limits = dict(config.limits)
    limits.update(options.limit or [])
    return LintSettings(
        fields=options.fields if options.fields is not None else config.fields,
        select=tuple(options.select) if options.select is not None else config.select,
        ignore=tuple(options.ignore) if options.ignore is not None else config.ignore,
        limits=tuple(sorted(limits.items())),
    )


def settings_per_alpha(paths: Sequence[str], options: argparse.Namespace) -> list[LintSettings]:
    """The settings of each alpha, from its file's configuration; checks that
    each distinct one compiles (raising ValueError or OSError when not)."""
    finder = ConfigFinder()
    by_path: dict[str, LintSettings] = {}
    out = []
    for path in paths:
        settings = by_path.get(path)
        if settings is None:
            config = finder.for_path("." if path == "<stdin>" else path)
            settings = by_path[path] = _settings(config, options)
            settings.linter()
        out.append(settings)
    return out


# --- Output ------------------------------------------------------------------------


@dataclass(slots=True)
class LintTally:
    errors: int = 0
    warnings: int = 0
    alphas: int = 0  # alphas with any finding
    fixed: int = 0
    fixed_files: int = 0

    def lines(self) -> list[str]:
        out = []
        if self.fixed:
            out.append(f"fixed {plural(self.fixed, 'finding')} in {plural(self.fixed_files, 'file')}")
        counts = [plural(n, word) for n, word in ((self.errors, "error"), (self.warnings, "warning")) if n]
        if counts:
            out.append(f"found {' and '.join(counts)} in {plural(self.alphas, 'alpha')}")
        return out


def file_place(line: int, column: int, first_line: int, embedded: bool) -> tuple[int, int]:
    """A place in the alpha as a place in its file. In a JSON record, the
    record's line and the column within the alpha."""
    return (first_line, column) if embedded else (first_line + line - 1, column)


def text_report(d: Diagnostic, path: str, text: str, first_line: int, embedded: bool, paint: render.Paint) -> str:
    assert d.line is not None and d.column is not None and d.end_line is not None and d.end_column is not None
    header_line, _ = file_place(d.line, d.column, first_line, embedded)
    report = render.Report(d.severity, d.code, d.message, d.line, d.column, d.end_line, d.end_column, d.help)
    return render.render(report, path, text, None if embedded else first_line, header_line, paint)


def rejection_report(
    message: str, place: tuple[int, int, int, int], path: str, text: str, first_line: int, embedded: bool,
    paint: render.Paint,
) -> str:
    line, column, end_line, end_column = place
    header_line, _ = file_place(line, column, first_line, embedded)
    report = render.parse_error_report(message, text, line, column, end_line, end_column)
    return render.render(report, path, text, None if embedded else first_line, header_line, paint)


def json_diagnostic(d: Diagnostic, first_line: int, embedded: bool) -> dict[str, Any]:
    """A finding in a JSON record: lines of the file (for JSON lines, of the alpha)."""
    shift = 0 if embedded else first_line - 1
    assert d.line is not None and d.end_line is not None
    fix = None
    if d.fix is not None:
        fix = {
            "line": d.fix.line + shift, "column": d.fix.column, "end_line": d.fix.end_line + shift,
            "end_column": d.fix.end_column, "replacement": d.fix.replacement,
        }
    return {
        "code": d.code, "severity": d.severity, "line": d.line + shift, "column": d.column,
        "end_line": d.end_line + shift, "end_column": d.end_column, "message": d.message,
        "help": d.help, "fix": fix,
    }


def sarif_result(d: Diagnostic, path: str, first_line: int, embedded: bool) -> Result:
    """A finding as a SARIF result; in a JSON record it points at the record's
    line, with the alpha's columns, and carries no fix (its region would not
    be the file's)."""
    assert d.line is not None and d.column is not None and d.end_line is not None and d.end_column is not None
    if embedded:
        return Result(d.code, d.severity, d.message, path, first_line, d.column, first_line,
                      max(d.end_column, d.column), d.help)
    shift = first_line - 1
    fix = None
    if d.fix is not None:
        fix = (d.fix.line + shift, d.fix.column, d.fix.end_line + shift, d.fix.end_column, d.fix.replacement)
    return Result(d.code, d.severity, d.message, path, d.line + shift, d.column, d.end_line + shift,
                  d.end_column, d.help, fix)

