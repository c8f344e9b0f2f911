"""What a simulation gives: each alpha's outcome, gathered into a ``Simulation`` of tables and PnL."""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from ._statistics import STATISTICS

STATS_COLUMNS = ("text", "fingerprint", "ok", "error") + STATISTICS + ("max_pool_correlation",)
YEARLY_COLUMNS = ("index", "year") + STATISTICS


@dataclass(frozen=True)
class Simulation:
    """The results of ``simulate``.

    ``stats``: one row per alpha, in input order, with the columns of ``STATS_COLUMNS``;
    ``yearly``: one row per alpha and calendar year with days, ``index`` the alpha's row in
    ``stats``; both a ``pyarrow.Table`` when pyarrow is importable, else a dict of lists.
    ``pnl``: float64 (dates, alphas), each alpha's daily PnL on the days of its statistics, NaN on
    every other date; ``dates``: the panel's dates.
    """

    stats: Any
    yearly: Any
    pnl: np.ndarray
    dates: np.ndarray
    canonical: list[str | None] = field(default_factory=list)  # each alpha's normal form, None for values

    def report(self, path: str | os.PathLike[str]) -> None:
        """Writes a self-contained HTML report of these results to ``path``."""
        from .report import write_report

        stats, yearly = _columns(self.stats), _columns(self.yearly)
        texts = [text if text is not None else f"values {i}" for i, text in enumerate(stats["text"])]
        write_report(path, stats=stats, yearly=yearly, pnl=self.pnl, dates=self.dates, texts=texts,
                     canonical=self.canonical or None)

    def plot(self, *, path: str | os.PathLike[str] | None = None) -> Any:
        """The cumulative PnL (and, for one alpha, the drawdown) drawn with matplotlib
        (``zephlar[plot]``); saved to ``path`` too when one is given. Returns the figure."""
        from .report import plot

        stats = _columns(self.stats)
        return plot(stats, self.pnl, self.dates, texts=[str(t) for t in stats["text"]], path=path)


def _columns(table: Any) -> dict[str, list[Any]]:
    """A table's columns as lists, from a pyarrow.Table or a dict of lists."""
    return table.to_pydict() if hasattr(table, "to_pydict") else dict(table)


class Outcome:
    """What one row of the results holds."""

    __slots__ = ("text", "fingerprint", "ok", "error", "stats", "yearly", "pnl", "correlation", "canonical", "stored")

    def __init__(self, text: str | None = None, fingerprint: str | None = None) -> None:
        self.text = text
        self.fingerprint = fingerprint
        self.ok = False
        self.error: str | None = None
        self.stats: dict[str, Any] | None = None
        self.yearly: list[dict[str, Any]] = []
        self.pnl: np.ndarray | None = None  # over the panel's dates, NaN outside the days
        self.correlation = math.nan
        self.canonical: str | None = None
        self.stored = False


def _stats_dict(row: tuple[Any, ...]) -> dict[str, Any]:
    return dict(zip(("year",) + STATISTICS, row))


def fill_outcome(outcome: Outcome, result: tuple[Any, ...], dates: int) -> None:
    first_day, end_day, daily, whole, years = result
    pnl = np.full(dates, np.nan)
    series = np.frombuffer(daily, dtype=np.float64, count=dates)
    pnl[first_day:end_day] = series[first_day:end_day]
    outcome.ok = True
    outcome.pnl = pnl
    stats = _stats_dict(whole)
    del stats["year"]
    outcome.stats = stats
    outcome.yearly = [_stats_dict(year) for year in years]



def simulation_of(outcomes: list[Outcome], panel: Any, dates: int) -> Simulation:
    stats: dict[str, list[Any]] = {name: [] for name in STATS_COLUMNS}
    yearly: dict[str, list[Any]] = {name: [] for name in YEARLY_COLUMNS}
    pnl = np.full((dates, len(outcomes)), np.nan)
    for index, o in enumerate(outcomes):
        stats["text"].append(o.text)
        stats["fingerprint"].append(o.fingerprint)
        stats["ok"].append(o.ok)
        stats["error"].append(o.error)
        for name in STATISTICS:
            stats[name].append(o.stats[name] if o.stats is not None else None)
        stats["max_pool_correlation"].append(o.correlation if o.ok else None)
        for year in o.yearly:
            yearly["index"].append(index)
            yearly["year"].append(int(year["year"]))
            for name in STATISTICS:
                yearly[name].append(year[name])
        if o.pnl is not None:
            pnl[:, index] = o.pnl
    return Simulation(_table(stats), _table(yearly), pnl, np.asarray(panel.dates),
                      [o.canonical for o in outcomes])


def _table(columns: dict[str, list[Any]]) -> Any:
    try:
        import pyarrow
    except ImportError:
        return columns
    return pyarrow.table(columns)
