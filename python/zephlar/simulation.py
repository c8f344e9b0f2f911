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

from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any, Union

import numpy as np

from . import _native  # noqa: F401  registers zephlar._stages
from ._simulation_pool import Pool, aligned_pool, gate
from ._simulation_results import (
    STATISTICS,
    Outcome,
    Simulation,
    fill_outcome,
    simulation_of,
)
from ._simulation_results import STATS_COLUMNS as STATS_COLUMNS
from ._simulation_results import YEARLY_COLUMNS as YEARLY_COLUMNS
from ._simulation_settings import Settings, day_number, epoch_days, thread_count
from ._stages import _simulate

if TYPE_CHECKING:
    from .core import Alpha

__all__ = ["Pool", "Settings", "Simulation", "simulate", "STATISTICS"]

_NEUTRALIZATIONS = {"none": 0, "market": 1}
_GROUP = 2
# Bytes of evaluated values held at once before a chunk of alphas is simulated and freed.
_CHUNK_BYTES = 1 << 29
# Bytes of shared intermediate results the evaluation keeps for later alphas: with a chunk of
# values, the simulation's rows and the evaluation's own, a run stays within about 2 GiB over the
# panel.
_EVALUATION_BYTES = 3 << 28
_CHUNK_ALPHAS = 64
# What the native simulation takes after the alphas: returns, universe, years, first day, end day,
# delay, decay, neutralization, groups, truncation, booksize.
MarketArguments = tuple[
    np.ndarray, "np.ndarray | None", np.ndarray, int, int, int, int, int, "np.ndarray | None", float, float
]


class _Market:
    """The arrays of a panel that the native simulation reads, for one set of settings."""

    def __init__(self, panel: Any, settings: Settings) -> None:
        dates, instruments = panel.shape
        self.shape = (int(dates), int(instruments))
        self.days = epoch_days(panel.dates)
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
            self.first = int(np.searchsorted(self.days, day_number(settings.start, integer_dates), "left"))
        self.end = len(self.days)
        if settings.end is not None:
            self.end = int(np.searchsorted(self.days, day_number(settings.end, integer_dates), "right"))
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
    workers = thread_count(threads)
    market = _Market(panel, settings)
    dates, instruments = market.shape
    items = _items(alphas)
    outcomes: list[Outcome] = []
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
                outcome = Outcome(item if isinstance(item, str) else None)
                outcome.error = str(error)
                outcomes.append(outcome)
                continue
            text = item if isinstance(item, str) else form.text
            outcome = Outcome(text, form.fingerprint)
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
            outcomes.append(Outcome())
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
            fill_outcome(outcomes[row], result, dates)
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
        matrix, fingerprints = aligned_pool(pool if pool is not None else store, market.days, settings, panel)
        gate([o for o in outcomes if o.ok], matrix, fingerprints, workers)

    return simulation_of(outcomes, panel, dates)


def _evaluated(
    texts: list[tuple[int, str]], panel: Any, threads: int | None, outcomes: list[Outcome]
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
    store: Any, outcomes: list[Outcome], texts: list[tuple[int, str]], key: str, panel: Any, market: _Market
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
