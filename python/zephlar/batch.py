"""Checking many alphas in one call: ``check_batch`` and its streaming form ``check_stream``.

The texts are checked by native threads with the interpreter released; every row is exactly what
``zephlar.core.parse`` gives for its text, in input order, whatever the thread count. Arrow string
columns (pyarrow, Polars, pandas' Arrow-backed strings) are read in place through the Arrow
PyCapsule interface, without a Python string per row.

The result has one row per input and these columns:

* ``ok``: whether parse accepts the text (null for a null input);
* ``error``: the text of the exception parse raises for it (the ``ValueError``'s display text, or
  for an entry that is no text the ``TypeError`` or ``UnicodeEncodeError`` message); null when
  accepted;
* ``line``, ``column``: where a rejected text's error starts (1-based, columns in characters);
* ``stage``: which check rejected it: ``brackets``, ``grammar``, ``operator``, ``signal``, or
  ``input`` for an entry that is not a string (or not valid UTF-8, or holds a lone surrogate);
* ``operators``, ``matrix_fields``, ``vector_fields``, ``group_fields``: the lists
  ``Alpha.operators`` and ``Alpha.fields`` give for an accepted text;
* ``lint``: the findings ``zephlar.lint`` gives for an accepted text with every rule on and no
  field catalogue, each a struct of ``code``, ``severity``, ``line``, ``column``, ``end_line``,
  ``end_column`` and ``message``;
* ``fingerprint``: ``zephlar.normalize(text).fingerprint`` for an accepted text (the normal form at
  the default level, 32 lowercase hex digits): equal for two spellings of one alpha.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import TYPE_CHECKING, Any, Union

from . import _native  # noqa: F401  registers zephlar._stages
from ._stages import _check_arrow, _check_texts, _result_columns

if TYPE_CHECKING:
    import pyarrow

__all__ = ["COLUMNS", "COLUMN_TYPES", "Result", "check_batch", "check_stream"]

# The result's columns, in order, each with its type in the SQL notation of table schemas
# (boolean, int, string, array<...>, struct<name: type, ...>): the native layer's own schema.
COLUMN_TYPES: dict[str, str] = dict(_result_columns())
COLUMNS = tuple(COLUMN_TYPES)

# A pyarrow.Table when pyarrow is importable, else a dict of equal-length lists by column.
Result = Union["pyarrow.Table", dict[str, list[Any]]]

STREAM_CHUNK = 65536  # rows check_stream gathers before checking them


def _pyarrow() -> Any:
    try:
        import pyarrow
    except ImportError:
        return None
    return pyarrow


class _Stream:
    """Hands a native Arrow stream capsule to pyarrow through the PyCapsule interface."""

    def __init__(self, capsule: object) -> None:
        self._capsule = capsule

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        return self._capsule


def _threads(threads: int | None) -> int | None:
    if threads is None:
        return None
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be None or an int, not {type(threads).__name__}")
    if threads < 0:
        raise ValueError("threads must be 0 (one per processor) or more")
    return threads


def _is_arrow(texts: object) -> bool:
    # A numpy object array or an object-dtype pandas Series is a sequence of Python objects: its
    # Arrow export would fail on the first entry that is no string, instead of giving it a row.
    if str(getattr(texts, "dtype", "")) == "object":
        return False
    return hasattr(texts, "__arrow_c_stream__") or hasattr(texts, "__arrow_c_array__")


def check_batch(texts: Iterable[str | None] | Any, *, threads: int | None = None) -> Result:
    """Checks every text and returns one row per text, in input order.

    ``texts`` is a sequence of ``str`` (list, tuple, numpy object array, pandas Series, any
    iterable), or an Arrow string array or chunked array (anything with ``__arrow_c_array__`` or
    ``__arrow_c_stream__``). ``None`` and Arrow nulls give null rows; an entry that is no text gives
    a row with stage ``input``, never an exception for the whole batch.

    ``threads``: ``None`` for one thread on a small batch and one per processor otherwise, ``0`` for
    one per processor, or a count.

    Returns a ``pyarrow.Table`` when pyarrow is importable, otherwise a dict of equal-length lists,
    with the columns of ``COLUMNS``.
    """
    if isinstance(texts, (str, bytes)):
        raise TypeError("check_batch takes a sequence of texts, not a single " + type(texts).__name__)
    count = _threads(threads)
    pa = _pyarrow()
    arrow = pa is not None
    if _is_arrow(texts):
        exported: Any = texts  # an Arrow array, chunked array or stream
        if hasattr(exported, "__arrow_c_stream__"):
            native = _check_arrow(exported.__arrow_c_stream__(), count, arrow)
        else:
            native = _check_arrow(exported.__arrow_c_array__(), count, arrow)
    else:
        native = _check_texts(texts, count, arrow)
    if arrow:
        return pa.table(_Stream(native))
    return native


def check_stream(
    source: Iterable[Any], *, chunk_size: int = STREAM_CHUNK, threads: int | None = None
) -> Iterator[Result]:
    """Checks a stream of texts chunk by chunk, yielding one result (as ``check_batch`` returns it)
    per chunk; the rows of the results, one after the other, are those of the whole stream.

    ``source`` is an iterable of texts (a generator, an open text file of one alpha per line, whose
    line ends parse ignores), checked ``chunk_size`` at a time; or an iterable of Arrow string
    arrays, each checked as a chunk of its own (e.g. one column of a record batch reader:
    ``(batch.column("alpha") for batch in reader)``); or an Arrow chunked array, chunk by chunk.
    Memory stays bounded by the chunk in flight, whatever the length of the stream.

    When ``source`` raises, the texts it gave since the last result are yielded as one more result
    before its exception is re-raised.
    """
    if isinstance(source, (str, bytes)):
        raise TypeError("check_stream takes an iterable of texts, not a single " + type(source).__name__)
    if isinstance(chunk_size, bool) or not isinstance(chunk_size, int) or chunk_size < 1:
        raise ValueError("chunk_size must be an int of 1 or more")
    _threads(threads)
    if _is_arrow(source):
        pa = _pyarrow()
        if pa is None:
            yield check_batch(source, threads=threads)
            return
        source = pa.chunked_array(source).chunks
    items = iter(source)
    pending: list[Any] = []
    while True:
        try:
            item = next(items)
        except StopIteration:
            break
        except Exception:
            # The texts read before the source failed are the caller's too: their rows come
            # first, then the source's exception.
            if pending:
                yield check_batch(pending, threads=threads)
            raise
        if item is not None and not isinstance(item, str) and _is_arrow(item):
            if pending:
                yield check_batch(pending, threads=threads)
                pending = []
            yield check_batch(item, threads=threads)
            continue
        pending.append(item)
        if len(pending) == chunk_size:
            yield check_batch(pending, threads=threads)
            pending = []
    if pending:
        yield check_batch(pending, threads=threads)
