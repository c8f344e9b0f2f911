"""The simulation against a plain numpy implementation of the same steps, the correlation gate, and
many generated alphas evaluated and simulated end to end.

    python bench/simulate.py                       # every part, 2,500 dates x 3,000 instruments
    python bench/simulate.py --only sim --repeat 5
    python bench/simulate.py --only gate --series 10000
    python bench/simulate.py --only batch --alphas 1000 --threads 2

sim:   one alpha, rank(-ts_delta(close, 5)), decay 4, sector neutralization, truncation 0.05:
       zephlar.simulate(values, panel, settings, threads=1) against `numpy_simulate`, written the
       way a numpy user would (whole-matrix operations, argsort ranks); their statistics are
       compared to show they compute the same thing. Times are the best of --repeat runs, wall and
       CPU (the machine is shared: CPU time is the steadier figure).
gate:  one candidate PnL series against a pool of --series series: the pool prepared once, then
       each candidate; and the plain numpy correlation of a candidate with a prepared pool.
batch: --alphas generated texts evaluated and simulated end to end on --threads threads, with
       the process's peak resident memory over what it held once the panel was built.
"""

from __future__ import annotations

import argparse
import gc
import math
import os
import resource
import sys
import time

import numpy as np

import zephlar
from zephlar.simulation import Settings, _Market

SETTINGS = Settings(decay=4, neutralization="sector", truncation=0.05)
ALPHA = "rank(-ts_delta(close, 5))"


# ---- The numpy peer ---------------------------------------------------------------------------------


def average_ranks(a: np.ndarray) -> np.ndarray:
    """Average ranks (from 1) of each row's finite values; NaN elsewhere."""
    rows, n = a.shape
    # NaN as +inf: sorts last, and keeps numpy's vectorised sort; equal values in any order, as
    # their ranks are averaged.
    a = np.where(np.isfinite(a), a, np.inf)
    order = np.argsort(a, axis=1)
    ordered = np.take_along_axis(a, order, axis=1)
    position = np.broadcast_to(np.arange(n), a.shape)
    starts = np.ones(a.shape, dtype=bool)
    starts[:, 1:] = ordered[:, 1:] != ordered[:, :-1]
    ends = np.ones(a.shape, dtype=bool)
    ends[:, :-1] = starts[:, 1:]
    first = np.maximum.accumulate(np.where(starts, position, 0), axis=1)
    last = np.minimum.accumulate(np.where(ends, position, n)[:, ::-1], axis=1)[:, ::-1]
    ranks = np.empty(a.shape)
    np.put_along_axis(ranks, order, (first + last) / 2 + 1, axis=1)
    ranks[~np.isfinite(a)] = np.nan
    return ranks


