"""What the language server knows of one document, without any protocol.

A document holds one or more *units*, each the text of one alpha and its
offset in the document: a ``.txt`` file has one alpha per line (lines that
are blank or start with ``#`` are skipped), as ``zephlar check`` reads it;
any other file is one alpha. Offsets are ``str`` indices (characters).

Each unit is read twice: by the parser and the lint, for its diagnostics
and, when it parses, the kinds of its fields; and by the language's tokens (the native
scanner lint places its findings with), for the positions of names, assignments and calls, which the checker does not
report and which must also be known while the text is half typed.
"""

from __future__ import annotations

import bisect
import re
from collections.abc import Iterator
from dataclasses import dataclass, field
from enum import Enum

from .. import _native  # noqa: F401  registers zephlar._stages
from .._stages import _tokens
from ..core import Alpha, parse
from ..lint import Diagnostic, Linter

# --- Units ------------------------------------------------------------------


def one_alpha_per_line(path: str) -> bool:
    """Whether a document is read as ``zephlar check`` reads ``.txt`` files."""
    return path.lower().endswith(".txt")


def split_units(text: str, per_line: bool) -> list[tuple[int, str]]:
    """(offset, text) of each alpha of a document; a whole-file document is
    one unit even while it is blank."""
    if not per_line:
        return [(0, text)]
    units: list[tuple[int, str]] = []
    offset = 0
    for line in text.split("\n"):
        alpha = line[:-1] if line.endswith("\r") else line
        stripped = alpha.strip()
        if stripped and not stripped.startswith("#"):
            units.append((offset, alpha))
        offset += len(line) + 1
    return units


class LineStarts:
    """Offsets of the starts of lines, for one choice of line ends."""

    def __init__(self, text: str, breaks: re.Pattern[str]) -> None:
        self.starts = [0] + [match.end() for match in breaks.finditer(text)]

    def offset(self, line: int, column: int) -> int:
        """The offset of a 0-based line and character column."""
        line = min(max(line, 0), len(self.starts) - 1)
        return self.starts[line] + column

    def position(self, offset: int) -> tuple[int, int]:
        """The 0-based line and character column of an offset."""
        line = bisect.bisect_right(self.starts, offset) - 1
        return line, offset - self.starts[line]


#: The parser ends lines at line feeds only.
PARSER_BREAKS = re.compile("\n")
#: An editor also ends them at a lone carriage return.
EDITOR_BREAKS = re.compile("\r\n|\r|\n")


# --- Tokens -----------------------------------------------------------------


class Kind(Enum):
    NAME = "name"
    NUMBER = "number"
    STRING = "string"
    PLACEHOLDER = "placeholder"
    COMMENT = "comment"
    PUNCT = "punct"


@dataclass(frozen=True, slots=True)
class Token:
    kind: Kind
    start: int  # offset in the unit
    end: int
    text: str


#: The kinds in the order the native scanner numbers them.
_KINDS = (Kind.NAME, Kind.NUMBER, Kind.STRING, Kind.PLACEHOLDER, Kind.COMMENT, Kind.PUNCT)


def tokens(text: str) -> list[Token]:
    """The tokens of a unit, comments included, white space left out, by the
    language's one scanner. Never fails: an unterminated string runs to the
    end, a stray character is punctuation."""
    try:
        data = text.encode()
    except UnicodeEncodeError:
        # An editor may send lone surrogates: each is read as one "?", so that offsets still
        # count the text's characters.
        data = text.encode("utf-8", "replace")
    return [Token(_KINDS[kind], start, end, text[start:end]) for kind, start, end in _tokens(data)]


# --- Structure --------------------------------------------------------------


class Role(Enum):
    OPERATOR = "operator"  # the name of a call
    KEYWORD = "keyword"  # a keyword argument's name
    TARGET = "target"  # the name an assignment sets
    VARIABLE = "variable"  # a use of a name assigned earlier
    FIELD = "field"  # any other name: a data field


@dataclass(frozen=True, slots=True)
class Assignment:
    name: str
    name_start: int  # offsets in the unit
    name_end: int
    start: int  # the statement, up to its ';' or the end
    end: int
    value: str  # the text after '=', trimmed

    @property
    def text(self) -> str:
        return f"{self.name} = {self.value}"


@dataclass(frozen=True, slots=True)
class Name:
    token: Token
    role: Role
    call: str | None  # the call a keyword belongs to
    assignment: Assignment | None  # for a variable: the assignment it reads; for a target: its own


