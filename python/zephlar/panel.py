"""The data alphas are evaluated on: ``Panel``, dates × instruments with named fields and a universe.

A panel has D dates (strictly increasing, datetime64 or integers) and N instruments (unique labels).
Each field is of one of three kinds:

* ``matrix``: float64 (D, N), date-major and C-contiguous; NaN is missing. A caller's array that
  already has that form is used in place, not copied.
* ``group``: integer ids (D, N) held as int64; -1 is no group.
* ``vector``: a list of float64 per cell, as ``(offsets, values)``: the list of cell c = t·N + i is
  ``values[offsets[c]:offsets[c + 1]]``; a missing cell is an empty list.

and an optional universe, a bool (D, N) array (absent: every cell is in).

The panel views the arrays it is given and assumes nobody changes them afterwards: its fingerprint
and the arrays the native evaluator reads are computed once.

Constructors:

* ``Panel(dates, instruments, matrices=..., groups=..., vectors=..., universe=...)`` from arrays;
* ``Panel.from_frames``: wide pandas DataFrames (index dates, columns instruments);
* ``Panel.from_long``: one row per (date, instrument), from pandas, Polars or any Arrow table;
* ``Panel.from_parquet``: the same from Parquet files, reading only what is asked;
* ``Panel.synthetic``: a deterministic market-like panel for tests and benchmarks.

Column kinds in a long table (``from_long``, ``from_parquet``):

* numbers (floating, integer, decimal) and booleans become matrix fields (booleans as 1 and 0).
  Integer columns are read as values, not ids: an integer column may as well hold counts or shares,
  and a matrix used where a group is expected is read as ids anyway, so nothing is lost;
* strings and dictionary-encoded (categorical) columns become group fields: the distinct labels,
  sorted, get ids 0 … k−1, kept as ``panel.group_labels[name]`` (label of id k at position k); a
  null is no group;
* lists of numbers become vector fields; a null list is an empty list, a null element NaN;
* any other type is an error, so that no column is dropped unnoticed.
"""

from __future__ import annotations

import hashlib
import sys
from collections.abc import Iterable, Mapping
from types import MappingProxyType
from typing import TYPE_CHECKING, Any, Literal, Optional, Union

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    import os

    import pandas  # type: ignore[import-untyped, unused-ignore]
    import pyarrow  # type: ignore[import-untyped, unused-ignore]

__all__ = ["Panel"]

Kind = Literal["matrix", "group", "vector"]
FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
BoolArray = npt.NDArray[np.bool_]
Vector = tuple[IntArray, FloatArray]
NativeField = tuple[str, Kind, Union[FloatArray, Vector]]
Native = tuple[int, int, Optional[npt.NDArray[np.uint8]], list[NativeField]]

# Group ids reach the evaluator as float64, which holds every integer up to 2**53 exactly; past
# that two ids could become one.
MAX_GROUP_ID = 2**53
HASH_BLOCK = 1 << 16  # elements hashed at a time, so that canonical NaNs need no full copy
SYNTHETIC_START = "2010-01-04"
ADV_WINDOWS = (5, 10, 15, 20, 30, 40, 50, 60, 81, 120, 150, 180)
ADV_BLOCK = 32  # rows of a synthetic panel's average dollar volumes computed at a time


