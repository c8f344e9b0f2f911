"""Benchmarks of zephlar.evaluate and evaluate_batch on Panel.synthetic(2500, 3000), one thread
unless said, side by side with numpy, bottleneck, pandas and Polars in the same run:

    python bench/evaluate.py                  # every section
    python bench/evaluate.py --only ts rank   # some of: ts, rank, alphas, batch

* ts: ts_mean, ts_sum, ts_delta and ts_std_dev of close at d = 20 and 250 against a numpy copy of
  close (the floor of any operator that writes a new panel), with pandas rolling(d).mean() and
  Polars rolling_mean for context.
* rank: ts_rank(close, 20) against bottleneck move_rank, pandas rolling rank and Polars
  rolling_rank; rank(close) against bottleneck nanrankdata(axis=1), pandas rank(axis=1) and Polars
  rank over the date of a long frame.
* alphas: the translated 101 formulaic alphas that parse and read only the synthetic panel's
  fields, each by zephlar.evaluate and by a plain pandas evaluation (bench/pandas_alphas.py), with
  the two results' agreement.
* batch: a family of related alphas sharing subtrees, through evaluate_batch against evaluating
  each alone; and the batch on 2 threads against 1.

Each figure is the median of --repeat runs (--repeat-slow for the alphas and the batch), in wall
time and in CPU time of the process (all its threads); runs of the compared forms alternate, so
that a change of load on a shared machine falls on all of them alike. The load average is printed
with the figures. Polars runs on one thread (POLARS_MAX_THREADS=1, set before it is imported).
"""

from __future__ import annotations

import argparse
import itertools
import json
import math
import os
import statistics
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

os.environ.setdefault("POLARS_MAX_THREADS", "1")

import numpy as np

import zephlar
from zephlar.core import parse

sys.path.insert(0, str(Path(__file__).parent))
import pandas_alphas  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
SECTIONS = ("ts", "rank", "alphas", "batch")
RECORD: dict[str, Any] = {}  # every section's figures, for --json


def default_corpus() -> Path:
    """The shared corpus beside the repository (or beside the folder of worktrees)."""
    for folder in REPO.parents:
        candidate = folder / "shared" / "corpus" / "alpha101-translated.jsonl"
        if candidate.exists():
            return candidate
    return REPO.parent / "shared" / "corpus" / "alpha101-translated.jsonl"


# ---- Timing -------------------------------------------------------------------------------------


@dataclass
class Figure:
    wall: float  # seconds, median of the runs
    cpu: float
    runs: int


def timed(work: Callable[[], object]) -> tuple[float, float, object]:
    wall, cpu = time.perf_counter(), time.process_time()
    result = work()
    return time.perf_counter() - wall, time.process_time() - cpu, result


def compare(forms: dict[str, Callable[[], object]], repeat: int) -> dict[str, Figure]:
    runs: dict[str, list[tuple[float, float]]] = {name: [] for name in forms}
    for _ in range(repeat):
        for name, work in forms.items():
            wall, cpu, result = timed(work)
            del result
            runs[name].append((wall, cpu))
    return {name: Figure(statistics.median(t[0] for t in times), statistics.median(t[1] for t in times), len(times))
            for name, times in runs.items()}


def load() -> str:
    return f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors"


def table(figures: dict[str, Figure], base: str | None = None) -> None:
    print(f"  {'form':52} {'wall ms':>9} {'cpu ms':>9}" + (f" {'vs ' + base[:18]:>22}" if base else ""))
    for name, figure in figures.items():
        line = f"  {name:52} {figure.wall * 1e3:9.1f} {figure.cpu * 1e3:9.1f}"
        if base:
            line += f" {figure.wall / figures[base].wall:21.2f}x"
        print(line)


