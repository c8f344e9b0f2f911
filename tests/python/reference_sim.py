"""A plain reference of the book simulation, written from the semantics alone: numpy, row by row.

It is slow and simple on purpose; the tests compare the native simulator with it on random panels.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np

NAN = math.nan


def _flat(values: np.ndarray) -> bool:
    return bool(np.all(values == values[0]))


def _mean_of_set(values: np.ndarray) -> float:
    # A set whose values are all equal has that value as its mean, exactly.
    return float(values[0]) if _flat(values) else float(values.mean())


def pearson(x: np.ndarray, y: np.ndarray) -> float:
    if len(x) < 2 or _flat(x) or _flat(y):
        return NAN
    dx, dy = x - x.mean(), y - y.mean()
    return float((dx * dy).sum() / math.sqrt((dx * dx).sum() * (dy * dy).sum()))


def average_ranks(values: np.ndarray) -> np.ndarray:
    order = np.argsort(values, kind="mergesort")
    ordered = values[order]
    ranks = np.empty(len(values))
    i = 0
    while i < len(values):
        j = i
        while j + 1 < len(values) and ordered[j + 1] == ordered[i]:
            j += 1
        ranks[order[i : j + 1]] = (i + 1 + j + 1) / 2
        i = j + 1
    return ranks


def neutralize(s: np.ndarray, how: str, ids: np.ndarray | None) -> np.ndarray:
    valid = ~np.isnan(s)
    if how == "none":
        return s.copy()
    if how == "market":
        return s - _mean_of_set(s[valid]) if valid.any() else s.copy()
    assert ids is not None
    z = np.full(len(s), NAN)
    has_group = ~np.isnan(ids) & (ids != -1)
    keys = np.where(ids == 0, 0.0, ids)  # -0 and +0: one group
    for g in set(keys[has_group].tolist()):
        members = has_group & (keys == g)
        present = members & valid
        if present.any():
            z[present] = s[present] - _mean_of_set(s[present])
    return z


def truncate(w: np.ndarray, tau: float) -> np.ndarray:
    if tau <= 0 or np.abs(w).max(initial=0) <= tau:
        return w
    nonzero = w != 0
    m = int(nonzero.sum())
    if m * tau < 1:
        return np.sign(w) * tau
    a = np.sort(np.abs(w[nonzero]))[::-1]
    # The c largest are capped at tau; the others scaled by lam = (1 - c tau) / (their sum).
    for c in range(m + 1):
        if c == m:
            return np.sign(w) * tau
        lam = (1 - c * tau) / a[c:].sum()
        if lam * a[c] <= tau * (1 + 1e-12):
            return np.sign(w) * np.minimum(lam * np.abs(w), tau)
    raise AssertionError("unreachable")


def book(
    values: np.ndarray,
    universe: np.ndarray | None,
    *,
    delay: int,
    decay: int,
    neutralization: str,
    groups: np.ndarray | None,
    truncation: float,
) -> tuple[np.ndarray, np.ndarray]:
    """(weights, signals): the unit-gross book of every row and the signal after pasteurizing."""
    dates, n = values.shape
    weights = np.zeros((dates, n))
    signals = np.full((dates, n), NAN)
    zs = np.full((dates, n), NAN)
    for t in range(dates):
        s = values[t - delay].astype(float) if t >= delay else np.full(n, NAN)
        s[~np.isfinite(s)] = NAN
        if universe is not None:
            s[~universe[t].astype(bool)] = NAN
        signals[t] = s
        z = neutralize(s, neutralization, None if groups is None else groups[t])
        z[~np.isfinite(z)] = NAN
        zs[t] = z
        if decay >= 2:
            v = np.full(n, NAN)
            for i in range(n):
                if np.isnan(z[i]):
                    continue
                num = den = 0.0
                for j in range(decay):
                    if t - j >= 0 and not np.isnan(zs[t - j, i]):
                        num += (decay - j) * zs[t - j, i]
                        den += decay - j
                v[i] = num / den
        else:
            v = z
        valid = ~np.isnan(v)
        gross = np.abs(v[valid]).sum()
        w = np.zeros(n)
        if gross > 0:
            w[valid] = v[valid] / gross
        largest = np.abs(w).max(initial=0)
        w[np.abs(w) < 1e-9 * largest] = 0
        weights[t] = truncate(w, truncation)
    return weights, signals


@dataclass
class Reference:
    weights: np.ndarray
    daily: dict[str, np.ndarray]
    first_day: int
    end_day: int
    whole: dict[str, float]
    years: list[dict[str, float]] = field(default_factory=list)


def statistics(daily: dict[str, np.ndarray], days: np.ndarray, booksize: float) -> dict[str, float]:
    k = len(days)
    out = {name: NAN for name in ("total_pnl", "annual_return", "sharpe", "turnover", "max_drawdown", "margin_bps", "ic", "rank_ic")}
    out.update(days=k, long_count=0.0, short_count=0.0)
    if k == 0:
        return out
    pnl = daily["pnl"][days]
    traded = daily["traded"][days]
    out["total_pnl"] = pnl.sum()
    out["annual_return"] = 252 * pnl.mean() / booksize
    if k >= 2 and not _flat(pnl):
        out["sharpe"] = math.sqrt(252) * pnl.mean() / pnl.std(ddof=1)
    tvr = daily["turnover"][days]
    if (~np.isnan(tvr)).any():
        out["turnover"] = np.nanmean(tvr)
    cumulative = np.cumsum(pnl)
    peak = np.maximum(0, np.maximum.accumulate(cumulative))
    out["max_drawdown"] = (peak - cumulative).max() / booksize
    if traded.sum() > 0:
        out["margin_bps"] = 1e4 * pnl.sum() / traded.sum()
    out["long_count"] = daily["long"][days].mean()
    out["short_count"] = daily["short"][days].mean()
    for name in ("ic", "rank_ic"):
        series = daily[name][days]
        if (~np.isnan(series)).any():
            out[name] = np.nanmean(series)
    return out


def simulate(
    values: np.ndarray,
    returns: np.ndarray,
    years: np.ndarray,
    *,
    universe: np.ndarray | None = None,
    delay: int = 1,
    decay: int = 0,
    neutralization: str = "market",
    groups: np.ndarray | None = None,
    truncation: float = 0.0,
    booksize: float = 20_000_000.0,
    first: int = 0,
    end: int | None = None,
) -> Reference:
    dates, n = values.shape
    weights, signals = book(
        values, universe, delay=delay, decay=decay, neutralization=neutralization, groups=groups, truncation=truncation
    )
    daily = {name: np.full(dates, NAN) for name in ("pnl", "traded", "turnover", "ic", "rank_ic")}
    daily["long"] = np.zeros(dates)
    daily["short"] = np.zeros(dates)
    for u in range(1, dates):
        h = weights[u - 1]
        p = weights[u - 2] if u >= 2 else np.zeros(n)
        r = returns[u]
        earned = np.where(np.isfinite(r), r, 0.0)
        daily["pnl"][u] = booksize * (h * earned).sum()
        daily["traded"][u] = booksize * np.abs(h - p).sum()
        gross = np.abs(h).sum()
        daily["turnover"][u] = np.abs(h - p).sum() / gross if gross > 0 else NAN
        daily["long"][u] = (h > 0).sum()
        daily["short"][u] = (h < 0).sum()
        both = np.isfinite(signals[u - 1]) & np.isfinite(r)
        x, y = signals[u - 1][both], r[both]
        daily["ic"][u] = pearson(x, y)
        daily["rank_ic"][u] = pearson(average_ranks(x), average_ranks(y)) if len(x) >= 2 else NAN
    holding = np.flatnonzero(np.any(weights != 0, axis=1))
    u0 = int(holding[0]) + 1 if len(holding) else dates
    first_day = max(u0, first)
    end_day = max(first_day, min(dates if end is None else end, dates))
    days = np.arange(first_day, end_day)
    result = Reference(weights, daily, first_day, end_day, statistics(daily, days, booksize))
    for year in sorted(set(years[days].tolist())):
        stats = statistics(daily, days[years[days] == year], booksize)
        stats["year"] = year
        result.years.append(stats)
    return result


def pool_correlation(candidate: np.ndarray, series: np.ndarray) -> float:
    """Pearson correlation over the dates where both have a finite value."""
    both = np.isfinite(candidate) & np.isfinite(series)
    return pearson(candidate[both], series[both])