class Panel:
    """Dates × instruments with matrix, group and vector fields and an optional universe."""

    def __init__(
        self,
        dates: npt.ArrayLike,
        instruments: npt.ArrayLike,
        *,
        matrices: Mapping[str, npt.ArrayLike],
        groups: Optional[Mapping[str, npt.ArrayLike]] = None,
        vectors: Optional[Mapping[str, tuple[npt.ArrayLike, npt.ArrayLike]]] = None,
        universe: Optional[npt.ArrayLike] = None,
    ) -> None:
        self._dates = _check_dates(dates)
        self._instruments = _check_instruments(instruments)
        shape = (len(self._dates), len(self._instruments))
        self._shape = shape
        fields: dict[str, Kind] = {}
        self._matrices = {
            name: _check_matrix(name, value, shape)
            for name, value in _named(matrices, "matrix", "matrices", fields).items()
        }
        self._groups = {
            name: _check_group(name, value, shape)
            for name, value in _named(groups, "group", "groups", fields).items()
        }
        self._vectors = {
            name: _check_vector(name, value, shape[0] * shape[1])
            for name, value in _named(vectors, "vector", "vectors", fields).items()
        }
        self._fields = fields
        self._universe = None if universe is None else _check_universe(universe, shape)
        self._group_labels: dict[str, npt.NDArray[Any]] = {}
        self._fingerprint: Optional[str] = None
        self._native_view: Optional[Native] = None

    # -- what a panel holds ------------------------------------------------------------------

    @property
    def dates(self) -> npt.NDArray[Any]:
        """The D dates, strictly increasing (datetime64 or integers)."""
        return self._dates

    @property
    def instruments(self) -> npt.NDArray[Any]:
        """The N instrument labels, unique."""
        return self._instruments

    @property
    def shape(self) -> tuple[int, int]:
        """(D, N): dates × instruments."""
        return self._shape

    @property
    def matrices(self) -> Mapping[str, FloatArray]:
        """Matrix fields: float64 (D, N), C-contiguous, NaN for missing."""
        return MappingProxyType(self._matrices)

    @property
    def groups(self) -> Mapping[str, IntArray]:
        """Group fields: int64 ids (D, N), -1 for no group."""
        return MappingProxyType(self._groups)

    @property
    def vectors(self) -> Mapping[str, Vector]:
        """Vector fields: (offsets int64 of D·N + 1 entries, values float64), cells date-major."""
        return MappingProxyType(self._vectors)

    @property
    def universe(self) -> Optional[BoolArray]:
        """The bool (D, N) universe, or None when every cell is in."""
        return self._universe

    @property
    def fields(self) -> Mapping[str, Kind]:
        """Every field's kind by name: matrices, then groups, then vectors, each in given order."""
        return MappingProxyType(self._fields)

    @property
    def group_labels(self) -> Mapping[str, npt.NDArray[Any]]:
        """For groups built from labels: the label of id k at position k."""
        return MappingProxyType(self._group_labels)

    @property
    def fingerprint(self) -> str:
        """32 hex digits identifying the panel's content (blake2b, 128 bits).

        Covers the shape, dates, instruments, each field's name, kind and values, and the
        universe. Two panels with equal content have equal fingerprints, whatever the order their
        fields were given in, the integer or float type their groups came in, the unit their dates
        are held in (when the dates are equal), or the bits of a NaN; a universe where every cell is
        in counts as none. Group labels are not covered: they name ids but change no value.
        """
        if self._fingerprint is None:
            self._fingerprint = self._compute_fingerprint()
        return self._fingerprint

    def __repr__(self) -> str:
        days, count = self._shape
        ends = self._dates[[0, -1]] if days else self._dates
        if ends.dtype.kind == "M" and np.array_equal(ends.astype("datetime64[D]"), ends):
            ends = ends.astype("datetime64[D]")
        span = f" {ends[0]} … {ends[-1]}" if days else ""
        parts = [f"{days} dates{span} × {count} instruments"]
        for kind, plural in (("matrix", "matrices"), ("group", "groups"), ("vector", "vectors")):
            names = [name for name, of in self._fields.items() if of == kind]
            if names:
                parts.append(f"{plural}: {', '.join(names)}")
        if self._universe is not None:
            parts.append(f"universe: {int(self._universe.sum())} of {days * count} cells in")
        return f"Panel({'; '.join(parts)})"

    # -- what the native evaluator reads -----------------------------------------------------

    def _native(self) -> Native:
        """``(dates, instruments, universe, fields)`` for the native evaluator.

        ``universe`` is uint8 C-contiguous (D, N) or None; ``fields`` holds ``(name, kind,
        payload)``: a matrix's float64 array, a group's ids as float64 with NaN for no group, or a
        vector's ``(offsets, values)``. The arrays are built once and kept on the panel, so they
        live as long as it does.
        """
        if self._native_view is None:
            universe = None if self._universe is None else self._universe.view(np.uint8)
            fields: list[NativeField] = []
            for name, kind in self._fields.items():
                payload: Union[FloatArray, Vector]
                if kind == "matrix":
                    payload = self._matrices[name]
                elif kind == "group":
                    ids = self._groups[name]
                    payload = ids.astype(np.float64)
                    payload[ids == -1] = np.nan
                else:
                    payload = self._vectors[name]
                fields.append((name, kind, payload))
            self._native_view = (self._shape[0], self._shape[1], universe, fields)
        days, count, universe, fields = self._native_view
        return days, count, universe, list(fields)

    # -- constructors ------------------------------------------------------------------------

    @classmethod
    def from_frames(
        cls,
        matrices: Mapping[str, pandas.DataFrame],
        *,
        groups: Optional[Mapping[str, pandas.DataFrame]] = None,
        universe: Optional[pandas.DataFrame] = None,
    ) -> Panel:
        """A panel from wide pandas DataFrames: index dates, columns instruments.

        The frames are aligned on the union of their dates and of their instruments, both sorted;
        a cell a frame lacks is NaN in a matrix, no group in a group and outside the universe.
        Matrix frames hold numbers (booleans as 1 and 0, nullable types with NA as NaN). A group
        frame holds integer ids (floats with NaN accepted, as in the constructor), or labels
        (strings, categories): the distinct labels, sorted, get ids 0 … k−1, kept as
        ``group_labels[name]``. The universe frame holds booleans (NA is outside).
        """
        pd = _pandas()
        is_bool_dtype, is_numeric_dtype = pd.api.types.is_bool_dtype, pd.api.types.is_numeric_dtype

        frames: list[tuple[str, str, pandas.DataFrame]] = []
        for kind, given in (("matrix", matrices), ("group", groups or {})):
            if not isinstance(given, Mapping):
                raise TypeError(
                    f"{kind} frames must be a mapping of name to DataFrame, got {type(given).__name__}"
                )
            frames += [(kind, name, frame) for name, frame in given.items()]
        if universe is not None:
            frames.append(("universe", "universe", universe))
        if not frames:
            raise ValueError("from_frames needs at least one frame")
        for kind, name, frame in frames:
            what = _what(kind, name)
            if not isinstance(frame, pd.DataFrame):
                raise TypeError(f"{what} must be a pandas DataFrame, got {type(frame).__name__}")
            for axis, keys in (("date", frame.index), ("instrument", frame.columns)):
                if not keys.is_unique:
                    duplicate = keys[keys.duplicated()][0]
                    raise ValueError(f"{what} has the {axis} {duplicate!r} more than once")

        index, columns = frames[0][2].index, frames[0][2].columns
        for _, _, frame in frames[1:]:
            index, columns = index.union(frame.index, sort=False), columns.union(frame.columns, sort=False)
        try:
            index, columns = index.sort_values(), columns.sort_values()
        except TypeError as error:
            raise TypeError(f"the frames' dates or instruments cannot be sorted together: {error}") from None
        if isinstance(index, pd.DatetimeIndex) and index.tz is not None:
            raise TypeError(f"dates must have no time zone, got {index.tz}; convert them first")

        matrix_values: dict[str, FloatArray] = {}
        group_values: dict[str, npt.NDArray[Any]] = {}
        labels: dict[str, npt.NDArray[Any]] = {}
        in_universe: Optional[BoolArray] = None
        for kind, name, frame in frames:
            what = _what(kind, name)
            if kind == "matrix":
                _frame_dtypes(frame, what, lambda d: is_numeric_dtype(d) or is_bool_dtype(d), "numbers")
                aligned = frame.reindex(index=index, columns=columns)
                matrix_values[name] = aligned.to_numpy(dtype=np.float64, na_value=np.nan)
            elif kind == "group":
                aligned = frame.reindex(index=index, columns=columns)
                if all(is_numeric_dtype(d) and not is_bool_dtype(d) for d in frame.dtypes):
                    group_values[name] = aligned.to_numpy(dtype=np.float64, na_value=np.nan)
                    continue
                _frame_dtypes(frame, what, _is_label_dtype, "integer ids or labels (strings, categories)")
                codes, uniques = _factorize(aligned.to_numpy(dtype=object).ravel(), what)
                group_values[name] = codes.reshape(aligned.shape)
                labels[name] = uniques
            else:
                _frame_dtypes(frame, what, is_bool_dtype, "booleans")
                filled = frame.reindex(index=index, columns=columns, fill_value=False)
                in_universe = filled.to_numpy(dtype=bool, na_value=False)

        panel = cls(
            index.to_numpy(),
            columns.to_numpy(),
            matrices=matrix_values,
            groups=group_values,
            universe=in_universe,
        )
        panel._group_labels = labels
        return panel

    @classmethod
    def from_long(cls, table: Any, *, date: str = "date", instrument: str = "instrument") -> Panel:
        """A panel from a long table: one row per (date, instrument), one column per field.

        ``table`` is a pandas DataFrame (``date`` and ``instrument`` may be index levels), a Polars
        DataFrame, or any object exporting the Arrow PyCapsule interface (``__arrow_c_stream__``
        or ``__arrow_c_array__``), e.g. a pyarrow Table. Needs pyarrow. Column kinds are as the
        module describes. Dates and instruments are the distinct values of their columns, sorted;
        a cell with no row is missing in every field. Two rows for one (date, instrument) are an
        error, as is a null date or instrument. The universe is absent.
        """
        return cls._from_arrow(_arrow_table(table, (date, instrument)), date, instrument)

    @classmethod
    def from_parquet(
        cls,
        path_or_dir: Union[str, os.PathLike[str]],
        *,
        date: str = "date",
        instrument: str = "instrument",
        fields: Optional[Iterable[str]] = None,
        start: Any = None,
        end: Any = None,
    ) -> Panel:
        """A panel from long-format Parquet: a file, or a directory of files with one schema.

        Reads only the ``date`` and ``instrument`` columns and ``fields`` (default: every other
        column), and only the rows with ``start <= date <= end`` (either bound may be None); the
        bounds are converted to the date column's type and given to the reader, so row groups
        whose statistics lie outside are skipped. Columns become fields as in ``from_long``.
        """
        import pyarrow.dataset as ds  # type: ignore[import-untyped, unused-ignore]

        dataset = ds.dataset(path_or_dir, format="parquet")
        names = dataset.schema.names
        for key in (date, instrument):
            if key not in names:
                raise ValueError(f"no column {key!r} in {path_or_dir}; its columns are {names}")
        if fields is None:
            wanted = [name for name in names if name not in (date, instrument)]
        else:
            if isinstance(fields, str):
                raise TypeError("fields must be a list of column names, not one string")
            wanted = list(dict.fromkeys(fields))
            unknown = [name for name in wanted if name not in names]
            if unknown:
                raise ValueError(f"fields {unknown} are not columns of {path_or_dir}; its columns are {names}")
            keys = [name for name in wanted if name in (date, instrument)]
            if keys:
                raise ValueError(f"fields {keys} are the date or instrument column, not fields")
        date_type = dataset.schema.field(date).type
        condition = None
        for bound, value in (("start", start), ("end", end)):
            if value is None:
                continue
            scalar = _bound(value, date_type, bound)
            term = ds.field(date) >= scalar if bound == "start" else ds.field(date) <= scalar
            condition = term if condition is None else condition & term
        table = dataset.to_table(columns=[date, instrument, *wanted], filter=condition)
        return cls._from_arrow(table, date, instrument)

    @classmethod
    def synthetic(cls, days: int, instruments: int, *, seed: int = 0) -> Panel:
        """A deterministic, market-like panel: the same ``(days, instruments, seed)``, the same panel
        (with one numpy version: numpy may change what its generators draw between versions).

        * Dates: business days (Monday to Friday) from 2010-01-04, datetime64[D]; instruments
          ``I0``, ``I1``, … zero-padded to one width.
        * Prices follow a random walk in logs with a market and a sector factor: ``open``,
          ``high``, ``low``, ``close``, ``vwap`` (low ≤ open, close, vwap ≤ high), ``volume``
          (whole shares), ``cap`` (close × shares outstanding, in currency units), and
          ``returns``, the close-to-close simple return close[t] / close[t−1] − 1, NaN on the first
          date and where either close is missing.
        * ``adv{d}`` for d in 5, 10, 15, 20, 30, 40, 50, 60, 81, 120, 150, 180: the mean of
          close × volume over the cells with data among the last d dates (this one included),
          NaN for the first d − 1 dates and on cells without data. The mean skips missing days
          rather than needing d of them: with 5% of cells missing, a full-window rule would leave
          the long windows almost empty.
        * Groups ``sector``, ``industry``, ``subindustry`` with nested codes: industry =
          subindustry // 100 and sector = industry // 100 (so subindustry determines industry
          determines sector); a few instruments change subindustry once, part way.
        * Vector ``trades``: 0 to 3 trade sizes per cell (100 to 1,900 shares, in lots of 100),
          empty where the cell has no data.
        * Missing data: about 5% of the cells of listed instruments have no data (NaN in every
          matrix, no trades; their groups stay); about 5% of the instruments are delisted at a
          random date in the last 90% of the span, after which every matrix is NaN and every
          group is no group. The universe is where close is valid.
        """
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

        return cls(
            dates,
            labels,
            matrices=matrices,
            groups=groups,
            vectors={"trades": (offsets, trades)},
            universe=~absent,
        )

    # -- internals ---------------------------------------------------------------------------

    @classmethod
    def _from_arrow(cls, table: pyarrow.Table, date: str, instrument: str) -> Panel:
        pa = _pyarrow()
        names = table.column_names
        if len(set(names)) != len(names):
            duplicate = next(name for name in names if names.count(name) > 1)
            raise ValueError(f"the table has two columns named {duplicate!r}")
        for key in (date, instrument):
            if key not in names:
                raise ValueError(f"no column {key!r} in the table; its columns are {names}")
        dates, date_row = _keys(table.column(date), f"date column {date!r}", _is_date_type, "dates or integers")
        instruments, instrument_row = _keys(
            table.column(instrument), f"instrument column {instrument!r}", _is_key_type, "strings or integers"
        )
        count = len(instruments)
        cells = len(dates) * count
        cell = date_row * count + instrument_row
        repeats = np.bincount(cell, minlength=cells)
        if cells and repeats.max() > 1:
            twice = int(np.flatnonzero(repeats > 1)[0])
            rows = np.flatnonzero(cell == twice)[:2]
            raise ValueError(
                f"two rows for date {dates[twice // count]} and instrument {instruments[twice % count]!r}: "
                f"rows {rows[0]} and {rows[1]}"
            )

        matrices: dict[str, FloatArray] = {}
        groups: dict[str, IntArray] = {}
        vectors: dict[str, Vector] = {}
        labels: dict[str, npt.NDArray[Any]] = {}
        for name in names:
            if name in (date, instrument):
                continue
            column = table.column(name)
            kind = column.type
            if _is_number_type(kind):
                values = np.full(cells, np.nan)
                values[cell] = _floats(column)
                matrices[name] = values.reshape(len(dates), count)
            elif _is_label_type(kind) or pa.types.is_dictionary(kind):
                codes, labels[name] = _label_codes(column)
                ids = np.full(cells, -1, dtype=np.int64)
                ids[cell] = codes
                groups[name] = ids.reshape(len(dates), count)
            elif _is_list_type(kind) and _is_number_type(kind.value_type):
                vectors[name] = _scatter_lists(column, cell, cells)
            else:
                raise TypeError(
                    f"column {name!r} has type {kind}, which makes no field: numbers make matrices, "
                    "strings and categories groups, lists of numbers vectors"
                )
        panel = cls(dates, instruments, matrices=matrices, groups=groups, vectors=vectors)
        panel._group_labels = labels
        return panel

    def _compute_fingerprint(self) -> str:
        digest = hashlib.blake2b(digest_size=16, person=b"zephlar.panel.1")
        _feed(digest, b"shape", np.array(self._shape, dtype=np.int64).tobytes())
        tag, dates = _canonical_dates(self._dates)
        _feed(digest, b"dates:" + tag, dates.tobytes())
        _feed(digest, b"instruments", _label_bytes(self._instruments))
        for name in sorted(self._fields):
            kind = self._fields[name]
            _feed(digest, b"field:" + kind.encode(), name.encode())
            if kind == "matrix":
                _feed_floats(digest, self._matrices[name])
            elif kind == "group":
                _feed(digest, b"ids", self._groups[name].data.cast("B"))
            else:
                offsets, values = self._vectors[name]
                _feed(digest, b"offsets", offsets.data.cast("B"))
                _feed_floats(digest, values)
        if self._universe is None or self._universe.all():
            _feed(digest, b"universe", b"all")
        else:
            _feed(digest, b"universe", self._universe.view(np.uint8).data.cast("B"))
        return digest.hexdigest()