@dataclass
class Target:
    """A ratio of two figures against its target, in wall time and in CPU time of the process. On a
    loaded machine the wall time of a one-thread form waits for a processor; its CPU time does not."""

    what: str
    top: Figure
    bottom: Figure
    bound: float | None  # None: a figure for context, with no target
    at_most: bool = False  # the ratio must be at most the bound (else at least)
    wall_only: bool = False  # a comparison of thread counts: CPU time does not apply

    def ratio(self, kind: str) -> float:
        return getattr(self.top, kind) / getattr(self.bottom, kind)

    def holds(self, kind: str) -> bool:
        assert self.bound is not None
        return self.ratio(kind) <= self.bound if self.at_most else self.ratio(kind) >= self.bound

    def line(self) -> str:
        wall = self.ratio("wall")
        figures = f"{wall:7.2f}x" + ("" if self.wall_only else f", cpu {self.ratio('cpu'):6.2f}x")
        if self.bound is None:
            return f"  {self.what:56} {figures}"
        kinds = ["wall"] if self.wall_only else ["wall", "cpu"]
        met = [kind for kind in kinds if self.holds(kind)]
        if len(met) == len(kinds):
            verdict = "met"
        else:
            kind = next(k for k in kinds if k not in met)
            off = self.ratio(kind) / self.bound if self.at_most else self.bound / self.ratio(kind)
            verdict = f"MISSED ({kind} {off:.2f}x off)" + (f"; met in {met[0]} time" if met else "")
        sign = "<=" if self.at_most else ">="
        return f"  {self.what:56} {figures} (target {sign} {self.bound:g}x): {verdict}"


def write_targets(targets: list[Target]) -> None:
    for target in targets:
        print(target.line())


# ---- Section: time-series windows ---------------------------------------------------------------


def section_ts(panel: Any, repeat: int) -> list[Target]:
    import pandas as pd
    import polars as pl

    close = panel.matrices["close"]
    frame = pd.DataFrame(close)
    wide = pl.from_numpy(close)
    forms: dict[str, Callable[[], object]] = {"numpy close.copy()": close.copy}
    operators = ("ts_mean", "ts_sum", "ts_delta", "ts_std_dev")
    for d in (20, 250):
        for op in operators:
            text = f"{op}(close, {d})"
            forms[f"zephlar {text}"] = lambda text=text: zephlar.evaluate(text, panel, threads=1)
        forms[f"pandas rolling({d}).mean()"] = lambda d=d: frame.rolling(d).mean()
        forms[f"polars rolling_mean({d})"] = lambda d=d: wide.select(pl.all().rolling_mean(d))
    print(f"ts: close, {close.shape[0]} x {close.shape[1]}, {np.isnan(close).mean():.1%} NaN; {load()}", flush=True)
    figures = compare(forms, repeat)
    table(figures, "numpy close.copy()")
    copy = figures["numpy close.copy()"]
    targets = []
    for d in (20, 250):
        for op in operators:
            bound = 3 if op == "ts_std_dev" else 2
            targets.append(Target(f"{op}(close, {d}) / copy", figures[f"zephlar {op}(close, {d})"], copy, bound, True))
    for op in operators:
        targets.append(Target(f"{op}: d = 250 / d = 20", figures[f"zephlar {op}(close, 250)"],
                              figures[f"zephlar {op}(close, 20)"], 1.5, True))
    for d in (20, 250):
        for other in ("pandas rolling({d}).mean()", "polars rolling_mean({d})"):
            name = other.format(d=d)
            targets.append(Target(f"{name} / zephlar ts_mean", figures[name], figures[f"zephlar ts_mean(close, {d})"],
                                  None))
    RECORD["ts"] = figures
    return targets


# ---- Section: ranks -----------------------------------------------------------------------------


