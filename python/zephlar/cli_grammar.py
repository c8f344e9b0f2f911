"""``zephlar grammar``: print the language's grammar for constrained decoding."""

from __future__ import annotations

import argparse
from typing import IO

from ._stages import grammar


def add_parser(commands: argparse._SubParsersAction) -> None:  # type: ignore[type-arg]
    command = commands.add_parser(
        "grammar",
        help="print the grammar of alphas (GBNF, Lark or EBNF)",
        description=(
            "Print the grammar of alphas, generated from the parser's own rules: GBNF for llama.cpp "
            "and other GBNF engines (entry rule root), Lark (start rule start), or EBNF to read. "
            "--typed writes one call rule per catalogue operator, with its arity and argument kinds."
        ),
    )
    command.add_argument("--format", choices=("gbnf", "lark", "ebnf"), default="gbnf")
    command.add_argument("--typed", action="store_true", help="typed call rules per operator")


def run(options: argparse.Namespace, out: IO[str]) -> int:
    out.write(grammar(options.format, typed=options.typed))
    return 0