# -- checking the constructor's arguments --------------------------------------------------------


def _check_dates(dates: npt.ArrayLike) -> npt.NDArray[Any]:
    values = np.ascontiguousarray(dates)
    if values.ndim != 1:
        raise ValueError(f"dates must be 1-D, got shape {values.shape}")
    if values.dtype.kind not in "Miu":
        raise TypeError(f"dates must be datetime64 or integers, got dtype {values.dtype}")
    if values.dtype.kind == "M" and np.isnat(values).any():
        raise ValueError(f"dates[{int(np.flatnonzero(np.isnat(values))[0])}] is NaT")
    after = np.flatnonzero(values[1:] <= values[:-1])
    if after.size:
        at = int(after[0]) + 1
        how = "repeats" if values[at] == values[at - 1] else "is before"
        raise ValueError(
            f"dates must be strictly increasing: "
            f"dates[{at}] = {values[at]} {how} dates[{at - 1}] = {values[at - 1]}"
        )
    return values


def _check_instruments(instruments: npt.ArrayLike) -> npt.NDArray[Any]:
    labels = np.ascontiguousarray(instruments)
    if labels.ndim != 1:
        raise ValueError(f"instruments must be 1-D, got shape {labels.shape}")
    if labels.dtype.kind not in "UOSiu":
        raise TypeError(f"instruments must be labels (strings or integers), got dtype {labels.dtype}")
    seen: dict[Any, int] = {}
    for at, label in enumerate(labels.tolist()):
        first = seen.setdefault(label, at)
        if first != at:
            raise ValueError(f"instruments must be unique: {label!r} is at positions {first} and {at}")
    return labels