def section_rank(panel: Any, repeat: int) -> list[Target]:
    import bottleneck as bn
    import pandas as pd
    import polars as pl

    close = panel.matrices["close"]
    frame = pd.DataFrame(close)
    wide = pl.from_numpy(close)
    days, count = close.shape
    long = pl.DataFrame({"date": np.repeat(np.arange(days, dtype=np.int32), count), "x": close.reshape(-1)})
    forms: dict[str, Callable[[], object]] = {
        "zephlar ts_rank(close, 20)": lambda: zephlar.evaluate("ts_rank(close, 20)", panel, threads=1),
        "bottleneck move_rank(x, 20, axis=0)": lambda: bn.move_rank(close, 20, axis=0),
        "pandas rolling(20).rank()": lambda: frame.rolling(20).rank(),
        "polars rolling_rank(20)": lambda: wide.select(pl.all().rolling_rank(20)),
        "zephlar rank(close)": lambda: zephlar.evaluate("rank(close)", panel, threads=1),
        "bottleneck nanrankdata(x, axis=1)": lambda: bn.nanrankdata(close, axis=1),
        "pandas rank(axis=1)": lambda: frame.rank(axis=1),
        "polars rank().over(date), long frame": lambda: long.select(pl.col("x").rank().over("date")),
    }
    print(f"rank: close, {days} x {count}; {load()}", flush=True)
    figures = compare(forms, repeat)
    table(figures)
    ts = figures["zephlar ts_rank(close, 20)"]
    xs = figures["zephlar rank(close)"]
    RECORD["rank"] = figures
    targets = [
        Target("ts_rank: bottleneck move_rank / zephlar", figures["bottleneck move_rank(x, 20, axis=0)"], ts, 10),
        Target("ts_rank: pandas rolling rank / zephlar", figures["pandas rolling(20).rank()"], ts, None),
        Target("ts_rank: polars rolling_rank / zephlar", figures["polars rolling_rank(20)"], ts, None),
        Target("rank: bottleneck nanrankdata / zephlar", figures["bottleneck nanrankdata(x, axis=1)"], xs, 5),
        Target("rank: pandas rank(axis=1) / zephlar", figures["pandas rank(axis=1)"], xs, None),
        Target("rank: polars rank over date / zephlar", figures["polars rank().over(date), long frame"], xs, None),
    ]
    return targets


# ---- Section: the 101 formulaic alphas ----------------------------------------------------------


def alpha101(path: Path, panel: Any) -> tuple[list[tuple[int, str]], list[str]]:
    """The alphas that parse and read only fields of the panel, and why the others are left out."""
    fields = set(panel.fields)
    kept, left_out = [], []
    for line in path.read_text(encoding="utf-8").splitlines():
        if not line.strip():
            continue
        row = json.loads(line)
        try:
            alpha = parse(row["text"])
        except ValueError:
            left_out.append(f"{row['n']}: rejected by parse")
            continue
        missing = sorted(set(itertools.chain.from_iterable(alpha.fields.values())) - fields)
        if missing:
            left_out.append(f"{row['n']}: reads {', '.join(missing)}")
            continue
        unsupported = pandas_alphas.supported(alpha)
        if unsupported:
            left_out.append(f"{row['n']}: no pandas form of {unsupported}")
            continue
        kept.append((row["n"], row["text"]))
    return kept, left_out


def agreement(ours: np.ndarray, theirs: np.ndarray) -> tuple[float, float, float]:
    """The correlation over the cells finite in both, the share of those cells equal to 1e-6
    relative, and the share of all cells where both are or both are not finite."""
    a, b = np.asarray(ours), np.asarray(theirs)
    finite_a, finite_b = np.isfinite(a), np.isfinite(b)
    same_validity = float((finite_a == finite_b).mean())
    both = finite_a & finite_b
    if both.sum() < 2:
        return math.nan, math.nan, same_validity
    x, y = a[both], b[both]
    close = float((np.abs(x - y) <= 1e-6 * np.maximum(np.abs(x), np.abs(y)) + 1e-9).mean())
    if x.std() == 0 or y.std() == 0:
        correlation = 1.0 if close == 1.0 else math.nan
    else:
        correlation = float(np.corrcoef(x, y)[0, 1])
    return correlation, close, same_validity


def median_figure(runs: list[tuple[float, float]]) -> Figure:
    return Figure(statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs), len(runs))


def geometric_mean(values: list[float]) -> float:
    return math.exp(statistics.fmean(math.log(v) for v in values))


