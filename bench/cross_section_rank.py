"""Cross-sectional rank against bottleneck's nanrankdata, on one thread, in one run.

    cmake -S . -B build-bench -DZEPHLAR_BENCH=ON -DZEPHLAR_PYTHON=OFF -DCMAKE_BUILD_TYPE=Release
    cmake --build build-bench -j2 --target zephlar_bench
    pip install .[bench]  &&  python bench/cross_section_rank.py [--rounds N] [--bench build-bench/zephlar_bench]

Both rank each row of a 2,500 dates x 3,000 instruments panel: normal values, 10% NaN, every tenth
instrument rounded to one decimal (ties). The C++ side is the benchmark `xs/rank/threads:1` of
bench/cross_section_bench.cpp, which builds a panel of that makeup itself; bottleneck ranks the same
shape here. Rounds alternate between the two, so both meet the same load; the figures are the
medians over the rounds of the time per panel, wall clock and CPU time of the process (the CPU time
is the steadier figure on a shared machine).
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import time
from pathlib import Path

import bottleneck
import numpy as np

DATES, INSTRUMENTS = 2500, 3000


def panel() -> np.ndarray:
    rng = np.random.default_rng(1)
    x = rng.standard_normal((DATES, INSTRUMENTS))
    x[:, ::10] = np.round(x[:, ::10], 1)
    x[rng.random(x.shape) < 0.1] = np.nan
    return x


def time_bottleneck(x: np.ndarray) -> tuple[float, float]:
    wall, cpu = time.perf_counter(), time.process_time()
    bottleneck.nanrankdata(x, axis=1)
    return time.perf_counter() - wall, time.process_time() - cpu


def time_native(binary: Path) -> tuple[float, float]:
    out = subprocess.run(
        [str(binary), "--benchmark_filter=^xs/rank/threads:1/", "--benchmark_format=json",
         "--benchmark_min_time=0.5"],
        check=True, capture_output=True, text=True,
    ).stdout
    row = json.loads(out)["benchmarks"][0]
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[row["time_unit"]]
    return row["real_time"] * scale, row["cpu_time"] * scale


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--bench", type=Path, default=Path("build-bench/zephlar_bench"))
    args = parser.parse_args()

    x = panel()
    native, reference = [], []
    for _ in range(args.rounds):
        reference.append(time_bottleneck(x))
        native.append(time_native(args.bench))

    def median(rows: list[tuple[float, float]], k: int) -> float:
        return statistics.median(r[k] for r in rows)

    print(f"{'':26}{'wall ms':>10}{'cpu ms':>10}")
    for name, rows in (("bottleneck.nanrankdata", reference), ("zephlar rank", native)):
        print(f"{name:26}{median(rows, 0) * 1e3:10.1f}{median(rows, 1) * 1e3:10.1f}")
    print(f"{'speed-up':26}{median(reference, 0) / median(native, 0):9.1f}x"
          f"{median(reference, 1) / median(native, 1):9.1f}x")


if __name__ == "__main__":
    main()
