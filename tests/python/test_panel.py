"""Panel: the checks on each input, the arrays the native evaluator reads, the fingerprint, the
constructors from frames, long tables and Parquet, and the synthetic panel."""

from __future__ import annotations

import re
from pathlib import Path
from typing import Any, Callable

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from zephlar.panel import Panel

DATES = np.array(["2020-01-01", "2020-01-02", "2020-01-03"], dtype="datetime64[D]")
NAMES = np.array(["A", "B", "C", "D"])


def small(**changes: Any) -> dict[str, Any]:
    """The arguments of a valid 3 × 4 panel with one field of each kind, fresh arrays each call."""
    x = np.random.default_rng(7).standard_normal((3, 4))
    x[0, 0] = np.nan
    args: dict[str, Any] = {
        "dates": DATES.copy(),
        "instruments": NAMES.copy(),
        "matrices": {"x": x, "y": np.arange(12).reshape(3, 4)},
        "groups": {"g": np.array([[0, 0, 1, -1], [0, 1, 1, -1], [2, 2, 1, 0]])},
        "vectors": {"v": (np.arange(13), np.arange(12.0))},
        "universe": np.ones((3, 4), dtype=bool),
    }
    args.update(changes)
    return args


def cells(vector: tuple[np.ndarray, np.ndarray]) -> list[list[float]]:
    offsets, values = vector
    return [values[offsets[c] : offsets[c + 1]].tolist() for c in range(len(offsets) - 1)]


# -- the constructor's checks ----------------------------------------------------------------

GROUP = np.array([[0, 0, 1, -1]] * 3)
OFFSETS = np.arange(13)

BAD_INPUTS = [
    ("unsorted dates", {"dates": DATES[[0, 2, 1]]}, ValueError,
     r"strictly increasing: dates\[2\] = 2020-01-02 is before dates\[1\] = 2020-01-03"),
    ("repeated date", {"dates": DATES[[0, 1, 1]]}, ValueError, r"dates\[2\] = 2020-01-02 repeats dates\[1\]"),
    ("NaT date", {"dates": np.array(["2020-01-01", "NaT", "2020-01-03"], "datetime64[D]")}, ValueError,
     r"dates\[1\] is NaT"),
    ("float dates", {"dates": np.array([1.0, 2.0, 3.0])}, TypeError, "dates must be datetime64 or integers"),
    ("2-D dates", {"dates": DATES.reshape(3, 1)}, ValueError, "dates must be 1-D"),
    ("duplicate instrument", {"instruments": np.array(["A", "B", "A", "D"])}, ValueError,
     "instruments must be unique: 'A' is at positions 0 and 2"),
    ("float instruments", {"instruments": np.arange(4.0)}, TypeError, "instruments must be labels"),
    ("matrix shape", {"matrices": {"x": np.zeros((4, 3))}}, ValueError,
     r"matrix 'x' has shape \(4, 3\); the panel's \(dates, instruments\) is \(3, 4\)"),
    ("string matrix", {"matrices": {"x": np.full((3, 4), "1.5")}}, TypeError,
     "matrix 'x' must hold numbers, got dtype <U3"),
    ("object matrix", {"matrices": {"x": np.full((3, 4), 1.5, dtype=object)}}, TypeError,
     "matrix 'x' must hold numbers, got dtype object"),
    ("matrices not a mapping", {"matrices": [np.zeros((3, 4))]}, TypeError, "matrices must be a mapping"),
    ("empty name", {"matrices": {"": np.zeros((3, 4))}}, TypeError, "a field name must be a non-empty string"),
    ("name as matrix and group", {"groups": {"x": GROUP}}, ValueError,
     "field 'x' is given both as a matrix and as a group"),
    ("name as matrix and vector", {"vectors": {"y": (OFFSETS, np.zeros(12))}}, ValueError,
     "field 'y' is given both as a matrix and as a vector"),
    ("fractional group id", {"groups": {"g": np.where(GROUP == 1, 1.5, GROUP)}}, ValueError,
     r"group 'g': \[0, 2\] = 1.5 is no id"),
    ("infinite group id", {"groups": {"g": np.where(GROUP == 1, np.inf, GROUP)}}, ValueError,
     r"group 'g': \[0, 2\] = inf is no id"),
    ("group id past 2**53 as float", {"groups": {"g": np.where(GROUP == 1, 2.0**60, GROUP)}}, ValueError,
     r"group 'g': \[0, 2\] = 1.15\d+e\+18 is no id"),
    ("group id past 2**53", {"groups": {"g": np.where(GROUP == 1, 2**53 + 1, GROUP)}}, ValueError,
     r"group 'g': ids must lie within ±2\*\*53"),
    ("string group", {"groups": {"g": GROUP.astype(str)}}, TypeError, "group 'g' must hold integer ids"),
    ("bool group", {"groups": {"g": GROUP > 0}}, TypeError, "group 'g' must hold integer ids"),
    ("group shape", {"groups": {"g": GROUP[:2]}}, ValueError, r"group 'g' has shape \(2, 4\)"),
    ("vector not a pair", {"vectors": {"v": OFFSETS}}, TypeError, "vector 'v' must be a pair"),
    ("offsets length", {"vectors": {"v": (np.arange(12), np.zeros(11))}}, ValueError,
     r"vector 'v': offsets has 12 entries; dates × instruments \+ 1 = 13"),
    ("offsets start", {"vectors": {"v": (np.arange(1, 14), np.zeros(13))}}, ValueError,
     "vector 'v': offsets must start at 0, got 1"),
    ("offsets end", {"vectors": {"v": (OFFSETS, np.zeros(11))}}, ValueError,
     r"vector 'v': offsets must end at len\(values\) = 11, got 12"),
    ("offsets fall", {"vectors": {"v": (np.array([0, 1, 2, 5, 4, 5, 6, 7, 8, 9, 10, 11, 12]), np.zeros(12))}},
     ValueError, r"vector 'v': offsets must be non-decreasing: offsets\[4\] = 4 < offsets\[3\] = 5"),
    ("float offsets", {"vectors": {"v": (OFFSETS.astype(float), np.zeros(12))}}, TypeError,
     "vector 'v': offsets must be a 1-D integer array"),
    ("string values", {"vectors": {"v": (OFFSETS, np.full(12, "a"))}}, TypeError,
     "vector 'v': values must be a 1-D array of numbers"),
    ("integer universe", {"universe": np.ones((3, 4), dtype=np.int64)}, TypeError,
     "universe must be a bool array, got dtype int64"),
    ("universe shape", {"universe": np.ones((4, 3), dtype=bool)}, ValueError, r"universe has shape \(4, 3\)"),
]