@dataclass(slots=True)
class Call:
    """An open call at some offset: its operator and what is written so far."""

    operator: str
    keywords: list[str] = field(default_factory=list)  # keyword names given so far


@dataclass(slots=True)
class Structure:
    tokens: list[Token]
    names: list[Name]
    assignments: list[Assignment]


def _statements(items: list[Token]) -> Iterator[list[Token]]:
    """Splits at the semicolons outside parentheses."""
    depth, current = 0, list[Token]()
    for token in items:
        if token.kind is Kind.PUNCT and token.text == ";" and depth <= 0:
            yield current
            current, depth = [], 0
            continue
        if token.kind is Kind.PUNCT:
            depth += {"(": 1, ")": -1}.get(token.text, 0)
        current.append(token)
    yield current


def structure(text: str) -> Structure:
    """Names with their roles, and the assignments, of one unit."""
    all_tokens = tokens(text)
    code = [token for token in all_tokens if token.kind is not Kind.COMMENT]
    names: list[Name] = []
    assignments: list[Assignment] = []
    latest: dict[str, Assignment] = {}
    for statement in _statements(code):
        if not statement:
            continue
        body = statement
        own: Assignment | None = None
        if (
            len(statement) >= 2
            and statement[0].kind is Kind.NAME
            and statement[1].kind is Kind.PUNCT
            and statement[1].text == "="
        ):
            name = statement[0]
            end = statement[-1].end
            value = text[statement[1].end : end].strip()
            own = Assignment(name.text, name.start, name.end, name.start, end, value)
            names.append(Name(name, Role.TARGET, None, own))
            body = statement[2:]
        calls: list[str | None] = []  # the callee of each open parenthesis; None for grouping
        for index, token in enumerate(body):
            following = body[index + 1] if index + 1 < len(body) else None
            if token.kind is Kind.PUNCT:
                if token.text == "(":
                    before = body[index - 1] if index > 0 else None
                    calls.append(before.text if before is not None and before.kind is Kind.NAME else None)
                elif token.text == ")" and calls:
                    calls.pop()
                continue
            if token.kind is not Kind.NAME:
                continue
            if following is not None and following.kind is Kind.PUNCT and following.text == "(":
                names.append(Name(token, Role.OPERATOR, None, None))
            elif calls and calls[-1] and following is not None and following.text == "=":
                names.append(Name(token, Role.KEYWORD, calls[-1], None))
            elif token.text in latest:
                names.append(Name(token, Role.VARIABLE, None, latest[token.text]))
            else:
                names.append(Name(token, Role.FIELD, None, None))
        if own is not None:
            assignments.append(own)
            latest[own.name] = own
    return Structure(all_tokens, names, assignments)


def name_at(found: Structure, offset: int) -> Name | None:
    """The name whose token holds the offset (or ends right at it)."""
    for name in found.names:
        if name.token.start <= offset <= name.token.end:
            return name
    return None


def _open_ended(token: Token) -> bool:
    """Whether text typed right after the token still belongs to it: a line
    comment, or a string or region comment not closed yet."""
    if token.kind is Kind.COMMENT:
        return not token.text.startswith("/*") or len(token.text) < 4 or not token.text.endswith("*/")
    if token.kind is Kind.STRING:
        body = token.text[1:]
        closed = body.endswith(token.text[0]) and (len(body[:-1]) - len(body[:-1].rstrip("\\"))) % 2 == 0
        return not closed
    return False


def token_at(found: Structure, offset: int) -> Token | None:
    """The token around an offset: strictly inside it, or at the end of one
    that is still open."""
    for token in found.tokens:
        if token.start < offset < token.end or (offset == token.end and _open_ended(token)):
            return token
    return None


def open_call(text: str, offset: int) -> Call | None:
    """The innermost call whose parentheses are open at the offset."""
    code = [t for t in tokens(text[:offset]) if t.kind is not Kind.COMMENT]
    statement = list(_statements(code))[-1]
    stack: list[Call | None] = []
    for index, token in enumerate(statement):
        if token.kind is not Kind.PUNCT:
            continue
        if token.text == "(":
            before = statement[index - 1] if index > 0 else None
            stack.append(Call(before.text) if before is not None and before.kind is Kind.NAME else None)
        elif token.text == ")" and stack:
            stack.pop()
        elif token.text == "=" and stack and stack[-1] is not None and index > 0:
            if statement[index - 1].kind is Kind.NAME:
                stack[-1].keywords.append(statement[index - 1].text)
    return stack[-1] if stack else None


