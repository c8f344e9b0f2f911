"""Lint: what ``parse`` accepts but the author almost certainly did not mean.

``lint(text)`` parses the text and runs every rule of the rules table over
the alpha (the analyses run in the native core): unknown operators, data
fields unknown or of the wrong kind (given a field catalogue), assignments
that are never used, repeated or read too early, degenerate expressions, and
complexity beyond configured limits. ``rules()`` lists the table;
``docs/rules.md`` is generated from it.
"""

from __future__ import annotations

import csv
import functools
import io
import json
import os
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from typing import Literal, Union

from . import _native  # noqa: F401  registers zephlar._stages
from ._stages import _lint, _lint_options, _lint_rules, _measure
from .core import Alpha

Severity = Literal["error", "warning"]
FieldKind = Literal["matrix", "vector", "group"]
FIELD_KINDS: tuple[FieldKind, ...] = ("matrix", "vector", "group")

#: A field catalogue: a path to a CSV or JSON-lines file, or a mapping of names to kinds.
Fields = Union[str, "os.PathLike[str]", Mapping[str, str]]


@dataclass(frozen=True, slots=True)
class Fix:
    """A replacement of the text between two positions, safe to apply unread."""

    line: int
    column: int
    end_line: int
    end_column: int
    replacement: str


@dataclass(frozen=True, slots=True)
class Diagnostic:
    """One finding. Lines and columns count from 1, columns in characters; the
    end is the position just after the last character. They are ``None`` only
    when an ``Alpha`` was linted, whose text is not known."""

    code: str
    severity: Severity
    line: int | None
    column: int | None
    end_line: int | None
    end_column: int | None
    message: str
    help: str | None
    fix: Fix | None


@dataclass(frozen=True, slots=True)
class Rule:
    """One row of the rules table."""

    code: str
    name: str
    severity: Severity
    measure: str | None  # the complexity measure a limit rule bounds
    example_limit: float | None  # the limit its examples are read with
    summary: str
    reason: str
    flagged: str  # an alpha the rule flags
    clean: str  # a similar alpha it does not flag


@functools.cache
def rules() -> tuple[Rule, ...]:
    """The rules table, in the order of the codes."""
    return tuple(
        Rule(code, name, severity, measure, limit if measure else None, summary, reason, flagged, clean)
        for code, name, severity, measure, limit, summary, reason, flagged, clean in _lint_rules()
    )


def _rule_index() -> dict[str, Rule]:
    return {key: rule for rule in rules() for key in (rule.code, rule.name)}


def select_codes(select: Iterable[str] | None = None, ignore: Iterable[str] | None = None) -> list[str]:
    """The codes of the rules that run: those ``select`` names (all when None)
    but not those ``ignore`` names. Each entry is a code (``B001``), a prefix
    of codes (``B``, ``D00``), a rule name (``unused-assignment``) or ``ALL``."""

    def matching(selector: str) -> list[str]:
        key = selector.strip()
        if key.upper() == "ALL":
            return [rule.code for rule in rules()]
        found = [
            rule.code
            for rule in rules()
            if rule.name == key or rule.code.startswith(key.upper()) and key
        ]
        if not found:
            raise ValueError(f"unknown rule or rule prefix {selector!r}")
        return found

    chosen = [rule.code for rule in rules()] if select is None else []
    for selector in [] if select is None else _as_list(select, "select"):
        chosen += [code for code in matching(selector) if code not in chosen]
    dropped = {code for selector in _as_list(ignore or [], "ignore") for code in matching(selector)}
    return [code for code in chosen if code not in dropped]


def _as_list(values: Iterable[str], what: str) -> list[str]:
    if isinstance(values, str):
        return [values]
    values = list(values)
    if not all(isinstance(value, str) for value in values):
        raise TypeError(f"{what} must hold str codes")
    return values


def _limit_measures(limits: Mapping[str, float] | None) -> dict[str, float]:
    """Limits keyed by measure (``depth``), by rule code (``C001``) or name (``max-depth``)."""
    measures = {rule.measure for rule in rules() if rule.measure}
    by_rule = _rule_index()
    out: dict[str, float] = {}
    for key, value in (limits or {}).items():
        rule = by_rule.get(key) or by_rule.get(key.upper())
        measure = key if key in measures else rule.measure if rule else None
        if measure is None:
            known = ", ".join(sorted(measures))
            raise ValueError(f"unknown limit {key!r}: expected a measure ({known}) or a limit rule")
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError(f"limit {key!r} must be a number, not {type(value).__name__}")
        out[measure] = float(value)
    return out


# --- Field catalogues ---------------------------------------------------------


@dataclass(frozen=True, slots=True)
class FieldEntry:
    """One data field of a catalogue."""

    kind: FieldKind
    description: str | None
    dataset: str | None


def load_fields(path: str | os.PathLike[str]) -> dict[str, FieldKind]:
    """Reads a field catalogue: a CSV file with a header ``name,kind`` (and
    optionally ``description``, ``dataset`` or any other column), or JSON lines
    with the keys ``name`` and ``kind``. Kinds are matrix, vector or group."""
    return {name: entry.kind for name, entry in load_field_catalogue(path).items()}