@pytest.mark.parametrize("changes, error, message", [case[1:] for case in BAD_INPUTS],
                         ids=[case[0] for case in BAD_INPUTS])
def test_bad_inputs_are_named(changes: dict[str, Any], error: type[Exception], message: str) -> None:
    with pytest.raises(error, match=message):
        Panel(**small(**changes))


def test_inputs_become_the_documented_forms() -> None:
    fortran = np.asfortranarray(np.arange(12.0).reshape(3, 4))
    panel = Panel(
        **small(
            matrices={"f": fortran, "i": np.arange(12, dtype=np.int32).reshape(3, 4), "b": np.eye(3, 4, dtype=bool)},
            groups={"g": np.array([[1.0, np.nan, -1.0, 7.0]] * 3), "h": GROUP.astype(np.uint8)},
        )
    )
    assert panel.shape == (3, 4)
    assert dict(panel.fields) == {"f": "matrix", "i": "matrix", "b": "matrix", "g": "group", "h": "group", "v": "vector"}
    for name, expected in (("f", fortran), ("i", np.arange(12.0).reshape(3, 4)), ("b", np.eye(3, 4))):
        values = panel.matrices[name]
        assert values.dtype == np.float64 and values.flags.c_contiguous
        np.testing.assert_array_equal(values, expected)
    np.testing.assert_array_equal(panel.groups["g"], [[1, -1, -1, 7]] * 3)
    assert panel.groups["g"].dtype == np.int64 and panel.groups["h"].dtype == np.int64
    assert cells(panel.vectors["v"]) == [[float(k)] for k in range(12)]
    assert re.fullmatch(r"Panel\(3 dates 2020-01-01 … 2020-01-03 × 4 instruments; matrices: f, i, b; "
                        r"groups: g, h; vectors: v; universe: 12 of 12 cells in\)", repr(panel))


def test_native_arrays_use_the_callers_memory_and_are_kept() -> None:
    args = small()
    x, offsets, values, universe = args["matrices"]["x"], *args["vectors"]["v"], args["universe"]
    offsets, values = offsets.astype(np.int64), values
    args["vectors"] = {"v": (offsets, values)}
    args["matrices"]["copied"] = np.asfortranarray(x)
    panel = Panel(**args)
    assert panel.matrices["x"] is x
    assert not np.shares_memory(panel.matrices["copied"], x)

    days, count, in_universe, fields = panel._native()
    assert (days, count) == (3, 4)
    assert in_universe is not None and in_universe.dtype == np.uint8 and in_universe.flags.c_contiguous
    assert np.shares_memory(in_universe, universe) and in_universe.shape == (3, 4)
    by_name = {name: (kind, payload) for name, kind, payload in fields}
    assert [(name, kind) for name, kind, _ in fields] == [("x", "matrix"), ("y", "matrix"), ("copied", "matrix"),
                                                          ("g", "group"), ("v", "vector")]
    assert np.shares_memory(by_name["x"][1], x)
    vector = by_name["v"][1]
    assert np.shares_memory(vector[0], offsets) and np.shares_memory(vector[1], values)
    ids = by_name["g"][1]
    assert ids.dtype == np.float64 and ids.flags.c_contiguous
    np.testing.assert_array_equal(ids, np.where(args["groups"]["g"] == -1, np.nan, args["groups"]["g"]))

    again = panel._native()[3]
    assert all(a[2] is b[2] for a, b in zip(fields, again) if a[1] != "vector")
    assert Panel(**small(universe=None))._native()[2] is None


