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

from collections.abc import Iterable, Mapping
from types import MappingProxyType
from typing import TYPE_CHECKING, Any, Optional, Union

import numpy as np
import numpy.typing as npt

from ._panel_fields import (
    BoolArray,
    FloatArray,
    IntArray,
    Kind,
    Native,
    NativeField,
    PanelParts,
    Vector,
    check_dates,
    check_group,
    check_instruments,
    check_matrix,
    check_universe,
    check_vector,
    named_fields,
)
from ._panel_fingerprint import fingerprint
from ._panel_synthetic import synthetic_parts
from ._panel_tables import frame_parts, long_parts, parquet_parts

if TYPE_CHECKING:
    import os

    import pandas  # type: ignore[import-untyped, unused-ignore]

__all__ = ["Panel"]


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
        self._dates = check_dates(dates)
        self._instruments = check_instruments(instruments)
        shape = (len(self._dates), len(self._instruments))
        self._shape = shape
        fields: dict[str, Kind] = {}
        self._matrices = {
            name: check_matrix(name, value, shape)
            for name, value in named_fields(matrices, "matrix", "matrices", fields).items()
        }
        self._groups = {
            name: check_group(name, value, shape)
            for name, value in named_fields(groups, "group", "groups", fields).items()
        }
        self._vectors = {
            name: check_vector(name, value, shape[0] * shape[1])
            for name, value in named_fields(vectors, "vector", "vectors", fields).items()
        }
        self._fields = fields
        self._universe = None if universe is None else check_universe(universe, shape)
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
            self._fingerprint = fingerprint(self)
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
        return cls._from_parts(frame_parts(matrices, groups, universe))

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
        return cls._from_parts(long_parts(table, date, instrument))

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
        return cls._from_parts(parquet_parts(path_or_dir, date, instrument, fields, start, end))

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
        return cls._from_parts(synthetic_parts(days, instruments, seed))

    # -- internals ---------------------------------------------------------------------------

    @classmethod
    def _from_parts(cls, parts: PanelParts) -> Panel:
        panel = cls(
            parts.dates,
            parts.instruments,
            matrices=parts.matrices,
            groups=parts.groups,
            vectors=parts.vectors,
            universe=parts.universe,
        )
        panel._group_labels = parts.group_labels
        return panel