def assigned_before(found: Structure, offset: int) -> list[Assignment]:
    """The assignments whose statements end before the offset, last one per name."""
    latest: dict[str, Assignment] = {}
    for assignment in found.assignments:
        if assignment.end < offset:
            latest.pop(assignment.name, None)
            latest[assignment.name] = assignment
    return list(latest.values())


# --- Checking ---------------------------------------------------------------


@dataclass(frozen=True, slots=True)
class Problem:
    """One diagnostic, placed by offsets in its unit."""

    start: int
    end: int
    code: str
    severity: str  # "error" or "warning"
    message: str
    help: str | None = None
    fix: tuple[int, int, str] | None = None  # (start, end, replacement) in the unit


@dataclass(slots=True)
class Checked:
    """What the text of one alpha gives, wherever it stands: shared by the
    versions of a document in which that text is unchanged."""

    text: str
    problems: list[Problem]  # placed by offsets in the text
    alpha: Alpha | None  # None when the text is rejected
    _structure: Structure | None = None

    @property
    def structure(self) -> Structure:
        if self._structure is None:
            self._structure = structure(self.text)
        return self._structure


@dataclass(frozen=True, slots=True)
class Unit:
    """One alpha of a document: its text's findings, and where it stands."""

    offset: int  # in the document
    checked: Checked

    @property
    def text(self) -> str:
        return self.checked.text

    @property
    def problems(self) -> list[Problem]:
        return self.checked.problems

    @property
    def structure(self) -> Structure:
        return self.checked.structure

    def field_kind(self, name: str) -> str | None:
        """The kind the alpha uses a data field as, when it parses."""
        alpha = self.checked.alpha
        if alpha is None:
            return None
        for kind, names in alpha.fields.items():
            if name in names:
                return kind
        return None


def _offsets(text: str) -> LineStarts:
    return LineStarts(text, PARSER_BREAKS)


def parse_problem(text: str, error: ValueError) -> Problem:
    """The diagnostic of a rejected text, from the error's attributes."""
    lines = _offsets(text)
    start = lines.offset(getattr(error, "line", 1) - 1, getattr(error, "column", 1) - 1)
    end = lines.offset(getattr(error, "end_line", 1) - 1, getattr(error, "end_column", 1) - 1)
    message = getattr(error, "message", None) or str(error)
    return Problem(start, max(end, start), "P001", "error", message)


def lint_problem(lines: LineStarts, found: Diagnostic) -> Problem:
    """A lint finding placed by offsets (lines and columns count from 1)."""

    def offset(line: int | None, column: int | None) -> int:
        return lines.offset((line or 1) - 1, (column or 1) - 1)

    start, end = offset(found.line, found.column), offset(found.end_line, found.end_column)
    fix = None
    if found.fix is not None:
        f = found.fix
        fix = (offset(f.line, f.column), offset(f.end_line, f.end_column), f.replacement)
    return Problem(start, max(start, end), found.code, found.severity, found.message, found.help, fix)


def check(text: str, linter: Linter | None) -> Checked:
    """Parses one alpha and, when it is accepted, lints it."""
    if not text.strip():
        return Checked(text, [], None)  # a file just created: nothing to say yet
    try:
        alpha = parse(text)
    except ValueError as error:
        return Checked(text, [parse_problem(text, error)], None)
    found = linter(alpha, text) if linter is not None else []
    if not found:
        return Checked(text, [], alpha)
    lines = _offsets(text)
    return Checked(text, [lint_problem(lines, finding) for finding in found], alpha)


@dataclass(slots=True)
class Document:
    """The units of one version of a document."""

    text: str
    units: list[Unit]
    lines: LineStarts
    linter: Linter | None
    checked: dict[str, Checked]  # by text, for the next version

    def unit_at(self, offset: int) -> Unit | None:
        """The unit holding a document offset (its end included)."""
        for unit in self.units:
            if unit.offset <= offset <= unit.offset + len(unit.text):
                return unit
        return None


def analyse(path: str, text: str, linter: Linter | None = None, previous: Document | None = None) -> Document:
    """The units of a document's text. The alphas of ``previous`` checked by
    the same linter are not checked again: an edit of one line of a ``.txt``
    file checks that line only."""
    known = previous.checked if previous is not None and previous.linter is linter else {}
    checked: dict[str, Checked] = {}
    units = []
    for offset, alpha in split_units(text, one_alpha_per_line(path)):
        result = checked.get(alpha) or known.get(alpha)
        if result is None:
            result = check(alpha, linter)
        checked[alpha] = result
        units.append(Unit(offset, result))
    return Document(text, units, LineStarts(text, EDITOR_BREAKS), linter, checked)