def _named(
    given: Optional[Mapping[str, Any]], kind: Kind, argument: str, fields: dict[str, Kind]
) -> Mapping[str, Any]:
    """``given`` (None: empty), its names checked and entered in ``fields`` as of ``kind``."""
    if given is None:
        return {}
    if not isinstance(given, Mapping):
        raise TypeError(f"{argument} must be a mapping of field name to array, got {type(given).__name__}")
    for name in given:
        if not isinstance(name, str) or not name:
            raise TypeError(f"{argument}: a field name must be a non-empty string, got {name!r}")
        if name in fields:
            raise ValueError(f"field {name!r} is given both as a {fields[name]} and as a {kind}")
        fields[name] = kind
    return given


def _check_shape(what: str, values: npt.NDArray[Any], shape: tuple[int, int]) -> None:
    if values.shape != shape:
        raise ValueError(f"{what} has shape {values.shape}; the panel's (dates, instruments) is {shape}")


def _check_matrix(name: str, value: npt.ArrayLike, shape: tuple[int, int]) -> FloatArray:
    values = np.asarray(value)
    if values.dtype.kind not in "biuf":
        raise TypeError(f"matrix {name!r} must hold numbers, got dtype {values.dtype}")
    _check_shape(f"matrix {name!r}", values, shape)
    return np.ascontiguousarray(values, dtype=np.float64)