def section_alphas(panel: Any, repeat: int, corpus: Path, repeat_pandas: int) -> list[Target]:
    frames = pandas_alphas.Frames(panel)
    kept, left_out = alpha101(corpus, panel)
    print(f"alphas: {len(kept)} of {len(kept) + len(left_out)} from {corpus.name}; left out: "
          f"{'; '.join(left_out[:5])}{' ...' if len(left_out) > 5 else ''} ({len(left_out)}); {load()}",
          flush=True)
    print(f"  {'n':>3} {'zephlar ms':>10} {'cpu':>7} {'pandas ms':>10} {'cpu':>7} {'ratio':>6} {'cpu':>6} "
          f"{'corr':>8} {'equal':>6} {'validity':>8}")
    rows: list[tuple[int, Figure, Figure, float, float, float]] = []
    for n, text in kept:
        alpha = parse(text)
        runs: dict[str, list[tuple[float, float]]] = {"zephlar": [], "pandas": []}
        values: dict[str, Any] = {}
        failed = None
        for run in range(max(repeat, repeat_pandas)):
            try:
                wall, cpu, values["zephlar"] = timed(lambda: zephlar.evaluate(text, panel, threads=1))
            except Exception as error:  # an operator not built yet, say: the row shows why
                failed = f"zephlar: {type(error).__name__}: {str(error).splitlines()[0]}"
                break
            if run < repeat:
                runs["zephlar"].append((wall, cpu))
            if run < repeat_pandas:
                values.pop("pandas", None)
                wall, cpu, values["pandas"] = timed(lambda: pandas_alphas.evaluate(alpha, frames))
                runs["pandas"].append((wall, cpu))
        if failed:
            print(f"  {n:>3} {failed}")
            continue
        ours, theirs = median_figure(runs["zephlar"]), median_figure(runs["pandas"])
        correlation, close, validity = agreement(values["zephlar"], values["pandas"].to_numpy())
        values.clear()
        rows.append((n, ours, theirs, correlation, close, validity))
        print(f"  {n:>3} {ours.wall * 1e3:10.1f} {ours.cpu * 1e3:7.0f} {theirs.wall * 1e3:10.1f} {theirs.cpu * 1e3:7.0f} "
              f"{theirs.wall / ours.wall:5.1f}x {theirs.cpu / ours.cpu:5.1f}x {correlation:8.5f} {close:6.1%} "
              f"{validity:8.1%}", flush=True)
    RECORD["alphas"] = {str(r[0]): {"zephlar": r[1], "pandas": r[2], "correlation": r[3], "equal": r[4],
                                    "validity": r[5]} for r in rows}
    if not rows:
        return []
    ours = Figure(sum(r[1].wall for r in rows), sum(r[1].cpu for r in rows), len(rows))
    theirs = Figure(sum(r[2].wall for r in rows), sum(r[2].cpu for r in rows), len(rows))
    one = Figure(1.0, 1.0, 1)
    geometric = Figure(geometric_mean([r[2].wall / r[1].wall for r in rows]),
                       geometric_mean([r[2].cpu / r[1].cpu for r in rows]), len(rows))
    slowest = min(rows, key=lambda r: r[2].cpu / r[1].cpu)
    fastest = max(rows, key=lambda r: r[2].cpu / r[1].cpu)
    agreeing = sum(1 for r in rows if r[3] > 0.99)
    print(f"  {len(rows)} alphas: zephlar {ours.wall:.2f} s (cpu {ours.cpu:.2f} s), pandas {theirs.wall:.2f} s "
          f"(cpu {theirs.cpu:.2f} s); {sum(1 for r in rows if r[2].cpu / r[1].cpu >= 20)} alphas at 20x or more "
          f"in cpu time")
    print(f"  agreement: correlation > 0.99 on {agreeing} of {len(rows)}; below: "
          + (", ".join(f"{r[0]} ({r[3]:.3f})" for r in rows if not r[3] > 0.99) or "none")
          + f"; all cells equal to 1e-6 on {sum(1 for r in rows if r[4] == 1.0)}")
    print(f"  {load()}")
    return [
        Target("alphas: pandas / zephlar, all alphas' time", theirs, ours, 20),
        Target("alphas: pandas / zephlar, geometric mean per alpha", geometric, one, 20),
        Target(f"alphas: pandas / zephlar, lowest (alpha {slowest[0]}, by cpu)", slowest[2], slowest[1], 20),
        Target(f"alphas: pandas / zephlar, highest (alpha {fastest[0]}, by cpu)", fastest[2], fastest[1], None),
    ]


# ---- Section: a batch of related alphas ---------------------------------------------------------

BASES = (
    "ts_mean(close, 5)",
    "ts_mean(close, 20)",
    "ts_mean(vwap, 60)",
    "rank(volume)",
    "rank(returns)",
    "ts_corr(close, volume, 10)",
    "ts_corr(vwap, adv20, 20)",
    "ts_std_dev(returns, 20)",
    "ts_delta(close, 5)",
    "ts_rank(volume, 10)",
    "rank(ts_delta(vwap, 3))",
    "ts_sum(returns, 10)",
)
TEMPLATES = (
    "rank({a}) - rank({b})",
    "ts_rank({a}, 10) * rank({b})",
    "ts_corr({a}, {b}, 20)",
)


