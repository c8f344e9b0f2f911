"""``zephlar lsp``: runs the language server on standard input and output."""

from __future__ import annotations

import argparse
import sys


def add_parser(commands: argparse._SubParsersAction) -> None:  # type: ignore[type-arg]
    commands.add_parser(
        "lsp",
        help="run the language server (stdio) for editors",
        description=(
            "Run the language server on standard input and output: diagnostics, hover, completion, "
            "definitions, symbols and quick fixes for .alpha and .txt files. Needs zephlar[lsp]."
        ),
    )


def run(options: argparse.Namespace) -> int:
    try:
        from .lsp.server import main
    except ImportError as error:
        print(f"zephlar lsp needs the extra zephlar[lsp] (pygls, lsprotocol): {error}", file=sys.stderr)
        return 2
    return main()