def _check_group(name: str, value: npt.ArrayLike, shape: tuple[int, int]) -> IntArray:
    ids = np.asarray(value)
    if ids.dtype.kind not in "iuf":
        raise TypeError(
            f"group {name!r} must hold integer ids (or integral floats with NaN), got dtype {ids.dtype}"
        )
    _check_shape(f"group {name!r}", ids, shape)
    if ids.dtype.kind == "f":
        missing = np.isnan(ids)
        with np.errstate(invalid="ignore"):
            bad = ~missing & ~(np.isfinite(ids) & (ids == np.floor(ids)) & (np.abs(ids) <= MAX_GROUP_ID))
        if bad.any():
            t, i = np.argwhere(bad)[0]
            raise ValueError(
                f"group {name!r}: [{t}, {i}] = {ids[t, i]} is no id "
                "(ids are integers within ±2**53, NaN for no group)"
            )
        return np.ascontiguousarray(np.where(missing, -1, ids), dtype=np.int64)
    if ids.size and (ids.min() < -MAX_GROUP_ID or ids.max() > MAX_GROUP_ID):
        raise ValueError(f"group {name!r}: ids must lie within ±2**53, so that float64 holds each exactly")
    return np.ascontiguousarray(ids, dtype=np.int64)


def _check_vector(name: str, value: Any, cells: int) -> Vector:
    what = f"vector {name!r}"
    if not isinstance(value, (tuple, list)) or len(value) != 2:
        raise TypeError(f"{what} must be a pair (offsets, values), got {type(value).__name__}")
    offsets, values = np.asarray(value[0]), np.asarray(value[1])
    if offsets.ndim != 1 or offsets.dtype.kind not in "iu":
        raise TypeError(f"{what}: offsets must be a 1-D integer array, got {offsets.dtype} {offsets.shape}")
    if values.ndim != 1 or values.dtype.kind not in "biuf":
        raise TypeError(f"{what}: values must be a 1-D array of numbers, got {values.dtype} {values.shape}")
    if len(offsets) != cells + 1:
        raise ValueError(f"{what}: offsets has {len(offsets)} entries; dates × instruments + 1 = {cells + 1}")
    if offsets[0] != 0:
        raise ValueError(f"{what}: offsets must start at 0, got {offsets[0]}")
    if offsets[-1] != len(values):
        raise ValueError(f"{what}: offsets must end at len(values) = {len(values)}, got {offsets[-1]}")
    falls = np.flatnonzero(offsets[1:] < offsets[:-1])
    if falls.size:
        at = int(falls[0]) + 1
        raise ValueError(
            f"{what}: offsets must be non-decreasing: "
            f"offsets[{at}] = {offsets[at]} < offsets[{at - 1}] = {offsets[at - 1]}"
        )
    return np.ascontiguousarray(offsets, dtype=np.int64), np.ascontiguousarray(values, dtype=np.float64)


