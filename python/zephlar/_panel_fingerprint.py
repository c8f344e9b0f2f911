"""A panel's fingerprint: blake2b of its content, alike for equal content however it was given."""

from __future__ import annotations

import hashlib
from typing import TYPE_CHECKING, Any, Union

import numpy as np
import numpy.typing as npt

from ._panel_fields import FloatArray

if TYPE_CHECKING:
    from .panel import Panel

HASH_BLOCK = 1 << 16  # elements hashed at a time, so that canonical NaNs need no full copy


def fingerprint(panel: Panel) -> str:
    """32 hex digits of the panel's shape, dates, instruments, fields and universe."""
    digest = hashlib.blake2b(digest_size=16, person=b"zephlar.panel.1")
    _feed(digest, b"shape", np.array(panel.shape, dtype=np.int64).tobytes())
    tag, dates = _canonical_dates(panel.dates)
    _feed(digest, b"dates:" + tag, dates.tobytes())
    _feed(digest, b"instruments", _label_bytes(panel.instruments))
    for name in sorted(panel.fields):
        kind = panel.fields[name]
        _feed(digest, b"field:" + kind.encode(), name.encode())
        if kind == "matrix":
            _feed_floats(digest, panel.matrices[name])
        elif kind == "group":
            _feed(digest, b"ids", panel.groups[name].data.cast("B"))
        else:
            offsets, values = panel.vectors[name]
            _feed(digest, b"offsets", offsets.data.cast("B"))
            _feed_floats(digest, values)
    if panel.universe is None or panel.universe.all():
        _feed(digest, b"universe", b"all")
    else:
        _feed(digest, b"universe", panel.universe.view(np.uint8).data.cast("B"))
    return digest.hexdigest()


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


