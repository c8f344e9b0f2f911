"""The command ``zephlar dedupe FILES``.

It reads the same inputs as ``zephlar check`` (``.alpha``, ``.txt``, ``.jsonl``,
directories, ``-``), groups equivalent alphas by fingerprint, keeps the first
occurrence of each group and lists the later ones as its duplicates; its summary
counts the duplicates found at every level, 0 to 3, so the gain of each level is
visible.

Rejected alphas and unreadable inputs are reported on standard error as
``PATH:LINE:COL: error: MESSAGE``. Exit status: 0 when every alpha was
accepted, 1 when some were rejected, 2 when some input could not be read.
"""

from __future__ import annotations

import argparse
import json
from typing import IO, TYPE_CHECKING

from .._stages import normalize
from .inputs import Source
from .normalize import LEVELS, add_normal_form_arguments, normalize_inputs, status_of

if TYPE_CHECKING:
    from .common import Commands


def register(commands: Commands) -> None:
    command = commands.add_parser(
        "dedupe",
        help="group equivalent alphas, first occurrence kept",
        description=(
            "Group equivalent alphas by the fingerprint of their normal form; the first alpha of "
            "each group is kept, the others are its duplicates. The summary counts the duplicates "
            "each level finds. Inputs as for 'check'."
        ),
    )
    add_normal_form_arguments(command)
    command.set_defaults(run=run)


def group_by_fingerprint(fingerprints: list[str]) -> list[list[int]]:
    """Indexes grouped by equal fingerprint, groups in order of their first member."""
    groups: dict[str, list[int]] = {}
    for index, fingerprint in enumerate(fingerprints):
        groups.setdefault(fingerprint, []).append(index)
    return list(groups.values())


def run(options: argparse.Namespace, stdin: IO[bytes], out: IO[str], err: IO[str]) -> int:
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
    return status_of(result)


def _place(source: Source) -> dict[str, object]:
    return {"path": source.path, "line": source.line}