# -- fingerprint -------------------------------------------------------------------------------


def other_nan(values: np.ndarray) -> np.ndarray:
    """The same values with each NaN given a different bit pattern (sign set, payload 1)."""
    copy = values.copy()
    bits = copy.view(np.uint64)
    bits[np.isnan(copy)] = np.uint64(0xFFF8000000000001)
    return copy


def test_fingerprint_is_the_same_for_equal_content() -> None:
    base = Panel(**small()).fingerprint
    assert re.fullmatch("[0-9a-f]{32}", base)
    group = small()["groups"]["g"]
    same = [
        small(),
        small(matrices=dict(reversed(list(small()["matrices"].items())))),
        small(matrices={**small()["matrices"], "y": np.arange(12.0).reshape(3, 4)}),
        small(matrices={**small()["matrices"], "x": other_nan(small()["matrices"]["x"])}),
        small(groups={"g": group.astype(np.int32)}),
        small(groups={"g": np.where(group == -1, np.nan, group)}),
        small(dates=DATES.astype("datetime64[ns]")),
        small(instruments=NAMES.astype(object)),
        small(universe=None),
    ]
    assert {Panel(**args).fingerprint for args in same} == {base}


def mutate(path: str, change: Callable[[Any], Any]) -> dict[str, Any]:
    """small() with the value at `path` (keys separated by '/') replaced by change(value)."""
    args = small()
    *parents, last = path.split("/")
    holder: Any = args
    for key in parents:
        holder = holder[int(key)] if key.isdigit() else holder[key]
    holder[last] = change(holder[last])
    return args


def with_cell(row: int, column: int, value: Any) -> Callable[[np.ndarray], np.ndarray]:
    def change(values: np.ndarray) -> np.ndarray:
        copy = values.astype(np.float64) if isinstance(value, float) else values.copy()
        copy[row, column] = value
        return copy

    return change


CHANGES: dict[str, dict[str, Any]] = {
    "matrix cell by one ulp": mutate("matrices/x", lambda x: np.where(np.arange(12).reshape(3, 4) == 5,
                                                                     np.nextafter(x, np.inf), x)),
    "NaN to zero": mutate("matrices/x", with_cell(0, 0, 0.0)),
    "zero to minus zero": mutate("matrices/y", with_cell(0, 0, -0.0)),
    "group id": mutate("groups/g", with_cell(2, 0, 5)),
    "group to no group": mutate("groups/g", with_cell(0, 0, -1)),
    "vector element": mutate("vectors/v", lambda v: (v[0], v[1] + (np.arange(12) == 3))),
    "vector split": mutate("vectors/v", lambda v: (np.where(np.arange(13) == 1, 2, v[0]), v[1])),
    "universe cell": mutate("universe", with_cell(1, 1, False)),
    "date": mutate("dates", lambda d: d + np.array([0, 0, 1], dtype="timedelta64[D]")),
    "integer dates": mutate("dates", lambda d: np.array([20200101, 20200102, 20200103])),
    "instrument label": mutate("instruments", lambda n: np.array(["A", "B", "C", "E"])),
    "instrument order": mutate("instruments", lambda n: n[[1, 0, 2, 3]]),
    "field name": small(matrices={"x2" if k == "x" else k: v for k, v in small()["matrices"].items()}),
    "field kind": small(matrices={"x": small()["matrices"]["x"]},
                        groups={"g": small()["groups"]["g"], "y": np.arange(12).reshape(3, 4)}),
    "no universe cell out": small(universe=np.eye(3, 4, dtype=bool) | True),
}


def test_fingerprint_changes_with_any_value() -> None:
    base = Panel(**small()).fingerprint
    prints = {name: Panel(**args).fingerprint for name, args in CHANGES.items()}
    assert prints.pop("no universe cell out") == base  # all in is no universe: the control
    assert base not in prints.values()
    assert len(set(prints.values())) == len(prints), "two different changes gave one fingerprint"


