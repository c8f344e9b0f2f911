"""The command line, ``zephlar COMMAND``: one module per command, each with ``register(commands)``,
which adds its parser and sets its ``run(options, stdin, out, err)`` as the parser's default."""

from __future__ import annotations

import os
import sys
from argparse import ArgumentParser
from collections.abc import Sequence

from .._version import __version__
from . import check, dedupe, evaluate, grammar, lsp, normalize, simulate
from .common import EXIT_TROUBLE

# In the order `zephlar --help` lists them.
COMMANDS = (check, grammar, lsp, normalize, dedupe, evaluate, simulate)


def build_parser() -> ArgumentParser:
    parser = ArgumentParser(prog="zephlar", description="Parse and statically check alphas.")
    parser.add_argument("--version", action="version", version=f"zephlar {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for command in COMMANDS:
        command.register(commands)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    options = build_parser().parse_args(argv)
    if getattr(options, "own_streams", False):
        return int(options.run(options, sys.stdin.buffer, sys.stdout, sys.stderr))
    for stream in (sys.stdout, sys.stderr):
        # Messages may hold any character; a narrow terminal encoding must not abort the run.
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="backslashreplace")
    try:
        status = int(options.run(options, sys.stdin.buffer, sys.stdout, sys.stderr))
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (``| head``): stop without a traceback, and keep
        # the interpreter's final flush from failing again on the closed pipe.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_TROUBLE
    return status


__all__ = ["COMMANDS", "build_parser", "main"]
