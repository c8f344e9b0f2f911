"""``zephlar lsp``: runs the language server on standard input and output."""

from __future__ import annotations

import argparse
from typing import IO, TYPE_CHECKING

if TYPE_CHECKING:
    from .common import Commands


def register(commands: Commands) -> None:
    command = commands.add_parser(
        "lsp",
        help="run the language server (stdio) for editors",
        description=(
            "Run the language server on standard input and output: diagnostics, hover, completion, "
            "definitions, symbols and quick fixes for .alpha and .txt files. Needs zephlar[lsp]."
        ),
    )
    # The server speaks on the process's own streams, left as they are.
    command.set_defaults(run=run, own_streams=True)


def run(options: argparse.Namespace, stdin: IO[bytes], out: IO[str], err: IO[str]) -> int:
    try:
        from ..lsp.server import main
    except ImportError as error:
        err.write(f"zephlar lsp needs the extra zephlar[lsp] (pygls, lsprotocol): {error}\n")
        return 2
    return main()