def _check_universe(value: npt.ArrayLike, shape: tuple[int, int]) -> BoolArray:
    universe = np.asarray(value)
    if universe.dtype != np.bool_:
        raise TypeError(f"universe must be a bool array, got dtype {universe.dtype}")
    _check_shape("universe", universe, shape)
    return np.ascontiguousarray(universe)


# -- fingerprint ---------------------------------------------------------------------------------


def _feed(digest: Any, tag: bytes, data: Union[bytes, memoryview]) -> None:
    digest.update(tag)
    digest.update(len(data).to_bytes(8, "little"))
    digest.update(data)


def _feed_floats(digest: Any, values: FloatArray) -> None:
    flat = values.reshape(-1)
    digest.update(b"floats")
    digest.update(flat.nbytes.to_bytes(8, "little"))
    for start in range(0, flat.size, HASH_BLOCK):
        block = flat[start : start + HASH_BLOCK]
        nan = np.isnan(block)
        if nan.any():
            block = block.copy()
            block[nan] = np.nan
        digest.update(block.data.cast("B"))


def _canonical_dates(dates: npt.NDArray[Any]) -> tuple[bytes, npt.NDArray[Any]]:
    """Dates in the coarsest unit that holds them exactly, so equal dates hash alike in any unit."""
    if dates.dtype.kind != "M":
        if dates.dtype.kind == "u" and dates.size and int(dates.max()) >= 2**63:
            return b"u8", dates.astype("<u8")
        return b"i8", dates.astype("<i8")
    for unit in ("D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as"):
        coarse = dates.astype(f"datetime64[{unit}]")
        if np.array_equal(coarse.astype(dates.dtype), dates):
            return unit.encode(), coarse.view("<i8")
    return np.datetime_data(dates.dtype)[0].encode(), dates.view("<i8")