def test_fingerprint_covers_the_shape() -> None:
    flat = np.arange(12.0)
    wide = Panel(DATES[:2], np.arange(6), matrices={"x": flat.reshape(2, 6)})
    tall = Panel(DATES[:3], np.arange(4), matrices={"x": flat.reshape(3, 4)})
    assert wide.fingerprint != tall.fingerprint


# -- from_frames -----------------------------------------------------------------------------


def test_from_frames_aligns_on_the_sorted_union_of_labels() -> None:
    d1, d2, d3 = pd.to_datetime(["2021-05-03", "2021-05-04", "2021-05-05"])
    close = pd.DataFrame({"B": [1.0, 2.0], "A": [3.0, np.nan]}, index=[d2, d1])
    volume = pd.DataFrame({"C": pd.array([5, None], dtype="Int64")}, index=[d1, d3])
    halted = pd.DataFrame({"A": [True, False]}, index=[d1, d2])
    sector = pd.DataFrame({"A": ["tech", "fin"], "C": ["fin", None]}, index=[d1, d2])
    size = pd.DataFrame({"B": pd.Categorical(["small", "large", "small"])}, index=[d3, d2, d1])
    code = pd.DataFrame({"A": [10.0, np.nan], "B": [20.0, 10.0]}, index=[d2, d3])
    universe = pd.DataFrame({"A": [True, False], "B": pd.array([True, None], dtype="boolean")}, index=[d1, d2])

    panel = Panel.from_frames({"close": close, "volume": volume, "halted": halted},
                              groups={"sector": sector, "size": size, "code": code}, universe=universe)
    nan = np.nan
    expected = Panel(
        np.array([d1, d2, d3], dtype="datetime64[ns]"),
        np.array(["A", "B", "C"]),
        matrices={
            "close": [[nan, 2, nan], [3, 1, nan], [nan, nan, nan]],
            "volume": [[nan, nan, 5], [nan, nan, nan], [nan, nan, nan]],
            "halted": [[1, nan, nan], [0, nan, nan], [nan, nan, nan]],
        },
        groups={
            "sector": [[1, -1, 0], [0, -1, -1], [-1, -1, -1]],
            "size": [[-1, 1, -1], [-1, 0, -1], [-1, 1, -1]],
            "code": [[-1, -1, -1], [10, 20, -1], [-1, 10, -1]],
        },
        universe=[[True, True, False], [False, False, False], [False, False, False]],
    )
    assert panel.fingerprint == expected.fingerprint
    assert {name: labels.tolist() for name, labels in panel.group_labels.items()} == {
        "sector": ["fin", "tech"], "size": ["large", "small"]}


def test_from_frames_agrees_with_the_panel_it_was_made_from() -> None:
    panel = Panel.synthetic(30, 8, seed=4)

    def frame(values: np.ndarray) -> pd.DataFrame:
        return pd.DataFrame(values, index=pd.DatetimeIndex(panel.dates), columns=panel.instruments)

    rebuilt = Panel.from_frames({name: frame(v) for name, v in panel.matrices.items()},
                                groups={name: frame(v) for name, v in panel.groups.items()},
                                universe=frame(panel.universe))
    alone = Panel(panel.dates, panel.instruments, matrices=panel.matrices, groups=panel.groups,
                  universe=panel.universe)
    assert rebuilt.fingerprint == alone.fingerprint


INDEX = pd.to_datetime(["2021-05-03", "2021-05-04"])
BAD_FRAMES = [
    ("not a frame", {"matrices": {"x": np.zeros((2, 2))}}, TypeError, "matrix 'x' must be a pandas DataFrame"),
    ("repeated date", {"matrices": {"x": pd.DataFrame({"A": [1.0, 2.0]}, index=INDEX[[0, 0]])}}, ValueError,
     "matrix 'x' has the date Timestamp.'2021-05-03 00:00:00'. more than once"),
    ("repeated instrument", {"matrices": {"x": pd.DataFrame([[1.0, 2.0]], columns=["A", "A"])}}, ValueError,
     "matrix 'x' has the instrument 'A' more than once"),
    ("text in a matrix", {"matrices": {"x": pd.DataFrame({"A": ["1", "2"]}, index=INDEX)}}, TypeError,
     "matrix 'x': column 'A' has dtype .*; expected numbers"),
    ("bool group", {"matrices": {}, "groups": {"g": pd.DataFrame({"A": [True, False]}, index=INDEX)}}, TypeError,
     "group 'g': column 'A' has dtype bool; expected integer ids or labels"),
    ("float universe", {"matrices": {}, "universe": pd.DataFrame({"A": [1.0, 0.0]}, index=INDEX)}, TypeError,
     "the universe frame: column 'A' has dtype float64; expected booleans"),
    ("time zone", {"matrices": {"x": pd.DataFrame({"A": [1.0, 2.0]}, index=INDEX.tz_localize("UTC"))}},
     TypeError, "dates must have no time zone"),
    ("dates and integers", {"matrices": {"x": pd.DataFrame({"A": [1.0]}, index=INDEX[:1]),
                                         "y": pd.DataFrame({"A": [1.0]}, index=[3])}},
     TypeError, "the frames' dates or instruments cannot be sorted together|dates must be datetime64"),
    ("nothing", {"matrices": {}}, ValueError, "from_frames needs at least one frame"),
]


