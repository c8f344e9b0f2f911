"""Simulation of a daily long-short book from alphas: ``Settings``, ``simulate`` and ``Simulation``.

Each alpha's values (dates × instruments, evaluated once on the whole panel) become a book every
day: the row ``delay`` days earlier, cleared of infinities and of cells outside the universe,
neutralized (``none``, ``market`` or within the groups of a group field), linearly decayed over
``decay`` days, scaled to a unit gross and capped at ``truncation``. The book set at a date's close
earns the next date's returns on ``booksize`` dollars. The statistics cover the days from the first
one that holds a position, between ``start`` and ``end``: over the whole period and per calendar
year. Many alphas are simulated natively in lockstep, in chunks of bounded memory; a pool of earlier
PnL series (an array or a results store) gives each alpha its largest PnL correlation with them.
"""

from __future__ import annotations

import datetime
import math
import numbers
import os
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Union

import numpy as np

from . import _native  # noqa: F401  registers zephlar._stages
from ._stages import _max_pool_correlation, _pool_correlations, _pool_prepare, _pool_query, _simulate

if TYPE_CHECKING:
    from .core import Alpha

__all__ = ["Pool", "Settings", "Simulation", "simulate", "STATISTICS"]

# The statistics of a period, in the order of the columns.
STATISTICS = (
    "days",
    "total_pnl",
    "annual_return",
    "sharpe",
    "turnover",
    "max_drawdown",
    "margin_bps",
    "ic",
    "rank_ic",
    "long_count",
    "short_count",
)
STATS_COLUMNS = ("text", "fingerprint", "ok", "error") + STATISTICS + ("max_pool_correlation",)
YEARLY_COLUMNS = ("index", "year") + STATISTICS

_NEUTRALIZATIONS = {"none": 0, "market": 1}
_GROUP = 2
# Bytes of evaluated values held at once before a chunk of alphas is simulated and freed.
_CHUNK_BYTES = 1 << 29
# Bytes of shared intermediate results the evaluation keeps for later alphas: with a chunk of
# values, the simulation's rows and the evaluation's own, a run stays within about 2 GiB over the
# panel.
_EVALUATION_BYTES = 3 << 28
_CHUNK_ALPHAS = 64

DateLike = Union[str, datetime.date, np.datetime64, int, None]
# What the native simulation takes after the alphas: returns, universe, years, first day, end day,
# delay, decay, neutralization, groups, truncation, booksize.
MarketArguments = tuple[
    np.ndarray, "np.ndarray | None", np.ndarray, int, int, int, int, int, "np.ndarray | None", float, float
]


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


# ---- The panel's parts ----------------------------------------------------------------------------


def _days(dates: Any) -> np.ndarray:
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


def _day(value: DateLike, integer_dates: bool) -> int:
    number = _integer_date(value)
    if number is not None:
        return int(_days(np.array([number], dtype=np.int64))[0]) if integer_dates else number
    return int(_calendar_day(value).astype(np.int64))


