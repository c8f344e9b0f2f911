"""The synthetic panel: deterministic, market-like data for tests and benchmarks (see ``Panel.synthetic``)."""

from __future__ import annotations

import numpy as np

from ._panel_fields import BoolArray, FloatArray, IntArray, PanelParts

SYNTHETIC_START = "2010-01-04"
ADV_WINDOWS = (5, 10, 15, 20, 30, 40, 50, 60, 81, 120, 150, 180)
ADV_BLOCK = 32  # rows of a synthetic panel's average dollar volumes computed at a time


def synthetic_parts(days: int, instruments: int, seed: int) -> PanelParts:
    """The parts of ``Panel.synthetic(days, instruments, seed=seed)``."""
    days, count = _positive(days, "days"), _positive(instruments, "instruments")
    rng = np.random.default_rng(seed)
    dates = np.busday_offset(np.datetime64(SYNTHETIC_START, "D"), np.arange(days), roll="forward")
    labels = np.char.add("I", np.char.zfill(np.arange(count).astype(str), len(str(count - 1))))

    subindustry, sector_of = _classification(rng, days, count)
    delisted = rng.random(count) < 0.05
    delist_day = np.where(delisted, rng.integers(days // 10, days, count), days)
    gone = np.arange(days)[:, None] >= delist_day[None, :]
    absent = gone | (rng.random((days, count)) < 0.05)

    # Log returns: a market factor, a sector factor and each instrument's own noise.
    volatility = rng.uniform(0.01, 0.03, count)
    beta = rng.uniform(0.5, 1.5, count)
    market = rng.normal(0.0003, 0.01, days)
    sectors = rng.normal(0.0, 0.006, (days, int(sector_of.max()) + 1))
    step = rng.standard_normal((days, count))
    step *= volatility
    step += market[:, None] * beta
    step += sectors[:, sector_of]
    start_price = np.exp(rng.uniform(np.log(5.0), np.log(200.0), count))
    close = np.cumsum(step, axis=0)
    close += np.log(start_price)
    np.exp(close, out=close)
    del step

    previous = np.empty_like(close)
    previous[0] = start_price
    previous[1:] = close[:-1]
    gap = rng.standard_normal((days, count))
    gap *= 0.3 * volatility
    open_ = previous * np.exp(gap, out=gap)
    del previous, gap
    spread = rng.random((2, days, count))
    spread *= 0.8 * volatility
    np.exp(spread, out=spread)
    high = np.maximum(open_, close)
    high *= spread[0]
    low = np.minimum(open_, close)
    low /= spread[1]
    del spread
    vwap = rng.uniform(0.25, 0.75, (days, count))
    vwap *= high - low
    vwap += low
    volume = rng.standard_normal((days, count))
    volume *= 0.4
    volume += rng.uniform(np.log(1e5), np.log(1e7), count)
    np.exp(volume, out=volume)
    np.round(volume, out=volume)
    cap = close * np.exp(rng.uniform(np.log(5e7), np.log(5e9), count))
    dollars = close * volume

    matrices: dict[str, FloatArray] = {}
    for name, values in (("open", open_), ("high", high), ("low", low), ("close", close),
                         ("volume", volume), ("vwap", vwap)):
        np.copyto(values, np.nan, where=absent)
        matrices[name] = values
    returns = np.empty_like(close)
    returns[0] = np.nan
    np.divide(close[1:], close[:-1], out=returns[1:])
    returns[1:] -= 1.0
    matrices["returns"] = returns
    np.copyto(cap, np.nan, where=absent)
    matrices["cap"] = cap
    matrices.update(_adv(dollars, absent))
    del dollars

    subindustry[gone] = -1
    industry = subindustry // 100
    groups = {"sector": industry // 100, "industry": industry, "subindustry": subindustry}

    sizes = rng.integers(0, 4, days * count, dtype=np.int8)
    sizes[absent.ravel()] = 0
    offsets = np.zeros(days * count + 1, dtype=np.int64)
    np.cumsum(sizes, dtype=np.int64, out=offsets[1:])
    trades = rng.integers(1, 20, int(offsets[-1]), dtype=np.int16).astype(np.float64)
    trades *= 100.0
    return PanelParts(
        dates, labels, matrices=matrices, groups=groups, vectors={"trades": (offsets, trades)}, universe=~absent
    )


def _positive(value: int, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
        raise ValueError(f"{name} must be a positive integer, got {value!r}")
    return int(value)


def _classification(rng: np.random.Generator, days: int, count: int) -> tuple[IntArray, IntArray]:
    """Subindustry codes per (date, instrument), and each instrument's first sector's index.

    Codes nest by digits: sector 10, 15, … 60; industry sector·100 + 10·k; subindustry
    industry·100 + 10·k. About 3% of the instruments move to another subindustry once.
    """
    sectors = np.arange(10, 61, 5, dtype=np.int64)
    per_sector = rng.integers(2, 5, len(sectors))
    industry = np.repeat(sectors, per_sector) * 100 + 10 * (1 + _rank_within(per_sector))
    per_industry = rng.integers(1, 4, len(industry))
    subindustry = np.repeat(industry, per_industry) * 100 + 10 * (1 + _rank_within(per_industry))
    first = subindustry[rng.integers(0, len(subindustry), count)]
    later = subindustry[rng.integers(0, len(subindustry), count)]
    moves = rng.random(count) < 0.03
    move_day = np.where(moves, rng.integers(1, max(days, 2), count), days)
    codes = np.where(np.arange(days)[:, None] >= move_day[None, :], later[None, :], first[None, :])
    sector_index = np.searchsorted(sectors, first // 10000)
    return np.ascontiguousarray(codes, dtype=np.int64), sector_index.astype(np.int64)


def _rank_within(counts: IntArray) -> IntArray:
    """0, 1, … within each run of a repeat by ``counts``."""
    starts = np.repeat(np.cumsum(counts) - counts, counts)
    return np.arange(int(counts.sum()), dtype=np.int64) - starts


def _adv(dollars: FloatArray, absent: BoolArray) -> dict[str, FloatArray]:
    days, count = dollars.shape
    present = ~absent
    # Running sums make each window two subtractions, whatever its length. The sums stay far below
    # where float64 loses whole units, so the means agree with direct ones to about 1e-12.
    running = np.zeros((days + 1, count))
    np.cumsum(np.where(present, dollars, 0.0), axis=0, out=running[1:])
    counted = np.zeros((days + 1, count))
    np.cumsum(present, axis=0, out=counted[1:])
    # A few rows at a time, so that the intermediate counts stay in cache.
    scratch = np.empty((ADV_BLOCK, count))
    result: dict[str, FloatArray] = {}
    for window in ADV_WINDOWS:
        mean = np.empty((days, count))
        mean[: window - 1] = np.nan
        for top in range(window - 1, days, ADV_BLOCK):
            end = min(top + ADV_BLOCK, days)
            rows, out = end - top, mean[top:end]
            now, before = slice(top + 1, end + 1), slice(top + 1 - window, end + 1 - window)
            np.subtract(running[now], running[before], out=out)
            np.subtract(counted[now], counted[before], out=scratch[:rows])
            with np.errstate(invalid="ignore", divide="ignore"):
                np.divide(out, scratch[:rows], out=out)
            np.copyto(out, np.nan, where=absent[top:end])
        result[f"adv{window}"] = mean
    return result
