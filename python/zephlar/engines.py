"""check_batch and evaluate_batch in the dataframe and cluster engines: pandas, Polars, Dask and Spark.

Each function is a few lines over ``zephlar.check_batch``: the engine hands a column of alphas over
as Arrow (or a Python sequence), the batch checks it on native threads, and the result columns
(``zephlar.batch.COLUMNS``) come back as the engine's own columns. Each needs its extra:
``zephlar[arrow]`` for pandas, ``[polars]``, ``[dask]``, ``[spark]``; nothing is imported before a
function is called.

``evaluate_dask`` and ``evaluate_spark`` evaluate a column of alphas where its partitions live, on
a panel each worker process reads once from Parquet (``Panel.from_parquet``) and keeps, and give
per-alpha summaries (``EVALUATION_COLUMNS``): whether it evaluated, its error, the share of finite
cells, and the mean and sample standard deviation of its finite values.
"""

from __future__ import annotations

from collections.abc import Iterator
from functools import partial
from typing import TYPE_CHECKING, Any, cast

from .batch import COLUMN_TYPES, check_batch

if TYPE_CHECKING:
    import dask.dataframe
    import pandas
    import polars
    import pyarrow
    import pyspark.sql

__all__ = ["EVALUATION_COLUMNS", "SPARK_SCHEMA", "check_dask", "check_pandas", "check_polars", "check_spark",
           "evaluate_dask", "evaluate_pandas", "evaluate_spark"]

def _checked(texts: Any, threads: int | None = None) -> pyarrow.Table:
    """check_batch's Arrow table: every engine here has pyarrow, so the result is never the dict
    check_batch gives without it."""
    result = check_batch(texts, threads=threads)
    if isinstance(result, dict):
        raise ImportError("the engines need pyarrow: pip install 'zephlar[arrow]'")
    return result


# The result columns in Spark's schema language.
SPARK_SCHEMA = ", ".join(f"{name} {type_}" for name, type_ in COLUMN_TYPES.items())


def check_pandas(texts: pandas.Series) -> pandas.DataFrame:
    """The result columns for a Series of alphas, with its index, as Arrow-backed dtypes."""
    import pandas as pd

    frame = _checked(texts).to_pandas(types_mapper=pd.ArrowDtype)
    frame.index = texts.index
    return frame


def check_polars(texts: polars.Series) -> polars.Series:
    """The result columns for a Series of alphas, as one struct Series: for ``map_batches``.

    ``frame.with_columns(pl.col("alpha").map_batches(check_polars).alias("check")).unnest("check")``
    """
    import polars as pl

    result = pl.from_arrow(_checked(texts))
    assert isinstance(result, pl.DataFrame)
    return result.to_struct(texts.name)


def check_dask(texts: dask.dataframe.Series) -> dask.dataframe.DataFrame:
    """The result columns for a Dask Series of alphas: ``check_pandas`` on each partition, where
    the partition lives (one worker process each)."""
    import pandas as pd

    meta = check_pandas(pd.Series([], dtype="string[pyarrow]", name=texts.name))
    return texts.map_partitions(check_pandas, meta=meta)


def _check_arrow_batches(column: str, batches: Iterator[pyarrow.RecordBatch]) -> Iterator[pyarrow.RecordBatch]:
    import pyarrow as pa

    for batch in batches:
        result = _checked(batch.column(column), threads=1)  # Spark runs a task per core
        checked = [result.column(name).combine_chunks() for name in result.column_names]
        yield pa.RecordBatch.from_arrays(
            [*batch.columns, *checked], names=[*batch.schema.names, *result.column_names]
        )


def check_spark(frame: pyspark.sql.DataFrame, column: str) -> pyspark.sql.DataFrame:
    """The frame with the result columns added after its own, the alphas taken from ``column``:
    checked by ``mapInArrow`` in Spark's Python workers, one Arrow batch at a time."""
    from pyspark.sql.types import StructType

    schema = StructType(frame.schema.fields + cast(StructType, StructType.fromDDL(SPARK_SCHEMA)).fields)
    return frame.mapInArrow(partial(_check_arrow_batches, column), schema)


# ---- Evaluation ----------------------------------------------------------------------------------

