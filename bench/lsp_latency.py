"""How soon ``zephlar lsp`` publishes diagnostics after an edit of a 1,000-line file.

A real client (pygls) starts the server as a subprocess, opens a generated
document and types into its middle line, one character per edit, waiting
for the diagnostics of each new version before the next keystroke. The time
is from sending ``didChange`` to receiving the ``publishDiagnostics`` of that
version, on the client's clock: the server's debounce, parse and lint of
every alpha, the conversion to positions, and the JSON both ways.

    python bench/lsp_latency.py [--edits 200] [--lines 1000]

Needs ``pip install .[lsp]``. Prints the median, 90th percentile and maximum
for each document shape.
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import sys
import tempfile
import time
from pathlib import Path

from lsprotocol import types
from pygls.lsp.client import LanguageClient

SHAPES = [
    # One alpha per line, the typical size of hand-written alphas; every tenth line has a finding.
    (
        "alphas.txt",
        lambda i: (
            f"x = ts_mean(close, {i % 50 + 2}); group_neutralize(rank(x - ts_delay(x, 5)), sector)"
            if i % 10
            else f"ts_men(close, {i % 50 + 2})"
        ),
    ),
    # One alpha spanning the file: a chain of assignments read by the signal.
    ("long.alpha", lambda i: f"v{i} = ts_mean(close, {i % 50 + 2}) + {'v' + str(i - 1) if i else 'open'};"),
]


async def measure(path: Path, lines: list[str], edits: int) -> list[float]:
    client = LanguageClient("lsp-latency", "1")
    published: dict[int, float] = {}
    arrived = asyncio.Event()

    @client.feature(types.TEXT_DOCUMENT_PUBLISH_DIAGNOSTICS)
    def on_diagnostics(params: types.PublishDiagnosticsParams) -> None:
        if params.version is not None:
            published[params.version] = time.perf_counter()
            arrived.set()

    await client.start_io(sys.executable, "-m", "zephlar", "lsp")
    await client.initialize_async(
        types.InitializeParams(capabilities=types.ClientCapabilities(), root_uri=path.parent.as_uri())
    )
    client.initialized(types.InitializedParams())
    uri = path.as_uri()

    async def version_published(version: int) -> None:
        while version not in published:
            arrived.clear()
            await asyncio.wait_for(arrived.wait(), 10)

    text = "\n".join(lines) + "\n"
    client.text_document_did_open(
        types.DidOpenTextDocumentParams(
            text_document=types.TextDocumentItem(uri=uri, language_id="alpha", version=1, text=text)
        )
    )
    await version_published(1)

    middle = len(lines) // 2
    column = len(lines[middle])
    times = []
    for version in range(2, edits + 2):
        # Type a space at the end of the middle line, then take it back, and so on.
        typing = version % 2 == 0
        start = types.Position(line=middle, character=column)
        end = types.Position(line=middle, character=column + (0 if typing else 1))
        sent = time.perf_counter()
        client.text_document_did_change(
            types.DidChangeTextDocumentParams(
                text_document=types.VersionedTextDocumentIdentifier(uri=uri, version=version),
                content_changes=[
                    types.TextDocumentContentChangePartial(range=types.Range(start=start, end=end), text=" " if typing else "")
                ],
            )
        )
        await version_published(version)
        times.append(published[version] - sent)

    await client.shutdown_async(None)
    client.exit(None)
    await client.stop()
    return times


async def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--edits", type=int, default=200)
    parser.add_argument("--lines", type=int, default=1000)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        for name, line in SHAPES:
            lines = [line(i) for i in range(options.lines)]
            times = sorted(await measure(Path(directory) / name, lines, options.edits))
            ms = [t * 1000 for t in times]
            size = sum(len(x) + 1 for x in lines)
            print(
                f"{name:12} {options.lines} lines, {size / 1024:.0f} KiB, {options.edits} edits: "
                f"median {statistics.median(ms):.1f} ms, p90 {ms[int(len(ms) * 0.9) - 1]:.1f} ms, "
                f"max {ms[-1]:.1f} ms"
            )


if __name__ == "__main__":
    asyncio.run(main())
