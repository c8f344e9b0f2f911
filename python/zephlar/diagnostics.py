"""Diagnostics as people read them on a terminal, the way rustc shows them.

One report per finding::

    book.txt:25:7: error: expected an operator such as `+` or `*`, `?`, or the end; found `^`
       |
    25 | close ^ 2
       |       ^
       |
       = note: in the grammar's terms: expected EOI, ternary_tail, or_op, and_op, cmp_op, add_op, or mul_op

The gutter numbers are the file's own lines (an alpha on line 25 of a
``.txt`` file shows line 25); for an alpha inside a JSON record, whose lines
are not the file's, they are the alpha's own. Colours are used on a terminal
unless ``NO_COLOR`` is set.
"""

from __future__ import annotations

import functools
import os
import re
from dataclasses import dataclass
from typing import IO

# --- Colours --------------------------------------------------------------------

RESET = "\x1b[0m"
STYLES = {
    "error": "\x1b[1;31m",
    "warning": "\x1b[1;33m",
    "gutter": "\x1b[1;34m",
    "help": "\x1b[1;36m",
    "bold": "\x1b[1m",
}


def use_colour(choice: str, stream: IO[str]) -> bool:
    """``always``, ``never``, or ``auto``: a terminal, and no ``NO_COLOR`` (https://no-color.org)."""
    if choice == "always":
        return True
    if choice == "never":
        return False
    return not os.environ.get("NO_COLOR") and hasattr(stream, "isatty") and stream.isatty()


@dataclass(frozen=True, slots=True)
class Paint:
    enabled: bool

    def __call__(self, style: str, text: str) -> str:
        return f"{STYLES[style]}{text}{RESET}" if self.enabled and text else text


# --- Syntax errors in words --------------------------------------------------------

# What a rule stands for when the parser expected it, and the order of the words: what may begin an
# operand first, then operators, then the end.
_RULE_WORDS: dict[str, tuple[int, str]] = {
    "start": (0, "an expression"),
    "alpha": (0, "an expression"),
    "assignment": (0, "an expression"),
    "expression": (0, "an expression"),
    "pratt_expr": (0, "an expression"),
    "primary": (0, "an expression"),
    "prefix": (0, "an expression"),
    "posarg": (0, "an argument"),
    "args": (0, "an argument"),
    "operation": (1, "a call"),
    "VARIABLE": (1, "a name"),
    "PLACEHOLDER": (2, "a placeholder such as `<name/>`"),
    "CONSTANT": (2, "a literal value (a number, a quoted text, true or false)"),
    "INTEGER": (2, "a number"),
    "FLOAT": (2, "a number"),
    "STRING": (2, "a quoted text"),
    "BOOLEAN": (2, "true or false"),
    "kwarg": (3, "a keyword argument such as `d=5`"),
    "or_op": (4, "an operator such as `+` or `*`"),
    "and_op": (4, "an operator such as `+` or `*`"),
    "cmp_op": (4, "an operator such as `+` or `*`"),
    "add_op": (4, "an operator such as `+` or `*`"),
    "mul_op": (4, "an operator such as `+` or `*`"),
    "ternary_tail": (5, "`?`"),
    "EOI": (9, "the end"),
}

# Characters that look like an operator of the language and are not, with the one meant.
_LOOKALIKES = {
    "\u2013": "-",  # en dash
    "\u2014": "-",  # em dash
    "\u2212": "-",  # minus sign
    "\u00d7": "*",
    "\u00f7": "/",
    "\u201c": '"',
    "\u201d": '"',
    "\u2018": "'",
    "\u2019": "'",
    "\uff08": "(",
    "\uff09": ")",
    "\uff0c": ",",
    "\uff1b": ";",
}

_SYNTAX = re.compile(r"(?:unexpected (?P<unexpected>[\w, ]+?))?(?:; )?(?:expected (?P<expected>[\w, ]+))?")


def _names(listing: str | None) -> list[str]:
    return [name for name in re.split(r",? or |, ", listing or "") if name]


def _enumerate(words: list[str]) -> str:
    if len(words) <= 2:
        return " or ".join(words)
    return ", ".join(words[:-1]) + ", or " + words[-1]


def _found(text: str, line: int, column: int) -> str:
    lines = text.split("\n")
    row = lines[line - 1] if 0 < line <= len(lines) else ""
    if column - 1 < len(row.rstrip("\r")):
        return f"`{row[column - 1]}`"
    return "the end of the line" if line < len(lines) else "the end"


