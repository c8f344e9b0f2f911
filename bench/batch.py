"""Benchmarks of zephlar.check_batch: the corpus (bench/corpus) repeated to N alphas, checked by a
Python loop of parse and by check_batch on 1 and 2 threads; and end to end through Dask and Spark.

    python bench/batch.py                 # batch against the parse loop, 10^6 alphas
    python bench/batch.py --engines       # also Dask (LocalCluster, 2 worker processes) and Spark (local[2])

Each figure is the median of --repeat runs, in wall time and, for the single-threaded runs, in CPU
time of the process; runs of the compared forms alternate, so that a change of load on a shared
machine falls on all of them alike. The load average is printed with the figures.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path

import pyarrow as pa

import zephlar
from zephlar.core import parse

CORPUS = Path(__file__).parent / "corpus"


def corpus(count: int) -> list[str]:
    texts = []
    for path in sorted(CORPUS.glob("*.txt")):
        for line in path.read_text(encoding="utf-8").splitlines():
            if line.strip() and not line.lstrip().startswith("#"):
                texts.append(line)
    return [texts[i % len(texts)] for i in range(count)]


def parse_loop(texts: list[str]) -> None:
    for text in texts:
        try:
            parse(text)
        except ValueError:
            pass


def parse_loop_inspected(texts: list[str]) -> None:
    """The same work as a batch row: the alpha's fields and operators read too."""
    for text in texts:
        try:
            alpha = parse(text)
        except ValueError:
            continue
        alpha.fields
        alpha.operators


def timed(work: Callable[[], object]) -> tuple[float, float]:
    wall, cpu = time.perf_counter(), time.process_time()
    work()
    return time.perf_counter() - wall, time.process_time() - cpu


def compare(forms: dict[str, Callable[[], object]], count: int, repeat: int) -> None:
    runs: dict[str, list[tuple[float, float]]] = {name: [] for name in forms}
    for _ in range(repeat):
        for name, work in forms.items():
            runs[name].append(timed(work))
    print(f"{'form':38} {'wall ns/alpha':>14} {'cpu ns/alpha':>13}")
    for name, times in runs.items():
        wall = statistics.median(t[0] for t in times) / count * 1e9
        cpu = statistics.median(t[1] for t in times) / count * 1e9
        print(f"{name:38} {wall:14.0f} {cpu:13.0f}")
    one = statistics.median(t[0] for t in runs["check_batch, list, 1 thread"])
    two = statistics.median(t[0] for t in runs["check_batch, list, 2 threads"])
    print(f"2 threads / 1 thread (wall): {one / two:.2f}x")


def dask_end_to_end(texts: list[str]) -> float:
    import dask.dataframe as dd
    import pandas as pd
    from dask.distributed import Client, LocalCluster

    from zephlar.engines import check_dask

    frame = pd.DataFrame({"alpha": pd.Series(texts, dtype="string[pyarrow]")})
    with LocalCluster(
        n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address=None
    ) as cluster, Client(cluster):
        started = time.perf_counter()
        distributed = dd.from_pandas(frame, npartitions=8)
        accepted = int(check_dask(distributed["alpha"])["ok"].sum().compute())
        seconds = time.perf_counter() - started
    print(f"dask: {len(texts)} alphas, {accepted} accepted")
    return seconds


def spark_end_to_end(texts: list[str]) -> float:
    import pandas as pd
    from pyspark.sql import SparkSession

    from zephlar.engines import check_spark

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    spark = (
        SparkSession.builder.master("local[2]")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.execution.arrow.pyspark.enabled", "true")
        .config("spark.driver.memory", "2g")
        .getOrCreate()
    )
    try:
        frame = spark.createDataFrame(pd.DataFrame({"alpha": texts})).repartition(8).cache()
        frame.count()  # the data in Spark before timing
        started = time.perf_counter()
        accepted = check_spark(frame, "alpha").where("ok").count()
        seconds = time.perf_counter() - started
    finally:
        spark.stop()
    print(f"spark: {len(texts)} alphas, {accepted} accepted")
    return seconds


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=10**6)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--engines", action="store_true", help="also Dask and Spark end to end")
    options = parser.parse_args()
    texts = corpus(options.count)
    column = pa.array(texts, pa.string())
    print(f"{options.count} alphas, {sum(map(len, texts)) / options.count:.0f} bytes on average; "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    compare(
        {
            "parse loop": lambda: parse_loop(texts),
            "parse loop, fields and operators read": lambda: parse_loop_inspected(texts),
            "check_batch, list, 1 thread": lambda: zephlar.check_batch(texts, threads=1),
            "check_batch, list, 2 threads": lambda: zephlar.check_batch(texts, threads=2),
            "check_batch, Arrow array, 1 thread": lambda: zephlar.check_batch(column, threads=1),
            "check_batch, Arrow array, 2 threads": lambda: zephlar.check_batch(column, threads=2),
        },
        options.count,
        options.repeat,
    )
    if options.engines:
        batch_two = min(timed(lambda: zephlar.check_batch(column, threads=2))[0] for _ in range(2))
        for name, run in (("dask", dask_end_to_end), ("spark", spark_end_to_end)):
            seconds = run(texts)
            print(
                f"{name}: {seconds:.2f} s, {options.count / seconds:,.0f} alphas/s; "
                f"engine overhead {(seconds - batch_two) / options.count * 1e9:.0f} ns/alpha "
                f"over check_batch on 2 threads ({batch_two:.2f} s)"
            )
        print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