def _label_bytes(labels: npt.NDArray[Any]) -> bytes:
    if labels.dtype.kind in "iu":
        return b"int:" + labels.astype("<i8").tobytes()
    items = labels.tolist()
    if all(isinstance(item, str) for item in items):
        encoded = [item.encode("utf-8", "surrogatepass") for item in items]
        prefix = b"str:"
    else:
        encoded = [f"{type(item).__qualname__}:{item!r}".encode("utf-8", "surrogatepass") for item in items]
        prefix = b"repr:"
    return prefix + b"".join(len(item).to_bytes(8, "little") + item for item in encoded)


# -- frames and Arrow tables -----------------------------------------------------------------

# pandas and pyarrow are optional: imported when a constructor that reads them is called.


def _pandas() -> Any:
    import pandas  # type: ignore[import-untyped, unused-ignore]

    return pandas


def _pyarrow() -> Any:
    import pyarrow  # type: ignore[import-untyped, unused-ignore]

    return pyarrow


def _pyarrow_compute() -> Any:
    import pyarrow.compute  # type: ignore[import-untyped, unused-ignore]

    return pyarrow.compute


def _what(kind: str, name: str) -> str:
    return "the universe frame" if kind == "universe" else f"{kind} {name!r}"


def _frame_dtypes(frame: pandas.DataFrame, what: str, accepts: Any, expected: str) -> None:
    for column, dtype in frame.dtypes.items():
        if not accepts(dtype):
            raise TypeError(f"{what}: column {column!r} has dtype {dtype}; expected {expected}")


def _is_label_dtype(dtype: Any) -> bool:
    pd = _pandas()
    is_string = pd.api.types.is_string_dtype(dtype)
    return bool(dtype == np.dtype(object) or is_string or isinstance(dtype, pd.CategoricalDtype))


def _factorize(values: npt.NDArray[Any], what: str) -> tuple[IntArray, npt.NDArray[Any]]:
    pd = _pandas()
    try:
        codes, uniques = pd.factorize(values, sort=True, use_na_sentinel=True)
    except TypeError as error:
        raise TypeError(f"{what}: its labels cannot be sorted together: {error}") from None
    return codes.astype(np.int64), np.asarray(uniques, dtype=object)


def _arrow_table(table: Any, keys: tuple[str, str]) -> pyarrow.Table:
    pd = sys.modules.get("pandas")
    if pd is not None and isinstance(table, pd.DataFrame):
        missing = [key for key in keys if key not in table.columns]
        if missing and all(key in table.index.names for key in missing):
            table = table.reset_index(level=missing)
        return _pyarrow().Table.from_pandas(table, preserve_index=False)
    pl = sys.modules.get("polars")
    if pl is not None and isinstance(table, pl.DataFrame):
        return table.to_arrow()
    pa = _pyarrow()
    if isinstance(table, pa.Table):
        return table
    if isinstance(table, pa.RecordBatch):
        return pa.Table.from_batches([table])
    if hasattr(table, "__arrow_c_stream__") or hasattr(table, "__arrow_c_array__"):
        return pa.table(table)
    raise TypeError(
        "from_long needs a pandas or Polars DataFrame or an Arrow table (an object with __arrow_c_stream__), "
        f"got {type(table).__name__}"
    )


