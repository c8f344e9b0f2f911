"""The results store: writing a batch, and building the correlation gate's pool.

    python bench/store.py [--series 10000] [--dates 2500]

Fills a new store in a temporary folder with SERIES results of DATES days each (one panel and one
settings key, so one date vector, the gate's usual case; then the same again with every other
series on a date vector shifted by one day, so the pool must align two date sets), and reports
best-of-5 times for pool(), and the time and file size of the writes.
"""

from __future__ import annotations

import argparse
import tempfile
import time
from pathlib import Path

import numpy as np

from zephlar import Store, StoredResult
from zephlar.store import STATISTICS


def results(count: int, days: int, offset: int = 0, shift_every_other: bool = False) -> list[StoredResult]:
    rng = np.random.default_rng(offset)
    base = np.arange(17_000, 17_000 + days, dtype=np.int64)
    stats = {name: 0.5 for name in STATISTICS} | {"days": days}
    yearly = [dict(stats, year=year) for year in range(2016, 2016 + days // 252)]
    out = []
    for i in range(count):
        dates = base + 1 if shift_every_other and i % 2 else base
        out.append(
            StoredResult(
                fingerprint=f"{offset + i:032x}",
                settings_key="delay=1",
                panel_fingerprint="bench",
                canonical_text=f"rank(ts_mean(close, {i}))",
                first_text=f"rank(ts_mean(close, {i}))",
                stats=stats,
                yearly=yearly,
                dates=dates,
                pnl=rng.normal(0.0, 1e4, days),
            )
        )
    return out


def best_of(runs: int, work) -> float:  # type: ignore[no-untyped-def]
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--series", type=int, default=10_000)
    parser.add_argument("--dates", type=int, default=2_500)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        for label, shifted in (("one date set", False), ("two date sets", True)):
            path = Path(folder) / f"{label}.db"
            batch = results(args.series, args.dates, shift_every_other=shifted)
            with Store(path) as store:
                start = time.perf_counter()
                for lo in range(0, len(batch), 500):
                    store.put_many(batch[lo : lo + 500])
                written = time.perf_counter() - start
                pool_time = best_of(5, lambda: store.pool(panel_fingerprint="bench", settings_key="delay=1"))
                dates, pnl, fingerprints = store.pool(panel_fingerprint="bench", settings_key="delay=1")
            size = path.stat().st_size / 2**20
            print(
                f"{label}: {args.series} series x {args.dates} dates: put_many {written:.2f} s "
                f"({args.series / written:,.0f} results/s, {size:.0f} MiB); "
                f"pool {pool_time * 1e3:.0f} ms -> {pnl.shape[0]} x {pnl.shape[1]}"
            )


if __name__ == "__main__":
    main()
