"""Evaluation: what an alpha computes on a panel.

``evaluate`` gives one alpha's values, ``evaluate_batch`` a batch's, one at a time in input order,
with each distinct subtree of the batch computed once. Both compute the alpha's level-2 normal
form in the native core, with the interpreter released, so the values are bit-identical for any
thread count and for any two spellings with one fingerprint. Needs numpy (``zephlar[numpy]``).
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, Any, NamedTuple

from . import (
    _native,  # noqa: F401  registers zephlar._stages
    core,
)
from ._stages import _evaluate, _evaluate_batch

if TYPE_CHECKING:
    import numpy

    from .panel import Panel

__all__ = ["Evaluated", "EvaluationError", "evaluate", "evaluate_batch", "texts_of"]

DEFAULT_MEMORY_LIMIT = 2 << 30  # bytes of intermediate results a batch keeps for later alphas


class EvaluationError(ValueError):
    """An accepted alpha that cannot be evaluated on a panel: a field the panel lacks or of the
    wrong kind, a parameter outside its domain. ``line`` and ``column`` (from 1) place it in the
    alpha's text when it has a place, else they are 0."""

    def __init__(self, message: str, line: int = 0, column: int = 0, end_line: int = 0, end_column: int = 0):
        super().__init__(message)
        self.message = message
        self.line, self.column, self.end_line, self.end_column = line, column, end_line, end_column


class Evaluated(NamedTuple):
    """One row of ``evaluate_batch``: the text's index, whether it has values, the error's text
    (parse's display text for a rejected text), and the values (dates x instruments float64)."""

    # Shadows tuple.index, which a row has no use for: rows are read by field name or unpacked.
    index: int  # type: ignore[assignment]
    ok: bool
    error: str | None
    values: numpy.ndarray | None


def _numpy() -> Any:
    try:
        import numpy
    except ImportError as error:  # pragma: no cover - numpy is in every test environment
        raise ImportError("evaluation needs numpy: pip install 'zephlar[numpy]'") from error
    return numpy


def _placeholders(placeholders: Mapping[str, str | float] | None) -> list[tuple[str, str | None, float | None]]:
    if placeholders is None:
        return []
    if not isinstance(placeholders, Mapping):
        raise TypeError(f"placeholders must be a mapping of placeholder text to a field name or a number, "
                        f"not {type(placeholders).__name__}")
    rows: list[tuple[str, str | None, float | None]] = []
    for text, value in placeholders.items():
        if not isinstance(text, str):
            raise TypeError(f"placeholder keys are the placeholders' texts, such as '<x/>', not {text!r}")
        if isinstance(value, str):
            rows.append((text, value, None))
        elif isinstance(value, (int, float)) and not isinstance(value, bool):
            rows.append((text, None, float(value)))
        else:
            raise TypeError(f"placeholder {text} must map to a field name or a number, not {value!r}")
    return rows


def evaluate(text_or_alpha: str | core.Alpha, panel: Panel, *, placeholders: Mapping[str, str | float] | None = None,
             threads: int | None = None) -> numpy.ndarray:
    """The values of one alpha on ``panel``: a float64 array of shape (dates, instruments).

    A rejected text raises parse's ``ValueError``; an alpha that cannot be computed on this panel
    raises ``EvaluationError`` (a ``ValueError``) naming the field and where the text reads it.
    ``placeholders`` maps a placeholder's text (``'<x/>'``) to a field name or a number.
    ``threads``: None or 0 for one per processor."""
    numpy = _numpy()
    if isinstance(text_or_alpha, str):
        alpha, text = core.parse(text_or_alpha), text_or_alpha
    elif isinstance(text_or_alpha, core.Alpha):
        alpha, text = text_or_alpha, None
    else:
        raise TypeError(f"evaluate() takes an alpha as str or Alpha, not {type(text_or_alpha).__name__}")
    result = _evaluate(alpha, text, panel._native(), _placeholders(placeholders), threads)
    if isinstance(result, tuple):
        raise EvaluationError(*result)
    return numpy.asarray(result)


def texts_of(texts: Any) -> list[Any]:
    """A column of alphas as a list: lists, tuples, numpy arrays, pandas Series, Arrow arrays."""
    if isinstance(texts, str):
        raise TypeError("texts must be a column of alphas, not one str")
    if hasattr(texts, "to_pylist"):
        return list(texts.to_pylist())
    if hasattr(texts, "tolist"):
        return list(texts.tolist())
    if hasattr(texts, "to_list"):
        return list(texts.to_list())
    return list(texts)


def _missing(value: Any) -> bool:
    return value is None or (isinstance(value, float) and value != value) or type(value).__name__ == "NAType"


def summary_of(values: numpy.ndarray) -> dict[str, float]:
    """Coverage (the share of finite cells), mean and sample standard deviation of the finite values."""
    numpy = _numpy()
    finite = values[numpy.isfinite(values)]
    coverage = finite.size / values.size if values.size else 0.0
    mean = float(finite.mean()) if finite.size else float("nan")
    std = float(finite.std(ddof=1)) if finite.size > 1 else float("nan")
    return {"coverage": coverage, "mean": mean, "std": std}


def evaluate_batch(texts: Iterable[str | None], panel: Panel, *, threads: int | None = None,
                   memory_limit: int | None = None) -> Iterator[Evaluated]:
    """Evaluates a column of alphas as one plan and yields one ``Evaluated`` per text, in input
    order. Each distinct subtree of the batch is computed once; an intermediate result is freed
    after its last reader, and those kept for later alphas stay under ``memory_limit`` bytes
    (default 2 GiB). A text that is rejected, missing or not evaluable is a row with its error."""
    numpy = _numpy()
    items = texts_of(texts)
    if memory_limit is not None and memory_limit < 0:
        raise ValueError("memory_limit must be a number of bytes, 0 or more")
    native = panel._native()
    good = [i for i, t in enumerate(items) if isinstance(t, str)]
    rows = iter(_evaluate_batch([items[i] for i in good], native, threads,
                                DEFAULT_MEMORY_LIMIT if memory_limit is None else memory_limit))
    next_good = 0
    for index, item in enumerate(items):
        if next_good < len(good) and good[next_good] == index:
            next_good += 1
            ok, error, values = next(rows)
            if ok:
                yield Evaluated(index, True, None, numpy.asarray(values))
            else:
                assert error is not None  # a row without values carries its error
                yield Evaluated(index, False, error[0], None)
        else:
            reason = "missing alpha" if _missing(item) else f"an alpha is a str, not {type(item).__name__}"
            yield Evaluated(index, False, reason, None)
