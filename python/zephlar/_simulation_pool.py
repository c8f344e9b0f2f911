"""The correlation gate: a pool of earlier PnL series, and each alpha's largest correlation with it."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from . import _native  # noqa: F401  registers zephlar._stages
from ._simulation_results import Outcome
from ._simulation_settings import Settings, thread_count
from ._stages import _max_pool_correlation, _pool_correlations, _pool_prepare, _pool_query


class Pool:
    """Earlier PnL series, prepared once for the correlation gate: each later candidate then costs
    one read of the series. ``pnl``: float64 (dates, series), NaN where a series has no value; it
    is copied once, unless already a C-contiguous float64 array, which is then held as it is and
    must not change. A ``Pool`` can be given to ``simulate`` as its ``pool``."""

    def __init__(self, pnl: Any) -> None:
        array = np.ascontiguousarray(pnl, dtype=np.float64)
        if array.ndim == 1:
            array = array[:, None]
        if array.ndim != 2:
            raise ValueError(f"pool must be an array of (dates, series), not of {array.ndim} dimensions")
        self.pnl = array
        self._prepared = _pool_prepare(array)

    @property
    def shape(self) -> tuple[int, int]:
        return self.pnl.shape

    def _candidates(self, candidates: Any) -> tuple[np.ndarray, bool]:
        array = np.ascontiguousarray(candidates, dtype=np.float64)
        single = array.ndim == 1
        if single:
            array = array[None, :]
        if array.ndim != 2 or array.shape[1] != self.pnl.shape[0]:
            raise ValueError(
                f"candidates must be series of {self.pnl.shape[0]} dates, not of shape {np.shape(candidates)}"
            )
        return array, single

    def correlations(self, candidates: Any, *, threads: int | None = None) -> np.ndarray:
        """The Pearson correlation of each candidate (a series of the pool's dates, or an array of
        them, one a row) with each series over their common dates: (series,) or (candidates,
        series); NaN with fewer than 2 common dates or a series constant there."""
        array, single = self._candidates(candidates)
        out = np.frombuffer(_pool_query(self._prepared, array, thread_count(threads), False), dtype=np.float64)
        out = out.reshape(len(array), self.pnl.shape[1])
        return out[0] if single else out

    def max_correlation(self, candidates: Any, *, threads: int | None = None) -> Any:
        """The largest correlation of each candidate with the series, NaN ones left out; NaN if
        none: a float for one series, else an array."""
        array, single = self._candidates(candidates)
        out = np.frombuffer(_pool_query(self._prepared, array, thread_count(threads), True), dtype=np.float64)
        return float(out[0]) if single else out.copy()


def aligned_pool(
    pool: Any, days: np.ndarray, settings: Settings, panel: Any
) -> tuple[np.ndarray | Pool, list[str] | None]:
    """The pool as float64 (dates, series) on the panel's dates (or as prepared), and the series'
    fingerprints when it comes from a store."""
    if isinstance(pool, Pool):
        if pool.shape[0] != len(days):
            raise ValueError(f"pool must have {len(days)} dates, not {pool.shape[0]}")
        return pool, None
    if hasattr(pool, "pool") and callable(pool.pool):
        dates, pnl, fingerprints = pool.pool(panel_fingerprint=panel.fingerprint, settings_key=settings.key())
        aligned = np.full((len(days), len(fingerprints)), np.nan)
        dates = np.asarray(dates, dtype=np.int64)
        if len(dates) and len(fingerprints):
            rows = np.searchsorted(days, dates)
            inside = rows < len(days)
            inside[inside] = days[rows[inside]] == dates[inside]
            aligned[rows[inside]] = np.asarray(pnl, dtype=np.float64)[inside]
        return aligned, list(fingerprints)
    array = np.ascontiguousarray(pool, dtype=np.float64)
    if array.ndim == 1:
        array = array[:, None]
    if array.ndim != 2 or array.shape[0] != len(days):
        raise ValueError(f"pool must be an array of (dates, series) with {len(days)} dates, not {array.shape}")
    return np.ascontiguousarray(array), None


def gate(
    outcomes: list[Outcome], pool: np.ndarray | Pool | None, fingerprints: list[str] | None, threads: int
) -> None:
    """Sets each outcome's largest correlation with the pool, its own stored series left out."""
    gated = [o for o in outcomes if o.ok and o.pnl is not None]
    if pool is None or not gated or pool.shape[1] == 0:
        return
    candidates = np.ascontiguousarray(np.stack([o.pnl for o in gated if o.pnl is not None]))
    own = [o for o in gated if fingerprints is not None and o.fingerprint in fingerprints]
    if isinstance(pool, Pool):
        best = pool.max_correlation(candidates, threads=threads)
        for outcome, value in zip(gated, best.tolist()):
            outcome.correlation = value
        return
    if not own:
        best = np.frombuffer(_max_pool_correlation(pool, candidates, threads), dtype=np.float64)
        for outcome, value in zip(gated, best.tolist()):
            outcome.correlation = value
        return
    every = np.frombuffer(_pool_correlations(pool, candidates, threads), dtype=np.float64)
    every = every.reshape(len(gated), -1).copy()
    assert fingerprints is not None
    for k, outcome in enumerate(gated):
        for j, fingerprint in enumerate(fingerprints):
            if fingerprint == outcome.fingerprint:
                every[k, j] = np.nan
        row = every[k][~np.isnan(every[k])]
        outcome.correlation = float(row.max()) if row.size else math.nan

