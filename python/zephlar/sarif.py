"""Findings as a SARIF 2.1.0 log, the format code-scanning services read."""

from __future__ import annotations

import urllib.parse
from collections.abc import Iterable
from dataclasses import dataclass
from pathlib import PurePath
from typing import Any

from .lint import rules

SCHEMA = "https://json.schemastore.org/sarif-2.1.0.json"


@dataclass(frozen=True, slots=True)
class Result:
    """One finding at a place of a file: lines and columns from 1, columns in
    characters, the end just after the last character."""

    code: str
    severity: str
    message: str
    path: str
    line: int
    column: int
    end_line: int
    end_column: int
    help: str | None = None
    # A fix in file coordinates: (line, column, end_line, end_column, replacement).
    fix: tuple[int, int, int, int, str] | None = None


def _uri(path: str) -> str:
    return urllib.parse.quote(PurePath(path).as_posix())


def _region(line: int, column: int, end_line: int, end_column: int) -> dict[str, int]:
    return {"startLine": line, "startColumn": column, "endLine": end_line, "endColumn": end_column}


def _tool_version() -> str:
    # Imported here: importlib.metadata costs a run that writes no log a sizeable share of its start.
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("zephlar")
    except PackageNotFoundError:  # pragma: no cover - run from a source tree
        return "0"


def log(results: Iterable[Result], notifications: Iterable[str] = ()) -> dict[str, Any]:
    """The SARIF log of one run: the rules table as the tool's rules, every
    finding as a result, and problems with the input as notifications."""
    table = rules()
    index = {rule.code: position for position, rule in enumerate(table)}
    driver = {
        "name": "zephlar",
        "version": _tool_version(),
        "rules": [
            {
                "id": rule.code,
                "name": rule.name,
                "shortDescription": {"text": rule.summary},
                "fullDescription": {"text": rule.reason},
                "help": {"text": f"{rule.reason}\nFlagged: {rule.flagged}\nClean: {rule.clean}"},
                "defaultConfiguration": {"level": rule.severity},
            }
            for rule in table
        ],
    }
    out = []
    for result in results:
        message = result.message if result.help is None else f"{result.message}\nhelp: {result.help}"
        entry: dict[str, Any] = {
            "ruleId": result.code,
            "ruleIndex": index[result.code],
            "level": result.severity,
            "message": {"text": message},
            "locations": [
                {
                    "physicalLocation": {
                        "artifactLocation": {"uri": _uri(result.path)},
                        "region": _region(result.line, result.column, result.end_line, result.end_column),
                    }
                }
            ],
        }
        if result.fix is not None:
            *where, replacement = result.fix
            entry["fixes"] = [
                {
                    "description": {"text": f"replace with {replacement!r}" if replacement else "delete"},
                    "artifactChanges": [
                        {
                            "artifactLocation": {"uri": _uri(result.path)},
                            "replacements": [
                                {"deletedRegion": _region(*where), "insertedContent": {"text": replacement}}
                            ],
                        }
                    ],
                }
            ]
        out.append(entry)
    problems = list(notifications)
    run: dict[str, Any] = {
        "tool": {"driver": driver},
        "invocations": [
            {
                "executionSuccessful": not problems,
                "toolExecutionNotifications": [
                    {"level": "error", "message": {"text": text}} for text in problems
                ],
            }
        ],
        "results": out,
    }
    return {"$schema": SCHEMA, "version": "2.1.0", "runs": [run]}