def _is_date_type(kind: Any) -> bool:
    pa = _pyarrow()
    if pa.types.is_timestamp(kind) and kind.tz is not None:
        raise TypeError(f"dates must have no time zone, got {kind}; convert them first")
    return bool(pa.types.is_timestamp(kind) or pa.types.is_date(kind) or pa.types.is_integer(kind))


def _is_label_type(kind: Any) -> bool:
    types = _pyarrow().types
    is_string_view = getattr(types, "is_string_view", lambda _: False)  # older pyarrow has none
    return bool(types.is_string(kind) or types.is_large_string(kind) or is_string_view(kind))


def _is_key_type(kind: Any) -> bool:
    return _is_label_type(kind) or bool(_pyarrow().types.is_integer(kind))


def _is_number_type(kind: Any) -> bool:
    types = _pyarrow().types
    return bool(
        types.is_floating(kind) or types.is_integer(kind) or types.is_decimal(kind) or types.is_boolean(kind)
    )


def _is_list_type(kind: Any) -> bool:
    types = _pyarrow().types
    return bool(types.is_list(kind) or types.is_large_list(kind) or types.is_fixed_size_list(kind))


def _sorted_distinct(column: Any) -> Any:
    pc = _pyarrow_compute()
    distinct = pc.drop_null(pc.unique(column))
    return distinct.take(pc.sort_indices(distinct))


def _keys(column: Any, what: str, accepts: Any, expected: str) -> tuple[npt.NDArray[Any], IntArray]:
    """The sorted distinct values of a key column, and each row's position among them."""
    pa, pc = _pyarrow(), _pyarrow_compute()
    if pa.types.is_dictionary(column.type):
        column = column.cast(column.type.value_type)
    if not accepts(column.type):
        raise TypeError(f"{what} has type {column.type}; expected {expected}")
    if column.null_count:
        row = int(np.flatnonzero(column.is_null().to_numpy(zero_copy_only=False))[0])
        raise ValueError(f"{what} is null at row {row}")
    distinct = _sorted_distinct(column)
    rows = pc.index_in(column, value_set=distinct).to_numpy(zero_copy_only=False).astype(np.int64)
    return distinct.to_numpy(zero_copy_only=False), rows


def _label_codes(column: Any) -> tuple[IntArray, npt.NDArray[Any]]:
    pa, pc = _pyarrow(), _pyarrow_compute()
    if pa.types.is_dictionary(column.type):
        column = column.cast(column.type.value_type)
    distinct = _sorted_distinct(column)
    codes = pc.fill_null(pc.index_in(column, value_set=distinct), -1)
    labels = np.asarray(distinct.to_pylist(), dtype=object)
    return codes.to_numpy(zero_copy_only=False).astype(np.int64), labels


def _floats(column: Any) -> FloatArray:
    pa, pc = _pyarrow(), _pyarrow_compute()
    values = pc.fill_null(column.cast(pa.float64(), safe=False), np.nan)
    return np.asarray(values.to_numpy(zero_copy_only=False), dtype=np.float64)


def _scatter_lists(column: Any, cell: IntArray, cells: int) -> Vector:
    """A list column's rows, moved from row order into date-major cell order."""
    pa, pc = _pyarrow(), _pyarrow_compute()
    lists = column.combine_chunks() if isinstance(column, pa.ChunkedArray) else column
    lengths = pc.fill_null(pc.list_value_length(lists), 0).to_numpy(zero_copy_only=False).astype(np.int64)
    elements = _floats(pc.list_flatten(lists))
    sizes = np.zeros(cells, dtype=np.int64)
    sizes[cell] = lengths
    offsets = np.zeros(cells + 1, dtype=np.int64)
    np.cumsum(sizes, out=offsets[1:])
    # Each row's elements move as one block from where the row has them to where its cell starts.
    order = np.argsort(cell, kind="stable")
    row_start = np.zeros(len(lengths), dtype=np.int64)
    np.cumsum(lengths[:-1], out=row_start[1:])
    shift = row_start[order] - offsets[cell[order]]
    source = np.arange(len(elements), dtype=np.int64) + np.repeat(shift, lengths[order])
    return offsets, elements[source]


def _bound(value: Any, kind: Any, name: str) -> Any:
    pa = _pyarrow()
    if pa.types.is_integer(kind):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
            raise TypeError(f"{name} must be an integer for an integer date column, got {value!r}")
        return pa.scalar(int(value), type=kind)
    try:
        moment = np.datetime64(value)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} must be a date, got {value!r}: {error}") from None
    return pa.array(np.array([moment])).cast(kind, safe=False)[0]


# -- synthetic data --------------------------------------------------------------------------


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