@pytest.mark.parametrize("arguments, error, message", [case[1:] for case in BAD_FRAMES],
                         ids=[case[0] for case in BAD_FRAMES])
def test_from_frames_rejects(arguments: dict[str, Any], error: type[Exception], message: str) -> None:
    with pytest.raises(error, match=message):
        Panel.from_frames(arguments.pop("matrices"), **arguments)


# -- from_long -------------------------------------------------------------------------------


def long_frame(seed: int = 3) -> pd.DataFrame:
    """A long table in shuffled row order, with absent cells, NaN, infinities, nulls and each kind
    of column."""
    rng = np.random.default_rng(seed)
    dates = pd.bdate_range("2021-03-01", periods=7)
    names = [f"S{k}" for k in range(6)]
    grid = [(d, n) for d in dates for n in names]
    rows = [grid[k] for k in rng.permutation(len(grid)) if rng.random() < 0.8]
    count = len(rows)
    price = rng.standard_normal(count)
    price[rng.random(count) < 0.1] = np.nan
    price[:2] = [np.inf, -np.inf]

    def ticks() -> list[float | None] | None:
        if rng.random() < 0.15:
            return None
        values: list[float | None] = list(rng.standard_normal(int(rng.integers(0, 4))))
        if values and rng.random() < 0.2:
            values[0] = None
        return values

    return pd.DataFrame({
        "date": [d for d, _ in rows],
        "instrument": [n for _, n in rows],
        "price": price,
        "shares": rng.integers(-5, 10**6, count),
        "halted": rng.random(count) < 0.1,
        "sector": [None if rng.random() < 0.1 else str(rng.choice(["tech", "fin", "energy"])) for _ in rows],
        "size": pd.Categorical(rng.choice(["small", "mid", "large"], count)),
        "ticks": [ticks() for _ in rows],
    })


class CapsuleOnly:
    """An object that is no known table type and only exports the Arrow stream interface."""

    def __init__(self, table: pa.Table) -> None:
        self._table = table

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        return self._table.__arrow_c_stream__(requested_schema)


LONG_INPUTS: dict[str, Callable[[pd.DataFrame], Any]] = {
    "pandas": lambda frame: frame,
    "pandas with key index": lambda frame: frame.set_index(["date", "instrument"]),
    "polars": lambda frame: pl.from_arrow(pa.Table.from_pandas(frame)),
    "pyarrow": lambda frame: pa.Table.from_pandas(frame),
    "record batch": lambda frame: pa.RecordBatch.from_pandas(frame),
    "Arrow stream": lambda frame: CapsuleOnly(pa.Table.from_pandas(frame)),
}


@pytest.mark.parametrize("source", LONG_INPUTS)
def test_from_long_puts_every_row_in_its_cell(source: str) -> None:
    frame = long_frame()
    panel = Panel.from_long(LONG_INPUTS[source](frame))
    dates = np.sort(frame["date"].unique())
    names = sorted(frame["instrument"].unique())
    np.testing.assert_array_equal(panel.dates.astype("datetime64[ns]"), dates.astype("datetime64[ns]"))
    assert panel.instruments.tolist() == names
    assert dict(panel.fields) == {"price": "matrix", "shares": "matrix", "halted": "matrix",
                                  "sector": "group", "size": "group", "ticks": "vector"}

    def pivot(column: str) -> np.ndarray:
        wide = frame.pivot(index="date", columns="instrument", values=column)
        return wide.reindex(index=dates, columns=names).to_numpy(dtype=object)

    for name in ("price", "shares", "halted"):
        np.testing.assert_array_equal(panel.matrices[name], pivot(name).astype(np.float64))
    for name in ("sector", "size"):
        ids, labels = panel.groups[name], panel.group_labels[name]
        assert labels.tolist() == sorted(set(frame[name].dropna()))
        read = np.where(ids >= 0, labels[np.maximum(ids, 0)], None)
        np.testing.assert_array_equal(read, np.where(pd.isna(pivot(name)), None, pivot(name)))
    by_cell = {(d, n): t for d, n, t in zip(frame["date"], frame["instrument"], frame["ticks"])}
    expected = [[np.nan if v is None else v for v in (by_cell.get((d, n)) or [])] for d in dates for n in names]
    assert len(cells(panel.vectors["ticks"])) == len(expected)
    for got, want in zip(cells(panel.vectors["ticks"]), expected):
        np.testing.assert_array_equal(got, want)


