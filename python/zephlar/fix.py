"""``zephlar check --fix``: applies the safe fixes of lint findings to the files.

Only the text of each fixed alpha changes; every other byte of a file (other
lines, line endings, a byte-order mark, the other keys of a JSON record) stays
as it was. A file is replaced atomically: written beside itself, then renamed
over itself, so a reader sees the old file or the new one, never half of each.
"""

from __future__ import annotations

import json
import os
import stat
import tempfile
from collections.abc import Callable, Sequence
from typing import Any

from .lint import Diagnostic, Fix

MAX_ROUNDS = 10  # a fix can make another possible (an unused variable's only reader removed)
BOM = "\ufeff".encode()


def _index(text: str, line: int, column: int) -> int:
    position = 0
    for _ in range(line - 1):
        position = text.index("\n", position) + 1
    return position + column - 1


def apply_fixes(text: str, fixes: Sequence[Fix]) -> tuple[str, int]:
    """The text with the fixes applied, those overlapping an earlier one left
    for a later round, and how many were applied."""
    spans = sorted(
        (_index(text, f.line, f.column), _index(text, f.end_line, f.end_column), f.replacement) for f in fixes
    )
    chosen: list[tuple[int, int, str]] = []
    for start, end, replacement in spans:
        if not chosen or start >= chosen[-1][1]:
            chosen.append((start, end, replacement))
    for start, end, replacement in reversed(chosen):
        text = text[:start] + replacement + text[end:]
    return text, len(chosen)


def fix_text(text: str, lint: Callable[[str], list[Diagnostic]]) -> tuple[str, int]:
    """Applies fixes until none is left (or MAX_ROUNDS): the new text and the count."""
    total = 0
    for _ in range(MAX_ROUNDS):
        fixes = [d.fix for d in lint(text) if d.fix is not None]
        if not fixes:
            break
        text, applied = apply_fixes(text, fixes)
        total += applied
    return text, total


def _replace_json_string(line: str, field: str, text: str) -> str | None:
    """The JSON record `line` with the string value of its top-level `field`
    replaced by `text`, nothing else touched; None if the record has no such
    string."""
    decoder = json.JSONDecoder()
    position = line.index("{") + 1

    def skip(at: int) -> int:
        while at < len(line) and line[at] in " \t\r\n":
            at += 1
        return at

    while True:
        position = skip(position)
        if position >= len(line) or line[position] == "}":
            return None
        key, position = decoder.raw_decode(line, position)
        position = skip(position) + 1  # the ":"
        start = skip(position)
        value, end = decoder.raw_decode(line, start)
        if key == field and isinstance(value, str):
            raw = line[start:end]
            encoded = json.dumps(text, ensure_ascii=raw.isascii() and not value.isascii())
            return line[:start] + encoded + line[end:]
        position = skip(end) + 1  # the ","


def write_atomically(path: str, data: bytes) -> None:
    directory = os.path.dirname(os.path.abspath(path))
    mode = stat.S_IMODE(os.stat(path).st_mode)
    handle, temporary = tempfile.mkstemp(dir=directory, prefix=".zephlar-fix-")
    try:
        with os.fdopen(handle, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def fix_file(path: str, changes: dict[int, str], field: str) -> None:
    """Rewrites `path` with the alphas that start on the given lines replaced
    by new texts."""
    with open(path, "rb") as handle:
        data = handle.read()
    if path.endswith(".alpha"):
        (text,) = changes.values()
        data = (BOM if data.startswith(BOM) else b"") + text.encode("utf-8")
    else:
        lines = data.split(b"\n")
        for number, text in changes.items():
            raw = lines[number - 1]
            cr = b"\r" if raw.endswith(b"\r") else b""
            bom = BOM if number == 1 and raw.startswith(BOM) else b""
            if path.endswith(".jsonl"):
                replaced = _replace_json_string(raw.decode("utf-8"), field, text)
                if replaced is None:
                    continue
                lines[number - 1] = replaced.encode("utf-8")
            else:
                lines[number - 1] = bom + text.encode("utf-8") + cr
        data = b"\n".join(lines)
    write_atomically(path, data)


def fix_batch(
    sources: Sequence[Any], texts: Sequence[str], settings: Sequence[Any], field: str, stdin_name: str
) -> tuple[int, int]:
    """Fixes every alpha read from a file (standard input is only reported)
    with its file's lint settings: (fixes applied, files rewritten)."""
    changes: dict[str, dict[int, str]] = {}
    total = 0
    for source, text, lint_settings in zip(sources, texts, settings):
        if source.path == stdin_name:
            continue
        new, count = fix_text(text, lint_settings.linter())
        if count and new != text:
            changes.setdefault(source.path, {})[source.line] = new
            total += count
    for path, by_line in changes.items():
        fix_file(path, by_line, field)
    return total, len(changes)
