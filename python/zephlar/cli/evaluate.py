"""The command ``zephlar evaluate FILES --data PANEL``.

Reads alphas as ``zephlar check`` does and evaluates them as one batch (shared subtrees computed
once) on a panel: a long-format Parquet file or directory (``--date``, ``--instrument`` name its
key columns), or ``synthetic[:DAYSxINSTRUMENTS]`` for the built-in synthetic panel. ``--out``
writes every value in long format (alpha, date, instrument, value) to a Parquet file;
``--summary`` prints one line per alpha (coverage, mean and standard deviation of its finite
values). Exit status: 0 every alpha evaluated, 1 some rejected or not evaluable, 2 unreadable
input or data.
"""

from __future__ import annotations

import argparse
import json
from typing import IO, TYPE_CHECKING, Any

from .common import EXIT_OK, EXIT_REJECTED, EXIT_TROUBLE, Progress, add_input_arguments, header, read_all
from .data import add_data_arguments, load_panel

if TYPE_CHECKING:
    import numpy

    from ..panel import Panel
    from .common import Commands


def register(commands: Commands) -> None:
    command = commands.add_parser(
        "evaluate",
        help="compute alphas' values on a panel",
        description=(
            "Evaluate alphas on a panel as one batch. Inputs as for 'check'. --data is a long-format "
            "Parquet file or directory, or synthetic[:DAYSxINSTRUMENTS]. Exit status: 0 all evaluated, "
            "1 some rejected or not evaluable, 2 unreadable input or data."
        ),
    )
    add_input_arguments(command)
    add_data_arguments(command)
    command.add_argument("--out", metavar="FILE", help="write every value, long format, to this Parquet file")
    command.add_argument("--summary", action="store_true", help="print one summary line per alpha")
    command.add_argument("--format", choices=("table", "json"), default="table",
                         help="summary as an aligned table (default) or one JSON object per alpha")
    command.add_argument("-j", "--jobs", type=int, default=0, metavar="N",
                         help="threads (default 0: one per processor)")
    command.set_defaults(run=run)


class ValueWriter:
    """Long-format values, one Parquet row group per alpha."""

    def __init__(self, path: str, panel: Panel) -> None:
        import numpy
        import pyarrow
        import pyarrow.parquet

        self.pa, self.np = pyarrow, numpy
        dates, instruments = numpy.asarray(panel.dates), numpy.asarray(panel.instruments)
        days, count = panel.shape
        self.dates = pyarrow.array(numpy.repeat(dates, count))
        self.instruments = pyarrow.array(numpy.tile(instruments, days).tolist()
                                         if instruments.dtype == object else numpy.tile(instruments, days))
        schema = pyarrow.schema([("alpha", pyarrow.int64()), ("date", self.dates.type),
                                 ("instrument", self.instruments.type), ("value", pyarrow.float64())])
        self.writer = pyarrow.parquet.ParquetWriter(path, schema)

    def write(self, index: int, values: numpy.ndarray) -> None:
        pa = self.pa
        alpha = pa.array(self.np.full(values.size, index, dtype=self.np.int64))
        table = pa.Table.from_arrays([alpha, self.dates, self.instruments, pa.array(values.reshape(-1))],
                                     names=["alpha", "date", "instrument", "value"])
        self.writer.write_table(table)

    def close(self) -> None:
        self.writer.close()


def run(options: argparse.Namespace, stdin: IO[bytes], out: IO[str], err: IO[str]) -> int:
    from ..evaluation import evaluate_batch, summary_of

    inputs = read_all(options, stdin, err)
    status = EXIT_TROUBLE if inputs.errors else EXIT_OK
    sources, texts = inputs.sources, inputs.texts
    try:
        panel = load_panel(options)
    except (ValueError, OSError, ImportError) as error:
        err.write(f"zephlar evaluate: error: {error}\n")
        return EXIT_TROUBLE
    writer = ValueWriter(options.out, panel) if options.out else None
    progress = Progress(err, len(texts), err.isatty() and len(texts) >= 2)
    rows: list[dict[str, Any]] = []
    try:
        for row in evaluate_batch(texts, panel, threads=options.jobs):
            progress.advance(1)
            source, text = sources[row.index], texts[row.index]
            if not row.ok or row.values is None:
                status = max(status, EXIT_REJECTED)
                first = (row.error or "").strip().splitlines()[-1] if row.error else ""
                err.write(header(source.path, source.line, 1, first.lstrip("= ").strip()) + "\n")
                rows.append({"path": source.path, "line": source.line, "text": text, "ok": False,
                             "error": row.error})
                continue
            if writer is not None:
                writer.write(row.index, row.values)
            rows.append({"path": source.path, "line": source.line, "text": text, "ok": True, "error": None,
                         **summary_of(row.values)})
    finally:
        progress.close()
        if writer is not None:
            writer.close()
    if options.summary:
        write_summary(rows, options.format, out)
    evaluated = sum(row["ok"] for row in rows)
    err.write(f"{evaluated} of {len(rows)} alphas evaluated on {panel.shape[0]} dates x {panel.shape[1]} instruments\n")
    return status


def write_summary(rows: list[dict[str, Any]], fmt: str, out: IO[str]) -> None:
    if fmt == "json":
        for row in rows:
            out.write(json.dumps(row, ensure_ascii=False) + "\n")
        return
    out.write(f"{'coverage':>8}  {'mean':>12}  {'std':>12}  alpha\n")
    for row in rows:
        text = " ".join(row["text"].split())
        if row["ok"]:
            out.write(f"{row['coverage']:>8.3f}  {row['mean']:>12.6g}  {row['std']:>12.6g}  {text}\n")
        else:
            out.write(f"{'error':>8}  {'':>12}  {'':>12}  {text}\n")