def test_from_long_gives_one_panel_whatever_the_source() -> None:
    frame = long_frame(seed=11)
    prints = {source: Panel.from_long(make(frame)).fingerprint for source, make in LONG_INPUTS.items()}
    assert len(set(prints.values())) == 1, prints


def long_with(**columns: Any) -> pa.Table:
    base = {"date": pa.array(np.array(["2021-01-04", "2021-01-04", "2021-01-05", "2021-01-05"], "datetime64[D]")),
            "instrument": pa.array(["A", "B", "A", "B"]), "x": pa.array([1.0, 2.0, 3.0, 4.0])}
    base.update(columns)
    return pa.table(base)


BAD_LONG = [
    ("repeated cell", long_with(instrument=pa.array(["A", "B", "B", "B"])), ValueError,
     "two rows for date 2021-01-05 and instrument 'B': rows 2 and 3"),
    ("null date", long_with(date=pa.array([1, None, 2, 3])), ValueError, "date column 'date' is null at row 1"),
    ("null instrument", long_with(instrument=pa.array(["A", "B", None, "B"])), ValueError,
     "instrument column 'instrument' is null at row 2"),
    ("zoned dates", long_with(date=pa.array([0, 0, 1, 1], pa.timestamp("s", tz="UTC"))), TypeError,
     "dates must have no time zone"),
    ("float instruments", long_with(instrument=pa.array([1.0, 2.0, 1.0, 2.0])), TypeError,
     "instrument column 'instrument' has type double; expected strings or integers"),
    ("timestamp field", long_with(when=pa.array([0, 1, 2, 3], pa.timestamp("s"))), TypeError,
     "column 'when' has type timestamp.s., which makes no field"),
    ("list of strings", long_with(tags=pa.array([["a"], [], None, ["b"]])), TypeError,
     "column 'tags' has type list<item: string>, which makes no field"),
    ("no instrument column", long_with().drop_columns(["instrument"]), ValueError, "no column 'instrument'"),
    ("two columns of one name", pa.Table.from_arrays([pa.array([1]), pa.array(["A"]), pa.array([1.0]),
                                                      pa.array([2.0])], ["date", "instrument", "x", "x"]),
     ValueError, "two columns named 'x'"),
    ("no table", {"date": [1], "instrument": ["A"]}, TypeError, "from_long needs a pandas or Polars DataFrame"),
]


@pytest.mark.parametrize("table, error, message", [case[1:] for case in BAD_LONG], ids=[case[0] for case in BAD_LONG])
def test_from_long_rejects(table: Any, error: type[Exception], message: str) -> None:
    with pytest.raises(error, match=message):
        Panel.from_long(table)


def test_from_long_names_its_key_columns() -> None:
    table = long_with().rename_columns(["day", "ticker", "x"])
    panel = Panel.from_long(table, date="day", instrument="ticker")
    np.testing.assert_array_equal(panel.matrices["x"], [[1.0, 2.0], [3.0, 4.0]])
    integer_days = Panel.from_long(long_with(date=pa.array([20210104, 20210104, 20210105, 20210105])))
    assert integer_days.dates.tolist() == [20210104, 20210105]


# -- from_parquet ----------------------------------------------------------------------------


def to_long(panel: Panel, order: np.ndarray | None = None) -> pa.Table:
    """Every cell of a panel as a row, date-major, or in `order`; groups become labels g<id>."""
    days, count = panel.shape
    columns: dict[str, Any] = {
        "date": pa.array(np.repeat(panel.dates, count)),
        "instrument": pa.array(np.tile(panel.instruments, days)),
    }
    for name, values in panel.matrices.items():
        columns[name] = pa.array(values.ravel())
    for name, ids in panel.groups.items():
        columns[name] = pa.array([None if i < 0 else f"g{i}" for i in ids.ravel().tolist()])
    for name, (offsets, values) in panel.vectors.items():
        columns[name] = pa.LargeListArray.from_arrays(pa.array(offsets), pa.array(values))
    table = pa.table(columns)
    return table if order is None else table.take(pa.array(order))