def family(count: int) -> list[str]:
    """Alphas built from a few base signals combined pairwise: every pair of bases under each template."""
    texts = [template.format(a=a, b=b) for a, b in itertools.combinations(BASES, 2) for template in TEMPLATES]
    return texts[:count]


def run_batch(texts: list[str], panel: Any, threads: int) -> int:
    evaluated = 0
    for row in zephlar.evaluate_batch(texts, panel, threads=threads):
        evaluated += row.ok
    return evaluated


def run_alone(texts: list[str], panel: Any) -> int:
    for text in texts:
        zephlar.evaluate(text, panel, threads=1)
    return len(texts)


def section_batch(panel: Any, repeat: int, count: int) -> list[Target]:
    texts = family(count)
    errors = [row.error for row in zephlar.evaluate_batch(texts[:3], panel, threads=1) if not row.ok]
    if errors:
        print(f"batch: not run: {errors[0].splitlines()[0]}")
        return []
    print(f"batch: {len(texts)} alphas from {len(BASES)} bases and {len(TEMPLATES)} templates; {load()}",
          flush=True)
    figures = compare({
        "each alone, evaluate, 1 thread": lambda: run_alone(texts, panel),
        "evaluate_batch, 1 thread": lambda: run_batch(texts, panel, 1),
        "evaluate_batch, 2 threads": lambda: run_batch(texts, panel, 2),
    }, repeat)
    table(figures)
    for name, figure in figures.items():
        print(f"  {name}: {figure.wall / len(texts) * 1e3:.1f} ms per alpha")
    print(f"  {load()}")
    RECORD["batch"] = figures
    alone = figures["each alone, evaluate, 1 thread"]
    one = figures["evaluate_batch, 1 thread"]
    two = figures["evaluate_batch, 2 threads"]
    return [Target("batch, 1 thread / each alone", one, alone, 0.5, True),
            Target("batch: 1 thread / 2 threads", one, two, 1.7, wall_only=True)]


# ---- Main ---------------------------------------------------------------------------------------


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", nargs="+", choices=SECTIONS, default=list(SECTIONS))
    parser.add_argument("--days", type=int, default=2500)
    parser.add_argument("--instruments", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--repeat", type=int, default=5, help="runs of each form in ts and rank")
    parser.add_argument("--repeat-slow", type=int, default=3, help="runs of each form in alphas and batch")
    parser.add_argument("--repeat-pandas", type=int, default=0,
                        help="runs of the pandas evaluation of each alpha (default: --repeat-slow); "
                             "zephlar's runs alternate with them, the rest follow")
    parser.add_argument("--corpus", type=Path, default=default_corpus(),
                        help="the translated 101 alphas, JSON lines of n and text")
    parser.add_argument("--json", type=Path, help="also write every figure to this file")
    parser.add_argument("--family", type=int, default=200, help="alphas in the batch's family (at most 198)")
    options = parser.parse_args()

    started = time.perf_counter()
    from zephlar.panel import Panel

    panel = Panel.synthetic(options.days, options.instruments, seed=options.seed)
    print(f"Panel.synthetic({options.days}, {options.instruments}, seed={options.seed}) in "
          f"{time.perf_counter() - started:.1f} s; {load()}; zephlar {REPO.name} "
          f"numpy {np.__version__}")
    targets: list[Target] = []
    if "ts" in options.only:
        targets += section_ts(panel, options.repeat)
    if "rank" in options.only:
        targets += section_rank(panel, options.repeat)
    if "alphas" in options.only:
        targets += section_alphas(panel, options.repeat_slow, options.corpus,
                                  options.repeat_pandas or options.repeat_slow)
    if "batch" in options.only:
        targets += section_batch(panel, options.repeat_slow, options.family)
    print(f"targets ({load()}; {time.perf_counter() - started:.0f} s in all):")
    write_targets([t for t in targets if t.bound is not None])
    print("context:")
    write_targets([t for t in targets if t.bound is None])
    if options.json:
        RECORD["load_average"] = os.getloadavg()
        options.json.write_text(json.dumps(RECORD, indent=1, default=lambda f: f.__dict__) + "\n")


if __name__ == "__main__":
    main()