class _Market:
    """The arrays of a panel that the native simulation reads, for one set of settings."""

    def __init__(self, panel: Any, settings: Settings) -> None:
        dates, instruments = panel.shape
        self.shape = (int(dates), int(instruments))
        self.days = _days(panel.dates)
        years = self.days.astype("datetime64[D]").astype("datetime64[Y]").astype(np.int64) + 1970
        self.years = years.astype(np.int32)
        matrices = panel.matrices
        fields = panel.fields
        if settings.returns not in matrices:
            raise ValueError(f"the returns field '{settings.returns}' is not a matrix field of the panel")
        self.returns = np.ascontiguousarray(matrices[settings.returns], dtype=np.float64)
        if settings.universe is None:
            universe = panel.universe
            self.universe = None if universe is None else np.ascontiguousarray(universe, dtype=np.uint8)
        else:
            if settings.universe not in matrices:
                raise ValueError(f"the universe field '{settings.universe}' is not a matrix field of the panel")
            with np.errstate(invalid="ignore"):
                self.universe = np.ascontiguousarray(np.asarray(matrices[settings.universe]) > 0, dtype=np.uint8)
        self.groups: np.ndarray | None = None
        word = settings.neutralization
        if word in _NEUTRALIZATIONS:
            self.neutralization = _NEUTRALIZATIONS[word]
        else:
            self.neutralization = _GROUP
            kind = fields.get(word)
            if kind is None:
                raise ValueError(
                    "neutralization must be 'none', 'market' or the name of a group field; "
                    f"the panel has no field '{word}'"
                )
            if kind == "matrix":
                self.groups = np.ascontiguousarray(matrices[word], dtype=np.float64)
            elif kind == "group":
                native = {name: payload for name, field_kind, payload in panel._native()[3] if field_kind == "group"}
                self.groups = np.ascontiguousarray(native[word], dtype=np.float64).reshape(self.shape)
            else:
                raise ValueError(f"neutralization names the {kind} field '{word}': a group field is needed")
        integer_dates = np.issubdtype(np.asarray(panel.dates).dtype, np.integer)
        self.first = 0
        if settings.start is not None:
            self.first = int(np.searchsorted(self.days, _day(settings.start, integer_dates), "left"))
        self.end = len(self.days)
        if settings.end is not None:
            self.end = int(np.searchsorted(self.days, _day(settings.end, integer_dates), "right"))
        self.end = max(self.end, self.first)
        self.settings = settings

    def arguments(self) -> MarketArguments:
        s = self.settings
        return (
            self.returns,
            self.universe,
            self.years,
            self.first,
            self.end,
            s.delay,
            s.decay,
            self.neutralization,
            self.groups,
            float(s.truncation),
            float(s.booksize),
        )


# ---- One alpha's results --------------------------------------------------------------------------


class _Outcome:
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


def _fill(outcome: _Outcome, result: tuple[Any, ...], dates: int) -> None:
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


# ---- The pool -------------------------------------------------------------------------------------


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
        out = np.frombuffer(_pool_query(self._prepared, array, _threads(threads), False), dtype=np.float64)
        out = out.reshape(len(array), self.pnl.shape[1])
        return out[0] if single else out

    def max_correlation(self, candidates: Any, *, threads: int | None = None) -> Any:
        """The largest correlation of each candidate with the series, NaN ones left out; NaN if
        none: a float for one series, else an array."""
        array, single = self._candidates(candidates)
        out = np.frombuffer(_pool_query(self._prepared, array, _threads(threads), True), dtype=np.float64)
        return float(out[0]) if single else out.copy()


def _aligned_pool(
    pool: Any, market: _Market, settings: Settings, panel: Any
) -> tuple[np.ndarray | Pool, list[str] | None]:
    """The pool as float64 (dates, series) on the panel's dates (or as prepared), and the series'
    fingerprints when it comes from a store."""
    if isinstance(pool, Pool):
        if pool.shape[0] != len(market.days):
            raise ValueError(f"pool must have {len(market.days)} dates, not {pool.shape[0]}")
        return pool, None
    if hasattr(pool, "pool") and callable(pool.pool):
        dates, pnl, fingerprints = pool.pool(panel_fingerprint=panel.fingerprint, settings_key=settings.key())
        aligned = np.full((len(market.days), len(fingerprints)), np.nan)
        dates = np.asarray(dates, dtype=np.int64)
        if len(dates) and len(fingerprints):
            rows = np.searchsorted(market.days, dates)
            inside = rows < len(market.days)
            inside[inside] = market.days[rows[inside]] == dates[inside]
            aligned[rows[inside]] = np.asarray(pnl, dtype=np.float64)[inside]
        return aligned, list(fingerprints)
    array = np.ascontiguousarray(pool, dtype=np.float64)
    if array.ndim == 1:
        array = array[:, None]
    if array.ndim != 2 or array.shape[0] != len(market.days):
        raise ValueError(f"pool must be an array of (dates, series) with {len(market.days)} dates, not {array.shape}")
    return np.ascontiguousarray(array), None


