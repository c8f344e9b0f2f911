"""The settings of a simulation, and the dates and thread counts it is given, checked."""

from __future__ import annotations

import datetime
import math
import numbers
from dataclasses import dataclass
from typing import Any, Union

import numpy as np

DateLike = Union[str, datetime.date, np.datetime64, int, None]


def _is_integer(value: object) -> bool:
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)


def _is_real(value: object) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _integer_date(value: DateLike) -> int | None:
    """An integer date as an int (a bool is no date); None for any other value."""
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        return int(value)
    return None


def _calendar_day(value: DateLike) -> np.datetime64:
    """A calendar date (a date, an ISO text or a datetime64) as a day."""
    if isinstance(value, np.datetime64):
        return value.astype("datetime64[D]")
    if not isinstance(value, (str, datetime.date)):
        raise TypeError(f"not a date: {value!r}")
    return np.datetime64(value, "D")


def _date_key(value: DateLike) -> str:
    """A date as the settings' key writes it: ISO for calendar dates, digits for integers."""
    if value is None:
        return ""
    number = _integer_date(value)
    return str(number) if number is not None else str(_calendar_day(value))


@dataclass(frozen=True)
class Settings:
    """How a book is built from an alpha's values; checked when made.

    ``neutralization`` is ``"none"``, ``"market"``, or the name of a group field (or of a matrix
    field read as group ids), checked against the panel by ``simulate``. ``returns`` names the
    matrix field of returns; ``universe`` a matrix field whose cells hold (> 0) where in, None for
    the panel's own universe. ``start`` and ``end`` bound the dates of the statistics (dates,
    ISO strings, or integers as the panel's dates are); None for the panel's first and last.
    """

    delay: int = 1
    decay: int = 0
    neutralization: str = "market"
    truncation: float = 0.0
    booksize: float = 20_000_000.0
    returns: str = "returns"
    universe: str | None = None
    start: DateLike = None
    end: DateLike = None

    def __post_init__(self) -> None:
        for name in ("delay", "decay"):
            value = getattr(self, name)
            if not _is_integer(value):
                raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
            if value < 0:
                raise ValueError(f"{name} must be 0 or more, not {value}")
        if not isinstance(self.neutralization, str) or not self.neutralization:
            raise TypeError("neutralization must be 'none', 'market' or the name of a group field")
        if not _is_real(self.truncation):
            raise TypeError(f"truncation must be a number, not {type(self.truncation).__name__}")
        if not 0 <= self.truncation <= 1:
            raise ValueError(f"truncation must lie in [0, 1], not {self.truncation}")
        if not _is_real(self.booksize):
            raise TypeError(f"booksize must be a number, not {type(self.booksize).__name__}")
        if not (self.booksize > 0 and math.isfinite(self.booksize)):
            raise ValueError(f"booksize must be positive and finite, not {self.booksize}")
        if not isinstance(self.returns, str) or not self.returns:
            raise TypeError("returns must be the name of a matrix field")
        if self.universe is not None and (not isinstance(self.universe, str) or not self.universe):
            raise TypeError("universe must be None or the name of a matrix field")
        for name in ("start", "end"):
            value = getattr(self, name)
            try:
                _date_key(value)
            except (TypeError, ValueError) as error:
                raise ValueError(
                    f"{name} must be a date, an ISO date text or an integer date, not {value!r}"
                ) from error
        if self.start is not None and self.end is not None and _is_integer(self.start) == _is_integer(self.end):
            if _order(self.start) > _order(self.end):
                raise ValueError(f"start {self.start!r} is after end {self.end!r}")

    def key(self) -> str:
        """A stable text naming these settings: equal settings give equal keys, across runs."""
        parts = (
            "semantics=1",
            f"delay={int(self.delay)}",
            f"decay={int(self.decay) if self.decay >= 2 else 0}",
            f"neutralization={self.neutralization}",
            f"truncation={float(self.truncation)!r}",
            f"booksize={float(self.booksize)!r}",
            f"returns={self.returns}",
            f"universe={self.universe or ''}",
            f"start={_date_key(self.start)}",
            f"end={_date_key(self.end)}",
        )
        return ";".join(parts)


def _order(value: DateLike) -> Any:
    number = _integer_date(value)
    return number if number is not None else _calendar_day(value)


def epoch_days(dates: Any) -> np.ndarray:
    """Dates as int64 days since 1970-01-01: datetime64 values, or integers written as YYYYMMDD
    (every one from 10000101 on) or already counting days."""
    array = np.asarray(dates)
    if np.issubdtype(array.dtype, np.datetime64):
        return array.astype("datetime64[D]").astype(np.int64)
    if np.issubdtype(array.dtype, np.integer):
        values = array.astype(np.int64)
        if values.size and values.min() >= 10000101 and values.max() <= 99991231:
            years, rest = np.divmod(values, 10000)
            months, days = np.divmod(rest, 100)
            first_of_month = ((years - 1970) * 12 + months - 1).astype("datetime64[M]").astype("datetime64[D]")
            return first_of_month.astype(np.int64) + days - 1
        return values
    raise TypeError(f"the panel's dates must be datetime64 or integers, not {array.dtype}")


def day_number(value: DateLike, integer_dates: bool) -> int:
    """A date of the settings as days since 1970-01-01, read as the panel's dates are."""
    number = _integer_date(value)
    if number is not None:
        return int(epoch_days(np.array([number], dtype=np.int64))[0]) if integer_dates else number
    return int(_calendar_day(value).astype(np.int64))


def thread_count(threads: int | None) -> int:
    """The native thread count of a ``threads`` argument: 0 for one per processor."""
    if threads is None:
        return 0
    if not _is_integer(threads) or threads < 0:
        raise ValueError(f"threads must be None or a count (0: one per processor), not {threads!r}")
    return int(threads)
