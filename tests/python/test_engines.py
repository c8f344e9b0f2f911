"""pandas, Polars and Dask over check_batch, for real: each gives parse's rows, in order, in its own
columns; the README's snippets run as written. (Spark: test_engines_spark.py.)"""

from __future__ import annotations

import dask.dataframe as dd
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest
from dask.distributed import Client, LocalCluster
from readme import run_snippet
from test_batch import COLUMNS, TEXTS, corpus, expected_row

from zephlar.engines import check_dask, check_pandas, check_polars

ALPHAS = [*TEXTS, None, *TEXTS[:2]]


def frame_rows(frame: pd.DataFrame | pl.DataFrame) -> list[dict[str, object]]:
    """The result columns of each row, nulls as None and lists as lists."""
    if isinstance(frame, pl.DataFrame):
        return frame.select(COLUMNS).to_dicts()
    return pa.Table.from_pandas(frame[list(COLUMNS)], preserve_index=False).to_pylist()


def test_pandas_gives_the_rows_of_parse_with_the_series_index():
    texts = pd.Series(ALPHAS, index=range(100, 100 + len(ALPHAS)), name="alpha")
    result = check_pandas(texts)
    assert list(result.index) == list(texts.index)
    assert frame_rows(result) == [expected_row(text) for text in ALPHAS]
    assert str(result["line"].dtype) == "int32[pyarrow]"


def test_polars_map_batches_gives_the_rows_of_parse():
    frame = pl.DataFrame({"alpha": ALPHAS, "id": range(len(ALPHAS))})
    checked = frame.with_columns(pl.col("alpha").map_batches(check_polars).alias("check")).unnest("check")
    assert checked.columns == ["alpha", "id", *COLUMNS]
    assert frame_rows(checked) == [expected_row(text) for text in ALPHAS]
    lazy = frame.lazy().select(pl.col("alpha").map_batches(check_polars)).unnest("alpha").collect()
    assert frame_rows(lazy) == [expected_row(text) for text in ALPHAS]


def test_readme_pandas_and_polars():
    pandas_frame = run_snippet("check_pandas")["frame"]
    polars_frame = run_snippet("check_polars")["frame"]
    texts = ["rank(close)", "ts_mean(close)", None]
    assert frame_rows(pandas_frame) == frame_rows(polars_frame) == [expected_row(t) for t in texts]


@pytest.fixture(scope="module")
def dask_client():
    with LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None
    ) as cluster, Client(cluster) as client:
        yield client


def test_dask_checks_each_partition_on_the_worker_processes(dask_client):
    texts = corpus() * 20 + [None]
    frame = dd.from_pandas(pd.DataFrame({"alpha": texts}), npartitions=6)
    checked = frame.join(check_dask(frame["alpha"]))
    assert list(checked.columns) == ["alpha", *COLUMNS]
    assert frame_rows(checked.compute()) == [expected_row(text) for text in texts]
    # The partitions ran in the workers, in processes of their own.
    workers = dask_client.run(lambda: __import__("os").getpid())
    assert len(set(workers.values())) == 2 and __import__("os").getpid() not in workers.values()


def test_readme_dask():
    frame = run_snippet("check_dask")["frame"]
    texts = ["rank(close)", "ts_mean(close)", None] * 100
    assert frame_rows(frame) == [expected_row(text) for text in texts]


# ---- Evaluation on the workers ---------------------------------------------------------------------


def long_parquet(tmp_path, panel) -> str:
    """The panel's matrix fields as one long-format Parquet file: date, instrument, one column each."""
    import numpy as np

    days, count = panel.shape
    columns = {"date": np.repeat(panel.dates, count), "instrument": np.tile(np.asarray(panel.instruments), days)}
    for name, values in panel.matrices.items():
        columns[name] = values.reshape(-1)
    path = tmp_path / "panel.parquet"
    pd.DataFrame(columns).to_parquet(path)
    return str(path)


EVALUATED = ["rank(ts_mean(close, 5))", "ts_corr(close, volume, 10)", "rank(nosuchfield)", "ts_mean(close", None]


def expected_summaries(panel) -> list[dict[str, object]]:
    from zephlar.engines import evaluate_pandas

    return evaluate_pandas(pd.Series(EVALUATED), panel).to_dict("records")


def same_summaries(got: list[dict[str, object]], want: list[dict[str, object]]) -> bool:
    import math

    def key(row: dict[str, object]) -> tuple[object, ...]:
        return tuple("missing" if v is None or (isinstance(v, float) and math.isnan(v)) else v for v in
                     (row["ok"], row["error"], row["coverage"], row["mean"], row["std"]))

    return [key(r) for r in got] == [key(r) for r in want]


def test_dask_evaluates_each_partition_on_the_workers_from_parquet(dask_client, tmp_path):
    import zephlar
    from zephlar.engines import evaluate_dask

    panel = zephlar.Panel.synthetic(60, 8, seed=2)
    data = long_parquet(tmp_path, panel)
    local = zephlar.Panel.from_parquet(data)
    frame = dd.from_pandas(pd.DataFrame({"alpha": EVALUATED * 3}), npartitions=3)
    rows = evaluate_dask(frame["alpha"], data).compute().to_dict("records")
    assert same_summaries(rows, expected_summaries(local) * 3)
    assert rows[0]["ok"] and not rows[2]["ok"] and "nosuchfield" in rows[2]["error"]
    assert 0 < rows[0]["coverage"] <= 1
