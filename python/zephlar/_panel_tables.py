"""Panels from tables: wide pandas frames, and long tables from pandas, Polars, Arrow or Parquet.

Column kinds are as the panel module describes; pandas and pyarrow are optional, imported when a
reader that needs them is called.
"""

from __future__ import annotations

import sys
from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING, Any, Optional, Union

import numpy as np
import numpy.typing as npt

from ._panel_fields import BoolArray, FloatArray, IntArray, PanelParts, Vector

if TYPE_CHECKING:
    import os

    import pandas  # type: ignore[import-untyped, unused-ignore]
    import pyarrow  # type: ignore[import-untyped, unused-ignore]


def frame_parts(
    matrices: Mapping[str, pandas.DataFrame],
    groups: Optional[Mapping[str, pandas.DataFrame]],
    universe: Optional[pandas.DataFrame],
) -> PanelParts:
    """The parts of ``Panel.from_frames``: the frames aligned on the union of their keys, sorted."""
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

    return PanelParts(
        index.to_numpy(),
        columns.to_numpy(),
        matrices=matrix_values,
        groups=group_values,
        universe=in_universe,
        group_labels=labels,
    )


def long_parts(table: Any, date: str, instrument: str) -> PanelParts:
    """The parts of ``Panel.from_long``."""
    return _arrow_parts(_arrow_table(table, (date, instrument)), date, instrument)


def parquet_parts(
    path_or_dir: Union[str, os.PathLike[str]],
    date: str,
    instrument: str,
    fields: Optional[Iterable[str]],
    start: Any,
    end: Any,
) -> PanelParts:
    """The parts of ``Panel.from_parquet``: only the columns and dates asked for are read."""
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
    return _arrow_parts(table, date, instrument)


def _arrow_parts(table: pyarrow.Table, date: str, instrument: str) -> PanelParts:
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
    return PanelParts(dates, instruments, matrices=matrices, groups=groups, vectors=vectors, group_labels=labels)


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