# The summary of each evaluated alpha, in Spark's schema language.
EVALUATION_SCHEMA = "ok boolean, error string, coverage double, mean double, std double"
EVALUATION_COLUMNS = ("ok", "error", "coverage", "mean", "std")

# Panels this process has read, by what was asked of Parquet: each worker reads its panel once.
_panels: dict[tuple[Any, ...], Any] = {}


def _worker_panel(data: str, options: tuple[tuple[str, Any], ...]) -> Any:
    from .panel import Panel

    key = (data, options)
    if key not in _panels:
        _panels[key] = Panel.from_parquet(data, **dict(options))
    return _panels[key]


def _summaries(texts: list[Any], panel: Any) -> dict[str, list[Any]]:
    from .evaluation import evaluate_batch, summary_of

    columns: dict[str, list[Any]] = {name: [] for name in EVALUATION_COLUMNS}
    for row in evaluate_batch(texts, panel, threads=1):
        summary = summary_of(row.values) if row.ok and row.values is not None else {}
        columns["ok"].append(row.ok)
        columns["error"].append(row.error)
        for name in ("coverage", "mean", "std"):
            columns[name].append(summary.get(name))
    return columns


def evaluate_pandas(texts: pandas.Series, panel: Any) -> pandas.DataFrame:
    """The evaluation summaries of a Series of alphas on ``panel``, with the Series' index."""
    import pandas as pd

    frame = pd.DataFrame(_summaries(texts.tolist(), panel), index=texts.index)
    return frame.astype({"ok": bool, "error": object, "coverage": float, "mean": float, "std": float})


def _evaluate_partition(texts: pandas.Series, data: str, options: tuple[tuple[str, Any], ...]) -> pandas.DataFrame:
    return evaluate_pandas(texts, _worker_panel(data, options))


def _parquet_options(date: str, instrument: str, fields: list[str] | None) -> tuple[tuple[str, Any], ...]:
    return (("date", date), ("instrument", instrument), ("fields", tuple(fields) if fields else None))


def evaluate_dask(texts: dask.dataframe.Series, data: str, *, date: str = "date", instrument: str = "instrument",
                  fields: list[str] | None = None) -> dask.dataframe.DataFrame:
    """The evaluation summaries of a Dask Series of alphas: each partition is evaluated where it
    lives, on the panel of the long-format Parquet ``data``, read once per worker process."""
    import pandas as pd

    meta = pd.DataFrame({"ok": pd.Series([], dtype=bool), "error": pd.Series([], dtype=object),
                         "coverage": pd.Series([], dtype=float), "mean": pd.Series([], dtype=float),
                         "std": pd.Series([], dtype=float)})
    options = _parquet_options(date, instrument, fields)
    return texts.map_partitions(_evaluate_partition, data, options, meta=meta)


def _evaluate_arrow_batches(column: str, data: str, options: tuple[tuple[str, Any], ...],
                            batches: Iterator[pyarrow.RecordBatch]) -> Iterator[pyarrow.RecordBatch]:
    import pyarrow as pa

    panel = _worker_panel(data, options)
    for batch in batches:
        columns = _summaries(batch.column(column).to_pylist(), panel)
        yield pa.RecordBatch.from_arrays(
            [*batch.columns, *(pa.array(columns[name]) for name in EVALUATION_COLUMNS)],
            names=[*batch.schema.names, *EVALUATION_COLUMNS])


def evaluate_spark(frame: pyspark.sql.DataFrame, column: str, data: str, *, date: str = "date",
                   instrument: str = "instrument", fields: list[str] | None = None) -> pyspark.sql.DataFrame:
    """The frame with the evaluation summaries added after its own columns, the alphas taken from
    ``column``: evaluated by ``mapInArrow`` in Spark's Python workers on the panel of the
    long-format Parquet ``data``, read once per worker process."""
    from pyspark.sql.types import StructType

    schema = StructType(frame.schema.fields + cast(StructType, StructType.fromDDL(EVALUATION_SCHEMA)).fields)
    options = _parquet_options(date, instrument, fields)
    return frame.mapInArrow(partial(_evaluate_arrow_batches, column, data, options), schema)