def assert_same_data(read: Panel, panel: Panel, rows: slice = slice(None), fields: list[str] | None = None) -> None:
    """read holds panel's data (on the given date rows, for the given fields), groups read through labels."""
    np.testing.assert_array_equal(read.dates, panel.dates[rows])
    np.testing.assert_array_equal(read.instruments, panel.instruments)
    assert list(read.fields) == (fields if fields is not None else list(panel.fields))
    for name, kind in read.fields.items():
        if kind == "matrix":
            np.testing.assert_array_equal(read.matrices[name], panel.matrices[name][rows])
        elif kind == "group":
            ids, labels = read.groups[name], read.group_labels[name]
            named = np.where(ids >= 0, labels[np.maximum(ids, 0)], None)
            original = panel.groups[name][rows]
            np.testing.assert_array_equal(named, np.where(original >= 0, np.char.add("g", original.astype(str)), None))
        else:
            offsets, values = panel.vectors[name]
            days = range(panel.shape[0])[rows]
            count = panel.shape[1]
            first, last = offsets[days.start * count], offsets[days.stop * count]
            np.testing.assert_array_equal(read.vectors[name][0], offsets[days.start * count : days.stop * count + 1] - first)
            np.testing.assert_array_equal(read.vectors[name][1], values[first:last])


def test_parquet_round_trip(tmp_path: Path) -> None:
    panel = Panel.synthetic(40, 12, seed=5)
    table = to_long(panel, np.random.default_rng(0).permutation(40 * 12))
    pq.write_table(table, tmp_path / "panel.parquet", row_group_size=100)
    read = Panel.from_parquet(tmp_path / "panel.parquet")
    assert_same_data(read, panel)
    assert read.dates.dtype == np.dtype("datetime64[D]")
    assert read.fingerprint == Panel.from_long(table).fingerprint

    (tmp_path / "parts").mkdir()
    for part, rows in enumerate((slice(0, 250), slice(250, 480))):
        pq.write_table(table[rows], tmp_path / "parts" / f"{part}.parquet")
    assert Panel.from_parquet(tmp_path / "parts").fingerprint == read.fingerprint


def spoil(path: Path, where: Callable[[int, str], bool]) -> None:
    """Overwrite with garbage the bytes of each column chunk for which where(row_group, column)."""
    metadata = pq.ParquetFile(path).metadata
    data = bytearray(path.read_bytes())
    for group in range(metadata.num_row_groups):
        row_group = metadata.row_group(group)
        for column in range(row_group.num_columns):
            chunk = row_group.column(column)
            if where(group, chunk.path_in_schema.split(".")[0]):
                start = min(o for o in (chunk.dictionary_page_offset, chunk.data_page_offset) if o)
                data[start : start + chunk.total_compressed_size] = b"\xff" * chunk.total_compressed_size
    path.write_bytes(bytes(data))


def test_parquet_reads_only_the_asked_columns_and_dates(tmp_path: Path) -> None:
    panel = Panel.synthetic(10, 6, seed=1)
    path = tmp_path / "panel.parquet"
    pq.write_table(to_long(panel), path, row_group_size=6)  # one date per row group
    # Row groups before the 4th or after the 7th date, and the volume column, become unreadable:
    # what is read around them is what the reader skipped.
    spoil(path, lambda group, column: not 3 <= group <= 6 or column == "volume")
    fields = ["close", "sector", "trades"]
    start, end = panel.dates[3], panel.dates[6]

    read = Panel.from_parquet(path, fields=fields, start=start, end=end)
    assert_same_data(read, panel, slice(3, 7), fields)
    as_text = Panel.from_parquet(path, fields=fields, start=str(start), end=pd.Timestamp(end))
    assert as_text.fingerprint == read.fingerprint
    with pytest.raises((OSError, pa.ArrowException)):
        Panel.from_parquet(path, fields=fields, start=start)
    with pytest.raises((OSError, pa.ArrowException)):
        Panel.from_parquet(path, fields=[*fields, "volume"], start=start, end=end)


def test_parquet_integer_dates_and_bad_arguments(tmp_path: Path) -> None:
    path = tmp_path / "days.parquet"
    pq.write_table(long_with(date=pa.array([20210104, 20210104, 20210105, 20210105])), path)
    assert Panel.from_parquet(path, start=20210105).dates.tolist() == [20210105]
    for arguments, error, message in [
        ({"start": "2021-01-05"}, TypeError, "start must be an integer for an integer date column"),
        ({"fields": "x"}, TypeError, "fields must be a list of column names"),
        ({"fields": ["x", "nope"]}, ValueError, r"fields \['nope'\] are not columns"),
        ({"fields": ["date"]}, ValueError, r"fields \['date'\] are the date or instrument column"),
        ({"date": "day"}, ValueError, "no column 'day'"),
    ]:
        with pytest.raises(error, match=message):
            Panel.from_parquet(path, **arguments)


# -- synthetic -------------------------------------------------------------------------------