def row_pearson(x: np.ndarray, y: np.ndarray) -> np.ndarray:
    """Pearson correlation of each row's pairs where both are finite; NaN for fewer than 2 or a
    side whose values are all equal."""
    both = np.isfinite(x) & np.isfinite(y)
    count = both.sum(axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        dx = np.where(both, x - (np.where(both, x, 0.0).sum(axis=1) / count)[:, None], 0.0)
        dy = np.where(both, y - (np.where(both, y, 0.0).sum(axis=1) / count)[:, None], 0.0)
        out = (dx * dy).sum(axis=1) / np.sqrt((dx * dx).sum(axis=1) * (dy * dy).sum(axis=1))
    flat = np.zeros(len(x), dtype=bool)
    for a in (x, y):
        flat |= np.where(both, a, -np.inf).max(axis=1) == np.where(both, a, np.inf).min(axis=1)
    out[(count < 2) | flat] = np.nan
    return out


def truncate(w: np.ndarray, tau: float) -> np.ndarray:
    """Caps |w| at tau per row: sign(w) min(lambda |w|, tau) with lambda making the gross 1 again,
    or sign(w) tau where m tau < 1 (m weights not 0)."""
    a = np.abs(w)
    rows = np.flatnonzero(a.max(axis=1) > tau)
    if rows.size == 0:
        return w
    sub = a[rows]
    m = (sub != 0).sum(axis=1)
    ascending = np.sort(sub, axis=1)
    ordered = ascending[:, ::-1]
    rest = np.cumsum(ascending, axis=1)[:, ::-1]  # the sum of the c-th largest on
    c = np.arange(sub.shape[1])
    with np.errstate(divide="ignore", invalid="ignore"):
        lam = (1 - c * tau) / rest
    ok = (lam * ordered <= tau * (1 + 1e-12)) & (c < m[:, None])
    found = ok.any(axis=1)
    lam_row = np.where(found, lam[np.arange(len(rows)), ok.argmax(axis=1)], np.inf)
    capped = np.minimum(lam_row[:, None] * sub, tau)
    capped = np.where((m * tau < 1)[:, None], np.where(sub > 0, tau, 0.0), capped)
    out = w.copy()
    out[rows] = np.sign(w[rows]) * capped
    return out


def group_codes(groups: np.ndarray) -> tuple[np.ndarray, int]:
    """The panel's group ids as dense codes (-1: no group) and their count; made once per panel,
    as a numpy user keeps them, so not timed."""
    ids = np.where(groups == 0, 0.0, groups)
    has = ~np.isnan(ids) & (ids != -1)
    codes = np.full(ids.shape, -1, dtype=np.int64)
    kinds, codes[has] = np.unique(ids[has], return_inverse=True)
    return codes, len(kinds)


def numpy_simulate(values, returns, universe, groups, years, *, delay, decay, truncation, booksize):
    """The simulation's steps over whole matrices; the daily PnL and the whole period's statistics.
    `groups`: (codes, count) from group_codes."""
    dates, n = values.shape
    s = np.full((dates, n), np.nan)
    s[delay:] = values[: dates - delay]
    s[~np.isfinite(s)] = np.nan
    if universe is not None:
        s[universe == 0] = np.nan

    # Group neutralization: the mean of each (row, group), exactly 0 for a group of equal values.
    codes, kinds = groups
    cells = (codes >= 0) & ~np.isnan(s)
    key = (np.arange(dates)[:, None] * kinds + codes)[cells]
    v = s[cells]
    size = dates * kinds
    sums = np.bincount(key, weights=v, minlength=size)
    counts = np.bincount(key, minlength=size)
    low = np.full(size, np.inf)
    high = np.full(size, -np.inf)
    np.minimum.at(low, key, v)
    np.maximum.at(high, key, v)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(low == high, low, sums / counts)
    z = np.full((dates, n), np.nan)
    z[cells] = v - mean[key]

    # Linear decay over the rows where each cell is valid.
    numerator = np.zeros((dates, n))
    denominator = np.zeros((dates, n))
    for j in range(max(decay, 1)):
        weight = decay - j if decay >= 2 else 1
        past = np.full((dates, n), np.nan)
        past[j:] = z[: dates - j]
        ok = np.isfinite(past)
        numerator += np.where(ok, weight * past, 0.0)
        denominator += np.where(ok, weight, 0.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        v = np.where(np.isfinite(z), numerator / denominator, np.nan)

    # Unit gross, rounding residues dropped, truncation.
    gross = np.nansum(np.abs(v), axis=1, keepdims=True)
    with np.errstate(invalid="ignore", divide="ignore"):
        w = np.where(np.isfinite(v) & (gross > 0), v / gross, 0.0)
    w[np.abs(w) < 1e-9 * np.abs(w).max(axis=1, keepdims=True)] = 0.0
    if truncation > 0:
        w = truncate(w, truncation)

    # Daily quantities: the book of row u - 1 earns the returns of row u.
    held, before = w[:-1], np.vstack([np.zeros((1, n)), w[:-2]])
    r = returns[1:]
    pnl = np.full(dates, np.nan)
    traded = np.full(dates, np.nan)
    turnover = np.full(dates, np.nan)
    pnl[1:] = booksize * np.where(np.isfinite(r), held * r, 0.0).sum(axis=1)
    change = np.abs(held - before).sum(axis=1)
    gross = np.abs(held).sum(axis=1)
    traded[1:] = booksize * change
    with np.errstate(invalid="ignore", divide="ignore"):
        turnover[1:] = np.where(gross > 0, change / gross, np.nan)
    longs = np.zeros(dates)
    shorts = np.zeros(dates)
    longs[1:] = (held > 0).sum(axis=1)
    shorts[1:] = (held < 0).sum(axis=1)
    ic = np.full(dates, np.nan)
    rank_ic = np.full(dates, np.nan)
    x, y = s[:-1], r
    both = np.isfinite(x) & np.isfinite(y)
    ic[1:] = row_pearson(x, y)
    rank_ic[1:] = row_pearson(average_ranks(np.where(both, x, np.nan)), average_ranks(np.where(both, y, np.nan)))

    holding = np.flatnonzero((w != 0).any(axis=1))
    first = int(holding[0]) + 1 if holding.size else dates
    days = slice(first, dates)
    p = pnl[days]
    cumulative = np.cumsum(p)
    stats = {
        "days": p.size,
        "total_pnl": p.sum(),
        "annual_return": 252 * p.mean() / booksize,
        "sharpe": math.sqrt(252) * p.mean() / p.std(ddof=1),
        "turnover": np.nanmean(turnover[days]),
        "max_drawdown": (np.maximum(0, np.maximum.accumulate(cumulative)) - cumulative).max() / booksize,
        "margin_bps": 1e4 * p.sum() / traded[days].sum(),
        "ic": np.nanmean(ic[days]),
        "rank_ic": np.nanmean(rank_ic[days]),
        "long_count": longs[days].mean(),
        "short_count": shorts[days].mean(),
    }
    per_year = {int(year): pnl[days][years[days] == year].sum() for year in np.unique(years[days])}
    out = np.full(dates, np.nan)
    out[days] = p
    return out, stats, per_year


# ---- Timing -------------------------------------------------------------------------------------------


def best_of(repeat: int, run):
    """(result, best wall seconds, best CPU seconds) of `repeat` runs."""
    walls, cpus, result = [], [], None
    for _ in range(repeat):
        gc.collect()
        wall, cpu = time.perf_counter(), time.process_time()
        result = run()
        cpus.append(time.process_time() - cpu)
        walls.append(time.perf_counter() - wall)
    return result, min(walls), min(cpus)


def load() -> str:
    return "load %.1f %.1f %.1f" % os.getloadavg()


def alpha_values(panel) -> np.ndarray:
    try:
        return np.asarray(zephlar.evaluate(ALPHA, panel))
    except ValueError as error:
        # Without the cross-sectional kernels: rank(x) = (r - 1) / (n - 1) over each row's valid
        # values, r the average rank; 0.5 for a single value.
        print(f"  ({ALPHA}: {error}; rank taken in numpy over the evaluated -ts_delta(close, 5))")
        x = np.asarray(zephlar.evaluate("-ts_delta(close, 5)", panel))
        r = average_ranks(np.where(np.isfinite(x), x, np.nan))
        n = np.isfinite(r).sum(axis=1, keepdims=True)
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.where(n > 1, (r - 1) / (n - 1), 0.5 * np.isfinite(r))


def bench_sim(panel, repeat: int) -> None:
    values = alpha_values(panel)
    market = _Market(panel, SETTINGS)
    codes = group_codes(market.groups)
    inputs = dict(delay=SETTINGS.delay, decay=SETTINGS.decay, truncation=SETTINGS.truncation, booksize=SETTINGS.booksize)
    native, native_wall, native_cpu = best_of(repeat, lambda: zephlar.simulate(values, panel, SETTINGS, threads=1))
    two, two_wall, two_cpu = best_of(repeat, lambda: zephlar.simulate(values, panel, SETTINGS, threads=2))
    (pnl, stats, _), peer_wall, peer_cpu = best_of(
        repeat, lambda: numpy_simulate(values, market.returns, market.universe, codes, market.years, **inputs)
    )
    table = native.stats
    row = {name: table.column(name)[0].as_py() if hasattr(table, "column") else table[name][0] for name in stats}
    print(f"sim: {panel.shape[0]} dates x {panel.shape[1]} instruments, {ALPHA}, {SETTINGS.key()}")
    print(f"  zephlar threads=1   {native_wall * 1e3:8.1f} ms wall  {native_cpu * 1e3:8.1f} ms CPU")
    print(f"  zephlar threads=2   {two_wall * 1e3:8.1f} ms wall  {two_cpu * 1e3:8.1f} ms CPU")
    print(f"  numpy               {peer_wall * 1e3:8.1f} ms wall  {peer_cpu * 1e3:8.1f} ms CPU")
    print(f"  numpy / zephlar (1 thread): {peer_wall / native_wall:.1f}x wall, {peer_cpu / native_cpu:.1f}x CPU   [{load()}]")
    worst = 0.0
    for name, expected in stats.items():
        actual = row[name]
        diff = abs(actual - expected) / max(abs(expected), 1e-300)
        worst = max(worst, diff)
        print(f"    {name:14s} zephlar {actual:16.10g}  numpy {float(expected):16.10g}  relative {diff:.1e}")
    both = np.isfinite(pnl)
    assert np.array_equal(both, np.isfinite(native.pnl[:, 0])), "the days differ"
    scale = np.abs(pnl[both]).max()
    day = np.abs(native.pnl[both, 0] - pnl[both]).max() / scale
    print(f"  largest relative difference of a statistic {worst:.1e}; of a day's PnL {day:.1e} of the largest")
    assert worst < 1e-6, "the peer does not compute what the simulation does"
    assert np.array_equal(native.pnl, two.pnl, equal_nan=True), "results differ across thread counts"


# ---- The gate ----------------------------------------------------------------------------------------


def bench_gate(dates: int, series: int, repeat: int) -> None:
    rng = np.random.default_rng(2)
    pool = rng.normal(scale=1e4, size=(dates, series))
    starts = rng.integers(0, dates // 4, size=series)  # each series starts on a day of its own
    pool[np.arange(dates)[:, None] < starts[None, :]] = np.nan
    # Pool series are correlated with each other and with the candidate through a few factors.
    factors = rng.normal(size=(dates, 8))
    pool += 3e3 * factors @ rng.normal(size=(8, series))
    candidate = rng.normal(scale=1e4, size=dates) + 3e3 * factors @ rng.normal(size=8)
    candidate[:40] = np.nan

    prepared, build_wall, build_cpu = best_of(1, lambda: zephlar.Pool(pool))
    best, wall, cpu = best_of(repeat, lambda: prepared.max_correlation(candidate))
    _, every_wall, every_cpu = best_of(repeat, lambda: prepared.correlations(candidate))
    _, stream_wall, _ = best_of(repeat, lambda: pool.sum(axis=0))
    # The plain numpy road: each series standardized once, a candidate one matrix-vector product
    # (over the common dates of a series that starts after the candidate, re-standardized).
    def numpy_gate():
        both = np.isfinite(pool) & np.isfinite(candidate)[:, None]
        x = np.where(both, candidate[:, None], 0.0)
        y = np.where(both, pool, 0.0)
        k = both.sum(axis=0)
        sx, sy = x.sum(axis=0), y.sum(axis=0)
        cov = (x * y).sum(axis=0) - sx * sy / k
        return np.nanmax(cov / np.sqrt(((x * x).sum(axis=0) - sx * sx / k) * ((y * y).sum(axis=0) - sy * sy / k)))

    expected, numpy_wall, numpy_cpu = best_of(1, numpy_gate)
    print(f"gate: one candidate against {series} series x {dates} dates ({pool.nbytes / 2**20:.0f} MiB float64)")
    print(f"  prepare the pool once        {build_wall * 1e3:8.1f} ms wall  {build_cpu * 1e3:8.1f} ms CPU")
    print(f"  max correlation, a candidate {wall * 1e3:8.2f} ms wall  {cpu * 1e3:8.2f} ms CPU   (target 5 ms)")
    print(f"  every correlation            {every_wall * 1e3:8.2f} ms wall  {every_cpu * 1e3:8.2f} ms CPU")
    print(f"  numpy over the pool          {numpy_wall * 1e3:8.1f} ms wall  {numpy_cpu * 1e3:8.1f} ms CPU")
    print(f"  a read of the pool (sum)     {stream_wall * 1e3:8.1f} ms wall   [{load()}]")
    print(f"  max correlation {best:.12f}, numpy {expected:.12f}")
    assert abs(best - expected) <= 1e-9, "the gate and numpy disagree"


# ---- Many alphas end to end --------------------------------------------------------------------------

FIELDS = ("close", "open", "high", "low", "vwap", "volume", "returns", "adv20", "cap")
UNARY = ("ts_delta", "ts_mean", "ts_std_dev", "ts_rank", "ts_zscore", "ts_sum", "ts_min", "ts_max", "ts_decay_linear",
         "ts_delay", "ts_arg_max", "ts_arg_min")
WINDOWS = (3, 5, 10, 20, 60)


def generated(count: int, seed: int = 7) -> list[str]:
    """Distinct texts of time-series operators over fields, combined by arithmetic."""
    rng = np.random.default_rng(seed)
    texts: set[str] = set()

    def leaf() -> str:
        field = FIELDS[rng.integers(len(FIELDS))]
        op = UNARY[rng.integers(len(UNARY))]
        return f"{op}({field}, {WINDOWS[rng.integers(len(WINDOWS))]})"

    while len(texts) < count:
        shape = rng.integers(4)
        a, b = leaf(), leaf()
        if shape == 0:
            text = f"-{a}"
        elif shape == 1:
            text = f"{a} / {b}"
        elif shape == 2:
            x, y = FIELDS[rng.integers(len(FIELDS))], FIELDS[rng.integers(len(FIELDS))]
            text = f"ts_corr({x}, {y}, {WINDOWS[rng.integers(1, len(WINDOWS))]})"
        else:
            text = f"{UNARY[rng.integers(len(UNARY))]}({a} - {b}, {WINDOWS[rng.integers(len(WINDOWS))]})"
        texts.add(text)
    return sorted(texts)


def resident() -> tuple[int, int]:
    """(current, peak) resident bytes of this process."""
    fields = {}
    with open("/proc/self/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value
    return int(fields["VmRSS"].split()[0]) * 1024, int(fields["VmHWM"].split()[0]) * 1024


def bench_batch(panel, count: int, threads: int) -> None:
    texts = generated(count)
    gc.collect()
    with open("/proc/self/clear_refs", "w") as clear:  # the peak starts again from here
        clear.write("5")
    before, _ = resident()
    wall, cpu = time.perf_counter(), time.process_time()
    result = zephlar.simulate(texts, panel, SETTINGS, threads=threads)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    _, peak = resident()
    ok = result.stats.column("ok").to_pylist() if hasattr(result.stats, "column") else result.stats["ok"]
    print(f"batch: {count} generated alphas evaluated and simulated, threads={threads}, {SETTINGS.key()}")
    print(f"  {wall:.1f} s wall, {cpu:.1f} s CPU ({wall / count * 1e3:.1f} ms an alpha); {sum(ok)} ok"
          f"   (target 60 s)   [{load()}]")
    maxrss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # KiB on Linux
    print(f"  resident after the panel {before / 2**30:.2f} GiB; peak {peak / 2**30:.2f} GiB, "
          f"{(peak - before) / 2**30:.2f} GiB over it (target 2 GiB); ru_maxrss {maxrss / 2**30:.2f} GiB")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dates", type=int, default=2500)
    parser.add_argument("--instruments", type=int, default=3000)
    parser.add_argument("--series", type=int, default=10000)
    parser.add_argument("--alphas", type=int, default=1000)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", choices=("sim", "gate", "batch"))
    args = parser.parse_args()
    if args.only in (None, "gate"):
        bench_gate(args.dates, args.series, args.repeat)
    if args.only in (None, "sim", "batch"):
        wall = time.perf_counter()
        panel = zephlar.Panel.synthetic(args.dates, args.instruments)
        print(f"panel: {args.dates} x {args.instruments} synthetic in {time.perf_counter() - wall:.1f} s")
        if args.only in (None, "sim"):
            bench_sim(panel, args.repeat)
        if args.only in (None, "batch"):
            bench_batch(panel, args.alphas, args.threads)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
