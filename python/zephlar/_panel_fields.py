"""What a panel is built from: the kinds of its fields, and the checks of a constructor's arguments."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any, Literal, Optional, Union

import numpy as np
import numpy.typing as npt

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


@dataclass
class PanelParts:
    """The arguments of a panel's constructor, as a reader of frames, tables or files makes them,
    with the labels of the groups it made from labels."""

    dates: npt.ArrayLike
    instruments: npt.ArrayLike
    matrices: Mapping[str, npt.ArrayLike]
    groups: Mapping[str, npt.ArrayLike] = field(default_factory=dict)
    vectors: Mapping[str, tuple[npt.ArrayLike, npt.ArrayLike]] = field(default_factory=dict)
    universe: Optional[npt.ArrayLike] = None
    group_labels: dict[str, npt.NDArray[Any]] = field(default_factory=dict)


def check_dates(dates: npt.ArrayLike) -> npt.NDArray[Any]:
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


def check_instruments(instruments: npt.ArrayLike) -> npt.NDArray[Any]:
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


def named_fields(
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


def check_matrix(name: str, value: npt.ArrayLike, shape: tuple[int, int]) -> FloatArray:
    values = np.asarray(value)
    if values.dtype.kind not in "biuf":
        raise TypeError(f"matrix {name!r} must hold numbers, got dtype {values.dtype}")
    _check_shape(f"matrix {name!r}", values, shape)
    return np.ascontiguousarray(values, dtype=np.float64)


def check_group(name: str, value: npt.ArrayLike, shape: tuple[int, int]) -> IntArray:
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


def check_vector(name: str, value: Any, cells: int) -> Vector:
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


def check_universe(value: npt.ArrayLike, shape: tuple[int, int]) -> BoolArray:
    universe = np.asarray(value)
    if universe.dtype != np.bool_:
        raise TypeError(f"universe must be a bool array, got dtype {universe.dtype}")
    _check_shape("universe", universe, shape)
    return np.ascontiguousarray(universe)