MATRICES = ["open", "high", "low", "close", "volume", "vwap", "returns", "cap"] + [
    f"adv{d}" for d in (5, 10, 15, 20, 30, 40, 50, 60, 81, 120, 150, 180)]


def test_synthetic_is_deterministic() -> None:
    first = Panel.synthetic(60, 25, seed=1)
    assert Panel.synthetic(60, 25, seed=1).fingerprint == first.fingerprint
    assert Panel.synthetic(60, 25, seed=2).fingerprint != first.fingerprint
    assert Panel.synthetic(60, 25).fingerprint != first.fingerprint


@pytest.fixture(scope="module")
def market() -> Panel:
    return Panel.synthetic(300, 160, seed=9)


def test_synthetic_layout(market: Panel) -> None:
    assert market.shape == (300, 160)
    assert dict(market.fields) == {**{name: "matrix" for name in MATRICES}, "sector": "group", "industry": "group",
                                   "subindustry": "group", "trades": "vector"}
    assert market.dates.dtype == np.dtype("datetime64[D]") and market.dates[0] == np.datetime64("2010-01-04")
    assert np.is_busday(market.dates).all()
    assert (np.busday_count(market.dates[:-1], market.dates[1:]) == 1).all()  # no business day skipped
    assert market.instruments[0] == "I000" and len(set(market.instruments.tolist())) == 160


def test_synthetic_missing_data(market: Panel) -> None:
    close = market.matrices["close"]
    np.testing.assert_array_equal(market.universe, np.isfinite(close))
    sector = market.groups["sector"]
    gone = np.cumsum(sector == -1, axis=0) > 0
    np.testing.assert_array_equal(gone, sector == -1)  # no group from delisting on, and never before
    delisted = gone[-1]
    assert 1 <= delisted.sum() <= 25
    for name in MATRICES:
        assert np.isnan(market.matrices[name][gone]).all(), name
    listed_missing = np.isnan(close[~gone]).mean()
    assert 0.04 < listed_missing < 0.06
    for name in ("open", "high", "low", "volume", "vwap", "cap"):
        np.testing.assert_array_equal(np.isnan(market.matrices[name]), np.isnan(close), err_msg=name)
    lengths = np.diff(market.vectors["trades"][0]).reshape(market.shape)
    assert (lengths[~market.universe] == 0).all()
    assert 0.1 < (lengths[market.universe] == 0).mean() < 0.5  # some listed cells have no trades


def test_synthetic_groups_nest(market: Panel) -> None:
    sub, industry, sector = (market.groups[name] for name in ("subindustry", "industry", "sector"))
    for finer, coarser in ((sub, industry), (industry, sector)):
        pairs = np.unique(np.stack([finer.ravel(), coarser.ravel()]), axis=1)
        assert len(np.unique(pairs[0])) == pairs.shape[1], "a finer group lies in two coarser ones"
    assert len(np.unique(sector[sector >= 0])) > 5 and len(np.unique(sub[sub >= 0])) > len(np.unique(sector))
    changed = (sub[1:] != sub[:-1]) & (sub[1:] >= 0)
    assert changed.any(), "no instrument changes subindustry"


def test_synthetic_prices_are_consistent(market: Panel) -> None:
    m = {name: pd.DataFrame(market.matrices[name]) for name in MATRICES}
    close = m["close"]
    returns = close / close.shift(1) - 1
    np.testing.assert_array_equal(m["returns"].to_numpy(), returns.to_numpy())
    valid = market.universe
    for name in ("open", "close", "vwap"):
        values = m[name].to_numpy()[valid]
        assert (m["low"].to_numpy()[valid] <= values).all() and (values <= m["high"].to_numpy()[valid]).all(), name
    volume = m["volume"].to_numpy()[valid]
    assert (volume > 0).all() and (volume == np.round(volume)).all()
    shares = (m["cap"] / close).to_numpy()
    np.testing.assert_allclose(np.nanmax(shares, axis=0), np.nanmin(shares, axis=0), rtol=1e-12)
    dollars = close * m["volume"]
    for window in (5, 20, 81, 180):
        expected = dollars.rolling(window, min_periods=1).mean().to_numpy(copy=True)
        expected[: window - 1] = np.nan
        expected[~valid] = np.nan
        np.testing.assert_allclose(m[f"adv{window}"].to_numpy(), expected, rtol=1e-10, err_msg=f"adv{window}")
    trades = market.vectors["trades"][1]
    assert (trades % 100 == 0).all() and trades.min() >= 100


def test_synthetic_rejects_empty_sizes() -> None:
    for days, count in ((0, 5), (5, 0), (-1, 5)):
        with pytest.raises(ValueError, match="must be a positive integer"):
            Panel.synthetic(days, count)
