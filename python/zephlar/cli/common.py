"""What every command shares: the exit statuses, the options naming the inputs, the reading of every
input at once with its problems reported, the message header and the progress bar."""

from __future__ import annotations

import argparse
import time
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import IO, TYPE_CHECKING, TypeAlias

from .inputs import InputError, Source, read_inputs

EXIT_OK = 0
EXIT_REJECTED = 1
EXIT_TROUBLE = 2

PROGRESS_INTERVAL = 0.1  # seconds between redraws of the bar

if TYPE_CHECKING:
    # The command line's subparsers, to which each command adds its own (argparse names no public type).
    Commands: TypeAlias = argparse._SubParsersAction[argparse.ArgumentParser]


def plural(count: int, word: str) -> str:
    return f"{count} {word}" if count == 1 else f"{count} {word}s"


def header(path: str, line: int | None, column: int | None, message: str) -> str:
    """The first line of a report: ``PATH:LINE:COL: error: MESSAGE`` (the path alone when the
    whole input is at fault)."""
    where = path if line is None else f"{path}:{line}:{column}"
    return f"{where}: error: {message}"


def add_input_arguments(command: argparse.ArgumentParser) -> None:
    """The inputs, read as ``check`` reads them."""
    command.add_argument("paths", nargs="+", metavar="PATH", help="file, directory, or '-'")
    command.add_argument(
        "--field", default="text", help="JSON field of the alpha in .jsonl files (default: text)"
    )


@dataclass(slots=True)
class Inputs:
    """Every alpha read from the command line's paths, in input order."""

    sources: list[Source] = field(default_factory=list)
    texts: list[str] = field(default_factory=list)  # one per source
    errors: int = 0  # inputs, or records, that could not be read


class InputReader:
    """The alphas of the inputs the options name, with their places, in input order; each input
    problem is reported on `err` and counted where it is met. Every input is read at once."""

    def __init__(self, options: argparse.Namespace, stdin: IO[bytes], err: IO[str]) -> None:
        self.options, self.stdin, self.err = options, stdin, err
        self.errors = 0

    def __iter__(self) -> Iterator[tuple[Source, str]]:
        batch = read_inputs(self.options.paths, self.options.field, self.stdin)
        texts = iter(batch.texts)
        for item in batch.items:
            if isinstance(item, InputError):
                self.errors += 1
                self.err.write(header(item.path, item.line, item.column, item.message) + "\n")
            else:
                yield item, next(texts)


def read_all(options: argparse.Namespace, stdin: IO[bytes], err: IO[str]) -> Inputs:
    """Every alpha of the inputs, their problems reported first."""
    reader = InputReader(options, stdin, err)
    inputs = Inputs()
    for source, text in reader:
        inputs.sources.append(source)
        inputs.texts.append(text)
    inputs.errors = reader.errors
    return inputs


class Progress:
    """A one-line progress bar on a terminal, with the rate and the time left; silent elsewhere."""

    WIDTH = 30

    def __init__(self, stream: IO[str], total: int, enabled: bool) -> None:
        self.stream, self.total, self.enabled = stream, total, enabled
        self.done = 0
        self.drawn_at = 0.0
        self.started = time.monotonic()

    def advance(self, count: int) -> None:
        self.done += count
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self.drawn_at >= PROGRESS_INTERVAL or self.done == self.total:
            self.drawn_at = now
            filled = self.WIDTH * self.done // max(self.total, 1)
            bar = "#" * filled + "." * (self.WIDTH - filled)
            rate = self.done / max(now - self.started, 1e-9)
            left = (self.total - self.done) / rate if rate > 0 else 0.0
            self.stream.write(f"\r[{bar}] {self.done}/{self.total} alphas, {rate:,.0f}/s, {left:.0f} s left")
            self.stream.flush()

    def close(self) -> None:
        if self.enabled:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