def _gate(
    outcomes: list[_Outcome], pool: np.ndarray | Pool | None, fingerprints: list[str] | None, threads: int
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


# ---- The inputs -----------------------------------------------------------------------------------


def _items(alphas: Any) -> list[Any]:
    """The alphas as a list of texts, Alpha objects and values arrays."""
    from .core import Alpha

    if isinstance(alphas, str | Alpha):
        return [alphas]
    if isinstance(alphas, np.ndarray):
        if alphas.ndim == 2:
            return [alphas]
        if alphas.ndim == 3:
            return list(alphas)
        raise ValueError(f"values must be an array of (dates, instruments), not of {alphas.ndim} dimensions")
    if hasattr(alphas, "to_pylist"):  # a pyarrow array or chunked array
        return list(alphas.to_pylist())
    if hasattr(alphas, "to_list"):  # a pandas or Polars series
        return list(alphas.to_list())
    if isinstance(alphas, Iterable):
        return list(alphas)
    raise TypeError(f"alphas must be a text, an Alpha, values or a sequence of them, not {type(alphas).__name__}")


def _parse_error(text: str) -> str | None:
    from .core import parse

    try:
        parse(text)
    except ValueError as error:
        return str(error)
    return None


def _threads(threads: int | None) -> int:
    if threads is None:
        return 0
    if not _is_integer(threads) or threads < 0:
        raise ValueError(f"threads must be None or a count (0: one per processor), not {threads!r}")
    return int(threads)


# ---- simulate -------------------------------------------------------------------------------------


def simulate(
    alphas: Union[str, "Alpha", np.ndarray, Sequence[Any], Any],
    panel: Any,
    settings: Settings = Settings(),
    *,
    pool: Any = None,
    store: Any = None,
    threads: int | None = None,
    progress: Callable[[int], None] | None = None,
) -> Simulation:
    """Simulates the books of alphas on a panel.

    ``alphas``: a text, an Alpha, a values array (dates, instruments), or a sequence or column of
    them. Texts are evaluated with ``zephlar.evaluate_batch``; a rejected text or one whose
    evaluation fails gives a row with ``ok`` False and its error. ``pool``: earlier PnL series as
    float64 (dates, series) on the panel's dates (NaN where absent), a ``Pool`` of them prepared
    for many calls, or a store. ``store``: a
    results store (``zephlar.Store``): alphas already stored for these settings and this panel are
    read back instead of simulated, new ones are gated against the store's series and put in it.
    ``threads``: native threads, None for one per processor. ``progress``, when given, is called
    with the number of alphas done as each chunk of them is.
    """
    if not isinstance(settings, Settings):
        raise TypeError(f"settings must be a Settings, not {type(settings).__name__}")
    workers = _threads(threads)
    market = _Market(panel, settings)
    dates, instruments = market.shape
    items = _items(alphas)
    outcomes: list[_Outcome] = []
    texts: list[tuple[int, str]] = []  # (row, text) of the texts to evaluate
    first_of: dict[str, int] = {}      # fingerprint -> the row that evaluates it
    copies: list[tuple[int, int]] = []  # (row, the row it repeats)
    values: list[tuple[int, np.ndarray]] = []

    from . import normalize
    from .core import Alpha

    for row, item in enumerate(items):
        if isinstance(item, str | Alpha):
            try:
                form = normalize(item)
            except ValueError as error:
                outcome = _Outcome(item if isinstance(item, str) else None)
                outcome.error = str(error)
                outcomes.append(outcome)
                continue
            text = item if isinstance(item, str) else form.text
            outcome = _Outcome(text, form.fingerprint)
            outcome.canonical = form.text
            outcomes.append(outcome)
            if form.fingerprint in first_of:
                copies.append((row, first_of[form.fingerprint]))
            else:
                first_of[form.fingerprint] = row
                texts.append((row, text))
        else:
            array = np.ascontiguousarray(item, dtype=np.float64)
            if array.shape != (dates, instruments):
                raise ValueError(f"values must have the panel's shape {(dates, instruments)}, not {array.shape}")
            outcomes.append(_Outcome())
            values.append((row, array))

    key = settings.key()
    if store is not None and texts:
        wanted = {(outcomes[row].fingerprint, key, panel.fingerprint): row for row, _ in texts}
        found = store.get_many(list(wanted))
        for stored_key, result in found.items():
            outcome = outcomes[wanted[stored_key]]
            outcome.ok = True
            outcome.stored = True
            outcome.stats = {name: result.stats.get(name) for name in STATISTICS}
            outcome.yearly = [dict(year) for year in result.yearly]
            pnl = np.full(dates, np.nan)
            rows = np.searchsorted(market.days, np.asarray(result.dates, dtype=np.int64))
            inside = rows < dates
            pnl[rows[inside]] = np.asarray(result.pnl, dtype=np.float64)[inside]
            outcome.pnl = pnl
        texts = [(row, text) for row, text in texts if not outcomes[row].stored]

    arguments = market.arguments()
    chunk = max(1, min(_CHUNK_ALPHAS, _CHUNK_BYTES // max(1, dates * instruments * 8)))

    text_of = dict(texts)

    def run(batch: list[tuple[int, np.ndarray]]) -> None:
        results = _simulate([array for _, array in batch], *arguments, workers)
        for (row, _), result in zip(batch, results):
            _fill(outcomes[row], result, dates)
        if store is not None:
            # Each chunk is kept as soon as it is done: a run stopped midway loses only its chunk.
            _put(store, outcomes, [(row, text_of[row]) for row, _ in batch if row in text_of], key, panel, market)
        if progress is not None:
            progress(len(batch))

    if progress is not None:
        progress(len(items) - len(values) - len(texts))  # rejected, repeated or read back
    for start in range(0, len(values), chunk):
        run(values[start : start + chunk])
    values.clear()
    if texts:
        for pending in _chunks(_evaluated(texts, panel, threads, outcomes), chunk):
            run(pending)

    for row, original in copies:
        source = outcomes[original]
        outcome = outcomes[row]
        outcome.ok, outcome.error, outcome.stats = source.ok, source.error, source.stats
        outcome.yearly, outcome.pnl, outcome.stored = source.yearly, source.pnl, source.stored

    if pool is not None or store is not None:
        matrix, fingerprints = _aligned_pool(pool if pool is not None else store, market, settings, panel)
        _gate([o for o in outcomes if o.ok], matrix, fingerprints, workers)

    return _simulation(outcomes, panel, dates)


def _evaluated(
    texts: list[tuple[int, str]], panel: Any, threads: int | None, outcomes: list[_Outcome]
) -> Iterator[tuple[int, np.ndarray]]:
    """The values of each text that evaluates, in input order; failures are recorded."""
    from .evaluation import evaluate_batch

    alphas = [text for _, text in texts]
    for evaluated in evaluate_batch(alphas, panel, threads=threads, memory_limit=_EVALUATION_BYTES):
        row = texts[evaluated.index][0]
        if evaluated.ok:
            yield row, np.ascontiguousarray(evaluated.values, dtype=np.float64)
        else:
            outcomes[row].error = evaluated.error


def _chunks(pairs: Iterator[tuple[int, np.ndarray]], size: int) -> Iterator[list[tuple[int, np.ndarray]]]:
    pending: list[tuple[int, np.ndarray]] = []
    for pair in pairs:
        pending.append(pair)
        if len(pending) == size:
            yield pending
            pending = []
    if pending:
        yield pending


def _put(
    store: Any, outcomes: list[_Outcome], texts: list[tuple[int, str]], key: str, panel: Any, market: _Market
) -> None:
    from .store import StoredResult

    results = []
    for row, text in texts:
        outcome = outcomes[row]
        if not outcome.ok or outcome.pnl is None or outcome.stats is None:
            continue
        if outcome.fingerprint is None or outcome.canonical is None:
            continue  # stored results are found by these
        days = np.flatnonzero(~np.isnan(outcome.pnl))
        results.append(
            StoredResult(
                fingerprint=outcome.fingerprint,
                settings_key=key,
                panel_fingerprint=panel.fingerprint,
                canonical_text=outcome.canonical,
                first_text=text,
                stats=dict(outcome.stats),
                yearly=[dict(year) for year in outcome.yearly],
                dates=market.days[days].copy(),
                pnl=outcome.pnl[days].copy(),
            )
        )
    if results:
        store.put_many(results)


def _simulation(outcomes: list[_Outcome], panel: Any, dates: int) -> Simulation:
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
