"""How a report writes its figures: the statistics' columns, and values as cells and text."""

from __future__ import annotations

import html
import math
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np


@dataclass(frozen=True)
class Column:
    key: str
    title: str
    format: Callable[[float], str]
    tip: str


def fixed(digits: int) -> Callable[[float], str]:
    return lambda value: f"{value:,.{digits}f}"


def percent(digits: int) -> Callable[[float], str]:
    return lambda value: f"{100 * value:,.{digits}f}%"


# The statistics, in the order the tables show them.
STATISTIC_COLUMNS = [
    Column("sharpe", "Sharpe", fixed(2), "annualized: √252 · mean / std of the daily PnL"),
    Column("annual_return", "Return", percent(2), "annualized: 252 · mean daily PnL / book size"),
    Column("total_pnl", "PnL", fixed(0), "the sum of the daily PnL, in dollars"),
    Column("turnover", "Turnover", percent(1), "mean daily dollars traded / dollars held"),
    Column("max_drawdown", "Drawdown", percent(2), "largest fall of the cumulative PnL from its peak / book"),
    Column("margin_bps", "Margin", fixed(2), "PnL per dollar traded, in basis points"),
    Column("ic", "IC", fixed(4), "mean daily Pearson correlation of signal and next return"),
    Column("rank_ic", "Rank IC", fixed(4), "mean daily Spearman correlation of signal and next return"),
    Column("long_count", "Long", fixed(1), "mean number of long positions"),
    Column("short_count", "Short", fixed(1), "mean number of short positions"),
    Column("days", "Days", fixed(0), "days of the simulation"),
]
POOL_COLUMN = Column("max_pool_correlation", "Pool corr.", fixed(3), "largest PnL correlation with the pool")


def as_number(value: Any) -> float:
    if value is None:
        return math.nan
    try:
        return float(value)
    except (TypeError, ValueError):
        return math.nan


def raw_value(value: Any) -> str:
    """The full value, as Python writes a float (so float() reads it back exactly)."""
    number = as_number(value)
    return "NaN" if number != number else repr(number)


def shown_value(column: Column, value: Any) -> str:
    number = as_number(value)
    if number != number:
        return "–"
    if math.isinf(number):
        return "∞" if number > 0 else "−∞"
    return column.format(number)


def day_text(value: np.ndarray) -> str:
    return str(value.astype("datetime64[D]"))


def clip(text: str, limit: int = 60) -> str:
    flat = " ".join(text.split())
    return flat if len(flat) <= limit else flat[: limit - 1] + "…"


def escape(text: str) -> str:
    return html.escape(text, quote=True)
