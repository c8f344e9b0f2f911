"""The command ``zephlar simulate FILES --data PANEL``.

Reads alphas as ``zephlar check`` does, evaluates them as one batch on the panel --data names (as
for ``zephlar evaluate``), simulates each one's daily book with the settings given, and prints a
summary sorted by Sharpe: an aligned table, JSON lines or CSV. ``--db`` keeps every result in a
results database, so that an alpha simulated before with the same settings on the same panel is
read back rather than simulated again; ``--report`` writes a self-contained HTML report. Exit
status: 0 every alpha simulated, 1 some rejected or not evaluable, 2 unreadable input or data.
"""

from __future__ import annotations

import argparse
import csv
import json
import math
from typing import IO, TYPE_CHECKING, Any

from .common import EXIT_OK, EXIT_REJECTED, EXIT_TROUBLE, Progress, add_input_arguments, header, read_all
from .data import add_data_arguments, load_panel

if TYPE_CHECKING:
    from .common import Commands

# The summary's columns, in order, with the width and format of the table.
TABLE = (
    ("sharpe", 7, ".2f"),
    ("annual_return", 9, ".2%"),
    ("turnover", 8, ".2%"),
    ("max_drawdown", 8, ".2%"),
    ("margin_bps", 8, ".2f"),
    ("ic", 7, ".4f"),
    ("max_pool_correlation", 7, ".2f"),
)
HEADINGS = {"sharpe": "sharpe", "annual_return": "return", "turnover": "turnover", "max_drawdown": "drawdown",
            "margin_bps": "margin", "ic": "ic", "max_pool_correlation": "pool"}


def register(commands: Commands) -> None:
    command = commands.add_parser(
        "simulate",
        help="simulate alphas' daily books and their statistics",
        description=(
            "Evaluate alphas on a panel and simulate each one's daily long-short book. Inputs as for "
            "'check'; --data as for 'evaluate'. Exit status: 0 all simulated, 1 some rejected or not "
            "evaluable, 2 unreadable input or data."
        ),
    )
    add_input_arguments(command)
    add_data_arguments(command)
    command.add_argument("--delay", type=int, default=1, help="days between the data and the trade (default 1)")
    command.add_argument("--decay", type=int, default=0, help="linear decay over this many days (default 0: none)")
    command.add_argument("--neutralize", default="market", metavar="WHAT",
                         help="none, market (default) or the name of a group field")
    command.add_argument("--truncation", type=float, default=0.0,
                         help="cap on any weight (default 0: none)")
    command.add_argument("--booksize", type=float, default=20_000_000.0, help="dollars of gross exposure")
    command.add_argument("--returns", default="returns", help="the returns field (default: returns)")
    command.add_argument("--start", help="first date of the statistics (YYYY-MM-DD)")
    command.add_argument("--end", help="last date of the statistics (YYYY-MM-DD)")
    command.add_argument("--db", metavar="FILE",
                         help="results database (SQLite): read back what it holds, add the rest")
    command.add_argument("--report", metavar="FILE", help="write a self-contained HTML report")
    command.add_argument("--format", choices=("table", "json", "csv"), default="table",
                         help="the summary as an aligned table (default), JSON lines or CSV")
    command.add_argument("-j", "--jobs", type=int, default=0, metavar="N",
                         help="threads (default 0: one per processor)")
    command.set_defaults(run=run)


def _rows(stats: Any) -> list[dict[str, Any]]:
    """The statistics as one dict per alpha, whether they came as a pyarrow.Table or a dict of lists."""
    columns = stats.to_pydict() if hasattr(stats, "to_pydict") else stats
    names = list(columns)
    count = len(columns[names[0]]) if names else 0
    return [{name: columns[name][i] for name in names} for i in range(count)]


def _sharpe_key(row: dict[str, Any]) -> float:
    value = row.get("sharpe")
    return -math.inf if value is None or (isinstance(value, float) and math.isnan(value)) else float(value)


def run(options: argparse.Namespace, stdin: IO[bytes], out: IO[str], err: IO[str]) -> int:
    from ..simulation import Settings, simulate
    from ..store import Store

    inputs = read_all(options, stdin, err)
    status = EXIT_TROUBLE if inputs.errors else EXIT_OK
    sources, texts = inputs.sources, inputs.texts
    try:
        settings = Settings(delay=options.delay, decay=options.decay, neutralization=options.neutralize,
                            truncation=options.truncation, booksize=options.booksize, returns=options.returns,
                            start=options.start, end=options.end)
        panel = load_panel(options)
    except (ValueError, TypeError, OSError, ImportError) as error:
        err.write(f"zephlar simulate: error: {error}\n")
        return EXIT_TROUBLE
    progress = Progress(err, len(texts), err.isatty() and len(texts) >= 2)
    store = Store(options.db) if options.db else None
    try:
        simulation = simulate(texts, panel, settings, store=store, threads=options.jobs,
                              progress=progress.advance)
    except (ValueError, TypeError) as error:
        err.write(f"zephlar simulate: error: {error}\n")
        return EXIT_TROUBLE
    finally:
        progress.close()
        if store is not None:
            store.close()
    rows = _rows(simulation.stats)
    for source, row in zip(sources, rows):
        row["path"], row["line"] = source.path, source.line
        if not row["ok"]:
            status = max(status, EXIT_REJECTED)
            message = (row["error"] or "").strip().splitlines()[-1].lstrip("= ").strip() if row["error"] else ""
            err.write(header(source.path, source.line, 1, message) + "\n")
    ordered = sorted(rows, key=_sharpe_key, reverse=True)
    write_summary(ordered, options.format, out)
    if options.report:
        simulation.report(options.report)
    simulated = sum(1 for row in rows if row["ok"])
    err.write(f"{simulated} of {len(rows)} alphas simulated on {panel.shape[0]} dates x {panel.shape[1]} instruments\n")
    return status


def write_summary(rows: list[dict[str, Any]], fmt: str, out: IO[str]) -> None:
    if fmt == "json":
        for row in rows:
            out.write(json.dumps(row, ensure_ascii=False, default=str) + "\n")
        return
    if fmt == "csv":
        if rows:
            writer = csv.DictWriter(out, fieldnames=list(rows[0]))
            writer.writeheader()
            writer.writerows(rows)
        return
    out.write("  ".join(f"{HEADINGS[name]:>{width}}" for name, width, _ in TABLE) + "  alpha\n")
    for row in rows:
        cells = []
        for name, width, spec in TABLE:
            value = row.get(name)
            if not row["ok"] or value is None or (isinstance(value, float) and math.isnan(value)):
                cells.append(f"{'-' if row['ok'] else 'error':>{width}}")
            else:
                cells.append(f"{value:>{width}{spec}}")
        out.write("  ".join(cells) + "  " + " ".join(str(row["text"]).split()) + "\n")