def syntax_words(message: str, text: str, line: int, column: int) -> tuple[str, str | None] | None:
    """The words for a syntax error's message and a help line for a look-alike
    character, or None when the message is not a syntax error's."""
    match = _SYNTAX.fullmatch(message)
    if not match or not (match["expected"] or match["unexpected"]):
        return None
    expected = _names(match["expected"])
    unexpected = _names(match["unexpected"])
    if not all(name in _RULE_WORDS for name in expected + unexpected):
        return None
    words = sorted({_RULE_WORDS[name] for name in expected}, key=lambda item: (item[0], item[1]))
    found = _found(text, line, column)
    if unexpected == ["VARIABLE"] and not expected:
        sentence = f"a keyword argument cannot stand here: found {found} followed by `=`"
    elif words:
        sentence = f"expected {_enumerate([word for _, word in words])}; found {found}"
    else:
        sentence = f"unexpected {found}"
    help_line = None
    character = found[1:-1] if found.startswith("`") else ""
    if character in _LOOKALIKES:
        like = _LOOKALIKES[character]
        help_line = f"`{character}` (U+{ord(character):04X}) looks like `{like}` but is not; write `{like}`"
    return sentence, help_line


@functools.cache
def _signatures() -> dict[str, str]:
    try:
        from ._stages import operators
    except ImportError:  # pragma: no cover - the stage module is part of the package
        return {}
    return {operator.name: operator.signature for operator in operators()}


_CHECK_FAILED = re.compile(r"operator `(?P<name>[^`]+)` check failed: ")


def signature_help(message: str) -> str | None:
    """The signature of the operator whose call failed its check, as a help line."""
    match = _CHECK_FAILED.match(message)
    return _signatures().get(match["name"]) if match else None


# --- Reports -------------------------------------------------------------------


@dataclass(frozen=True, slots=True)
class Report:
    """One finding to show, its places within the alpha's own text."""

    severity: str  # "error" or "warning"
    code: str | None  # None: a parse error, shown as the parser's
    message: str
    line: int
    column: int
    end_line: int
    end_column: int
    help: str | None = None
    note: str | None = None


def _underline(row: str, start: int, end: int) -> str:
    """Spaces (tabs kept) up to column `start`, then carets to column `end` (exclusive)."""
    lead = "".join("\t" if c == "\t" else " " for c in row[: start - 1])
    return lead + "^" * max(1, end - start)


def render(report: Report, path: str, text: str, first_line: int | None, header_line: int, paint: Paint) -> str:
    """The report's text: its header, the alpha's lines it covers with a
    gutter of file lines (``first_line`` is the file line of the alpha's line
    1, None when the alpha's own lines are shown), and its help and notes."""
    rows = text.split("\n")
    offset = 0 if first_line is None else first_line - 1
    last = max(report.line, min(report.end_line, len(rows)))
    shown = [report.line] if last == report.line else [report.line, last]
    width = len(str(shown[-1] + offset))
    pad = " " * width
    bar = paint("gutter", "|")
    title = report.severity if report.code is None else f"{report.severity}[{report.code}]"
    out = [
        f"{path}:{header_line}:{report.column}: {paint(report.severity, title)}{paint('bold', ': ' + report.message)}",
        f"{pad} {bar}",
    ]
    for index, number in enumerate(shown):
        row = rows[number - 1].rstrip("\r") if number <= len(rows) else ""
        if index == 1 and number - shown[0] > 1:
            out.append(paint("gutter", "..."))
        out.append(f"{paint('gutter', str(number + offset).rjust(width))} {bar} {row}".rstrip())
        start = report.column if number == report.line else 1
        end = report.end_column if number == report.end_line else len(row) + 1
        out.append(f"{pad} {bar} {paint(report.severity, _underline(row, start, end))}")
    extras = [("help", report.help), ("note", report.note)]
    if any(text for _, text in extras):
        out.append(f"{pad} {bar}")
        for label, extra in extras:
            if extra:
                out.append(f"{pad} {paint('gutter', '=')} {paint('bold', label + ':')} {extra}")
    return "\n".join(out)


def parse_error_report(message: str, text: str, line: int, column: int, end_line: int, end_column: int) -> Report:
    """A rejected alpha's report: syntax errors in words, the parser's rule names
    in a note; a failed operator check with the operator's signature as help."""
    words = syntax_words(message, text, line, column)
    if words is not None:
        sentence, help_line = words
        return Report(
            "error", None, sentence, line, column, end_line, end_column, help_line, f"in the grammar's terms: {message}"
        )
    return Report("error", None, message, line, column, end_line, end_column, signature_help(message))
