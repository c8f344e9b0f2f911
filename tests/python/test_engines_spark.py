"""Spark over check_batch, for real: PySpark in local[2] mode, mapInArrow in its Python workers, one
session for the module."""

from __future__ import annotations

import os
import sys

import pytest
from readme import run_snippet
from test_batch import COLUMNS, TEXTS, corpus, expected_row

from zephlar.engines import check_spark

pyspark_sql = pytest.importorskip("pyspark.sql")


@pytest.fixture(scope="module")
def spark():
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    session = (
        pyspark_sql.SparkSession.builder.master("local[2]")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.shuffle.partitions", "2")
        .getOrCreate()
    )
    yield session
    session.stop()


def spark_rows(frame) -> list[dict[str, object]]:
    return [row.asDict(recursive=True) for row in frame.collect()]


def test_spark_adds_the_result_columns_to_each_row(spark):
    texts = [*TEXTS, None] + corpus() * 5
    frame = spark.createDataFrame([(i, text) for i, text in enumerate(texts)], "id long, alpha string")
    checked = check_spark(frame.repartition(3), "alpha")
    assert checked.columns == ["id", "alpha", *COLUMNS]
    rows = sorted(spark_rows(checked), key=lambda row: row["id"])
    assert [row["alpha"] for row in rows] == texts
    assert [{name: row[name] for name in COLUMNS} for row in rows] == [expected_row(t) for t in texts]


def test_readme_spark(spark):
    frame = run_snippet("check_spark")["frame"]
    rows = spark_rows(frame)
    texts = ["rank(close)", "ts_mean(close)", None]
    assert [row["alpha"] for row in rows] == texts
    assert [{name: row[name] for name in COLUMNS} for row in rows] == [expected_row(t) for t in texts]


def test_spark_evaluates_on_the_workers_from_parquet(spark, tmp_path):
    import zephlar
    from test_engines import EVALUATED, expected_summaries, long_parquet, same_summaries
    from zephlar.engines import EVALUATION_COLUMNS, evaluate_spark

    panel = zephlar.Panel.synthetic(60, 8, seed=2)
    data = long_parquet(tmp_path, panel)
    frame = spark.createDataFrame([(i, text) for i, text in enumerate(EVALUATED)], "id long, alpha string")
    evaluated = evaluate_spark(frame.repartition(2), "alpha", data)
    assert evaluated.columns == ["id", "alpha", *EVALUATION_COLUMNS]
    rows = sorted(spark_rows(evaluated), key=lambda row: row["id"])
    assert same_summaries(rows, expected_summaries(zephlar.Panel.from_parquet(data)))