def load_field_catalogue(path: str | os.PathLike[str]) -> dict[str, FieldEntry]:
    """The same catalogue with each field's description and dataset, when given."""
    path = os.fspath(path)
    stat = os.stat(path)
    return dict(_load_fields(path, stat.st_mtime_ns, stat.st_size))


def _optional_text(value: object) -> str | None:
    return value.strip() or None if isinstance(value, str) else None


@functools.lru_cache(maxsize=8)
def _load_fields(path: str, mtime_ns: int, size: int) -> tuple[tuple[str, FieldEntry], ...]:
    with open(path, encoding="utf-8-sig") as handle:
        text = handle.read()
    first = next((line.strip() for line in text.splitlines() if line.strip()), "")
    rows: list[tuple[int, Mapping[str, object]]] = []
    if first.startswith("{"):
        for number, line in enumerate(text.splitlines(), 1):
            if not line.strip():
                continue
            try:
                record = json.loads(line)
            except json.JSONDecodeError as error:
                raise ValueError(f"{path}:{number}: invalid JSON: {error.msg}") from None
            if not isinstance(record, dict):
                raise ValueError(f"{path}:{number}: a field record must be a JSON object")
            rows.append((number, record))
    else:
        reader = csv.DictReader(io.StringIO(text))
        header = [name.strip() for name in reader.fieldnames or []]
        if "name" not in header or "kind" not in header:
            raise ValueError(f"{path}: the CSV header must name the columns 'name' and 'kind'")
        reader.fieldnames = header
        rows = [(reader.line_num, row) for row in reader]
    fields: dict[str, FieldEntry] = {}
    for number, row in rows:
        name, kind = row.get("name"), row.get("kind")
        if not isinstance(name, str) or not name.strip():
            raise ValueError(f"{path}:{number}: a field without a name")
        kind = kind.strip().lower() if isinstance(kind, str) else kind
        if kind not in FIELD_KINDS:
            raise ValueError(f"{path}:{number}: field {name.strip()!r} has kind {kind!r}, not matrix, vector or group")
        description, dataset = _optional_text(row.get("description")), _optional_text(row.get("dataset"))
        fields[name.strip()] = FieldEntry(kind, description, dataset)
    return tuple(fields.items())


def _field_mapping(fields: Fields | None) -> dict[str, str] | None:
    if fields is None:
        return None
    if isinstance(fields, Mapping):
        return {str(name): str(kind).lower() for name, kind in fields.items()}
    return dict(load_fields(fields))


# --- Linting ------------------------------------------------------------------


class Linter:
    """The rules, catalogue and limits of one configuration, compiled once and
    applied to any number of alphas (what ``zephlar check`` does per file)."""

    __slots__ = ("_options", "codes")

    def __init__(
        self,
        *,
        fields: Fields | None = None,
        select: Iterable[str] | None = None,
        ignore: Iterable[str] | None = None,
        limits: Mapping[str, float] | None = None,
    ) -> None:
        self.codes = select_codes(select, ignore)
        self._options = _lint_options(_field_mapping(fields), self.codes, _limit_measures(limits))

    def __call__(self, text_or_alpha: str | Alpha, text: str | None = None) -> list[Diagnostic]:
        """The diagnostics of a text, or of an alpha (whose ``text``, when given,
        must be the one it was parsed from: it places the findings)."""
        found = _lint(text_or_alpha, self._options, text)
        return [diagnostic_from_row(row) for row in found]

    @property
    def native_options(self) -> object:
        """The compiled options, as the native batch takes them."""
        return self._options


def diagnostic_from_row(row: tuple) -> Diagnostic:
    """A finding as the native layer reports it: (code, severity, place, message, help, fix)."""
    code, severity, (line, column, end_line, end_column), message, help, fix = row
    if fix is not None:
        (fix_line, fix_column, fix_end_line, fix_end_column), replacement = fix
        fix = Fix(fix_line, fix_column, fix_end_line, fix_end_column, replacement)
    return Diagnostic(code, severity, line, column, end_line, end_column, message, help, fix)


def lint(
    text_or_alpha: str | Alpha,
    *,
    fields: Fields | None = None,
    select: Iterable[str] | None = None,
    ignore: Iterable[str] | None = None,
    limits: Mapping[str, float] | None = None,
) -> list[Diagnostic]:
    """The diagnostics of an alpha, in the order of the text.

    A text that ``parse`` rejects gives one diagnostic, ``P001``, with the
    parser's message and place. ``fields`` is a field catalogue (a path or a
    mapping of names to ``"matrix"``, ``"vector"`` or ``"group"``); without
    one the field rules are off. ``select`` and ``ignore`` take codes, code
    prefixes or rule names; ``limits`` maps measures (or limit rules) to the
    largest value allowed, each limit turning its rule on.
    """
    return Linter(fields=fields, select=select, ignore=ignore, limits=limits)(text_or_alpha)


def measure(text_or_alpha: str | Alpha) -> dict[str, float]:
    """The complexity measures of an alpha: depth, nodes, calls, operators,
    fields, constants, constant-share and (for a text) length. A text that
    ``parse`` rejects raises what ``parse`` raises."""
    return _measure(text_or_alpha)
