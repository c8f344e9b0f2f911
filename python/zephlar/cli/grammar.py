"""``zephlar grammar``: print the language's grammar for constrained decoding."""

from __future__ import annotations

import argparse
from typing import IO, TYPE_CHECKING

from .._stages import grammar

if TYPE_CHECKING:
    from .common import Commands


def register(commands: Commands) -> None:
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
    command.set_defaults(run=run)


def run(options: argparse.Namespace, stdin: IO[bytes], out: IO[str], err: IO[str]) -> int:
    out.write(grammar(options.format, typed=options.typed))
    return 0
