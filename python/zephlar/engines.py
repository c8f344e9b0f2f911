"""check_batch in the dataframe and cluster engines: pandas, Polars, Dask and Spark.

Each function is a few lines over ``zephlar.check_batch``: the engine hands a column of alphas over
as Arrow (or a Python sequence), the batch checks it on native threads, and the result columns
(``zephlar.batch.COLUMNS``) come back as the engine's own columns. Each needs its extra:
``zephlar[arrow]`` for pandas, ``[polars]``, ``[dask]``, ``[spark]``; nothing is imported before a
function is called.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import TYPE_CHECKING

from .batch import check_batch

if TYPE_CHECKING:
    import dask.dataframe
    import pandas
    import polars
    import pyarrow
    import pyspark.sql

__all__ = ["SPARK_SCHEMA", "check_dask", "check_pandas", "check_polars", "check_spark"]

# The result columns in Spark's schema language.
SPARK_SCHEMA = (
    "ok boolean, error string, line int, column int, stage string, operators array<string>, "
    "matrix_fields array<string>, vector_fields array<string>, group_fields array<string>, "
    "lint array<struct<code: string, severity: string, line: int, column: int, end_line: int, "
    "end_column: int, message: string>>, fingerprint string"
)


def check_pandas(texts: pandas.Series) -> pandas.DataFrame:
    """The result columns for a Series of alphas, with its index, as Arrow-backed dtypes."""
    import pandas as pd

    frame = check_batch(texts).to_pandas(types_mapper=pd.ArrowDtype)
    frame.index = texts.index
    return frame


def check_polars(texts: polars.Series) -> polars.Series:
    """The result columns for a Series of alphas, as one struct Series: for ``map_batches``.

    ``frame.with_columns(pl.col("alpha").map_batches(check_polars).alias("check")).unnest("check")``
    """
    import polars as pl

    result = pl.from_arrow(check_batch(texts))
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
        result = check_batch(batch.column(column), threads=1)  # Spark runs a task per core
        checked = [result.column(name).combine_chunks() for name in result.column_names]
        yield pa.RecordBatch.from_arrays(
            [*batch.columns, *checked], names=[*batch.schema.names, *result.column_names]
        )


def check_spark(frame: pyspark.sql.DataFrame, column: str) -> pyspark.sql.DataFrame:
    """The frame with the result columns added after its own, the alphas taken from ``column``:
    checked by ``mapInArrow`` in Spark's Python workers, one Arrow batch at a time."""
    from functools import partial

    from pyspark.sql.types import StructType

    schema = StructType(frame.schema.fields + StructType.fromDDL(SPARK_SCHEMA).fields)
    return frame.mapInArrow(partial(_check_arrow_batches, column), schema)
