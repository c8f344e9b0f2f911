"""A plain numpy reference of what an alpha computes on a panel (semantics v1).

Written from the semantics document alone, for clarity rather than speed, so that the native
evaluator can be checked against an independent reading of every rule. The text is parsed by
`zephlar.core.parse`, whose tree is walked here; the operators' parameters, kinds and defaults come
from `zephlar.operators()`.

Values inside the walk are of three kinds: a matrix is a float64 array (D, N); a group is a
`_Group` holding float ids with NaN for "no group"; a vector is a `_Vector` of CSR offsets and
values. Errors (an unknown field, a parameter outside its domain, a value of the wrong kind) raise
ValueError, as the native evaluator does.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view
from scipy.special import ndtri

import zephlar
from zephlar import core

__all__ = ["reference_evaluate", "OPERATORS", "UNIVERSE_AFFECTED"]


# ---- Values -------------------------------------------------------------------------------------


@dataclass(frozen=True)
class _Group:
    ids: np.ndarray  # float ids, NaN = no group


@dataclass(frozen=True)
class _Vector:
    offsets: np.ndarray  # D*N + 1 offsets into values, date-major cells
    values: np.ndarray


@dataclass(frozen=True)
class _Range:
    step: float  # the range "0, 1, step"


def _as_matrix(value: Any) -> np.ndarray:
    if isinstance(value, _Group):
        return value.ids.copy()
    if isinstance(value, _Vector):
        raise ValueError("a vector can only be the argument of a vec_ operator")
    return value


def _as_group(value: Any) -> np.ndarray:
    """Ids as floats: a matrix is read as ids, where NaN and -1 mean no group (+0 and -0 are one id)."""
    if isinstance(value, _Group):
        return value.ids
    if isinstance(value, _Vector):
        raise ValueError("a vector cannot be a group")
    ids = np.array(value, dtype=np.float64)
    ids[ids == -1.0] = np.nan
    return ids


# ---- The catalogue ------------------------------------------------------------------------------

OPERATORS: dict[str, zephlar.Operator] = {op.name: op for op in zephlar.operators()}

UNIVERSE_AFFECTED = frozenset(
    ["pasteurize", "normalize", "quantile", "rank", "scale", "scale_down", "vector_neut", "winsorize", "zscore"]
    + ["group_backfill", "group_count", "group_max", "group_mean", "group_min", "group_neutralize", "group_rank"]
    + ["group_scale", "group_std_dev", "group_sum", "group_vector_neut", "group_zscore"]
    + ["hump", "ts_target_tvr_decay", "ts_target_tvr_delta_limit", "ts_target_tvr_hump"]
)

_DRIVERS = {"gaussian", "uniform", "cauchy"}
_INTEGER_KINDS = {"positive integer", "non-negative integer", "integer", "integer from 0 to 9", "0 or 2", "1 or 2"}
_DATA_KINDS = {"matrix", "group", "vector"}


def _check_integer(kind: str, name: str, value: float) -> int:
    """Floors a number given for an integer parameter and checks it against the kind's bound."""
    if not math.isfinite(value):
        raise ValueError(f"parameter {name}: {value} is not an integer")
    n = math.floor(value)
    allowed = {
        "positive integer": n >= 1,
        "non-negative integer": n >= 0,
        "integer": True,
        "integer from 0 to 9": 0 <= n <= 9,
        "0 or 2": n in (0, 2),
        "1 or 2": n in (1, 2),
    }[kind]
    if not allowed:
        raise ValueError(f"parameter {name}: {value} is outside '{kind}'")
    return n


def _check_number(kind: str, name: str, value: float) -> float:
    allowed = {
        "number": True,
        "positive number": value > 0,
        "non-negative number": value >= 0,
        "number from 0 to 1": 0 <= value <= 1,
    }[kind]
    if not allowed:
        raise ValueError(f"parameter {name}: {value} is outside '{kind}'")
    return float(value)


def _numbers(text: str) -> list[float]:
    """A list string: numbers separated by commas and/or spaces; `nan` in any case is NaN."""
    pieces = [p for p in text.replace(",", " ").split() if p]
    return [float("nan") if p.lower() == "nan" else float(p) for p in pieces]


def _constant(node: core.Constant) -> Any:
    """The Python value of a constant object of the tree."""
    if isinstance(node, core.BooleanConstant):
        return bool(node.value)
    if isinstance(node, core.NaNConstant):
        return float("nan")
    if isinstance(node, core.MaskConstant):
        return "mean" if node.value == core.Mask.Mean else "nearest_bound"
    if isinstance(node, core.DriverConstant):
        for name, member in (("gaussian", core.Driver.Gaussian), ("uniform", core.Driver.Uniform),
                             ("cauchy", core.Driver.Cauchy)):
            if node.value == member:
                return name
    if isinstance(node, core.RangeConstant):
        return _Range(float(node.value))
    if isinstance(node, core.ArrayConstant | core.SetConstant):
        return [float(v) for v in node.value]
    if isinstance(node, core.StringConstant):
        return node.value
    if isinstance(node, core.EnumIntegerConstant):
        raise ValueError("an enumeration kind is not a value")
    return node.value  # the numeric kinds


def _default(param: zephlar.Parameter) -> Any:
    """A keyword's default as the catalogue writes it, read as a value of the parameter's kind."""
    text = param.default.strip().strip("'\"").lower()
    if param.kind == "boolean":
        return text == "true"
    if param.kind == "set of numbers":
        return _numbers(text)
    if param.kind in ("list of numbers", "range"):
        return None if text == "nan" else _numbers(text)
    if param.kind == "gaussian, uniform or cauchy":
        return text
    if param.kind == "mask":
        return text if text in ("mean", "nearest_bound") else float(text)
    return float(text)


def _keyword(op: str, param: zephlar.Parameter, value: Any) -> Any:
    """A keyword value, given or default, checked against its kind and converted for the kernel."""
    kind, name = param.kind, f"{op}.{param.name}"
    if kind == "boolean":
        if not isinstance(value, bool) and value in (0, 1):
            return bool(value)  # 1 and 0 stand for true and false
        if not isinstance(value, bool):
            raise ValueError(f"parameter {name}: {value!r} is not a boolean")
        return value
    if kind in _INTEGER_KINDS:
        if isinstance(value, bool) or not isinstance(value, int | float):
            raise ValueError(f"parameter {name}: {value!r} is not a number")
        return _check_integer(kind, name, float(value))
    if kind in ("number", "positive number", "non-negative number", "number from 0 to 1"):
        if isinstance(value, bool) or not isinstance(value, int | float):
            raise ValueError(f"parameter {name}: {value!r} is not a number")
        return _check_number(kind, name, float(value))
    if kind == "gaussian, uniform or cauchy":
        if value not in _DRIVERS:
            raise ValueError(f"parameter {name}: unknown driver {value!r}")
        return value
    if kind == "mask":
        if value in ("mean", "nearest_bound") or (isinstance(value, int | float) and not isinstance(value, bool)):
            return value if isinstance(value, str) else float(value)
        raise ValueError(f"parameter {name}: {value!r} is not a mask")
    if kind == "range":
        if value is None or (isinstance(value, float) and math.isnan(value)):
            return None
        if isinstance(value, _Range) and not math.isnan(value.step):
            return value
        raise ValueError(f"parameter {name}: {value!r} is not a range")
    if kind in ("list of numbers", "set of numbers"):
        if value is None:
            return None
        if isinstance(value, _Range):  # a text "0, 1, step" given where a list is expected
            return [0.0, 1.0, value.step]
        if isinstance(value, list):
            return value
        if isinstance(value, int | float) and not isinstance(value, bool):
            if math.isnan(value) and kind == "list of numbers":
                return None  # NaN leaves an optional list unset
            return [float(value)]
        raise ValueError(f"parameter {name}: {value!r} is not a list of numbers")
    raise AssertionError(f"kind {kind!r} of {name} has no reading here")


# ---- Panels -------------------------------------------------------------------------------------


@dataclass
class _Panel:
    D: int
    N: int
    matrices: Mapping[str, np.ndarray]
    groups: Mapping[str, np.ndarray]
    vectors: Mapping[str, tuple[np.ndarray, np.ndarray]]
    universe: np.ndarray  # bool (D, N)
    placeholders: Mapping[str, Any]

    def field(self, name: str) -> Any:
        if name in self.matrices:
            return np.array(self.matrices[name], dtype=np.float64)
        if name in self.groups:
            raw = np.asarray(self.groups[name])
            ids = raw.astype(np.float64)
            ids[raw == -1] = np.nan
            return _Group(ids)
        if name in self.vectors:
            offsets, values = self.vectors[name]
            return _Vector(np.asarray(offsets, dtype=np.int64), np.asarray(values, dtype=np.float64))
        raise ValueError(f"unknown field {name!r}")

    def full(self, value: float) -> np.ndarray:
        return np.full((self.D, self.N), float(value))


# ---- Helpers shared by the kernels --------------------------------------------------------------


def _valid(a: np.ndarray) -> np.ndarray:
    return np.isfinite(a)


def _holds(a: np.ndarray) -> np.ndarray:
    """Truth values: a value holds when it is greater than 0 (NaN does not)."""
    return a > 0


def _windows(x: np.ndarray, d: int) -> np.ndarray:
    """(D, N, d') views of the past d rows, oldest first, NaN before row 0; d' = min(d, D).

    Rows whose window is incomplete are warm-up and are set NaN by the callers, so a window longer
    than the panel only needs to be as long as the panel."""
    D, N = x.shape
    width = max(1, min(d, D))
    padded = np.vstack([np.full((width - 1, N), np.nan), x])
    return sliding_window_view(padded, width, axis=0)


def _warm(out: np.ndarray, rows: int) -> np.ndarray:
    """NaN on the first `rows` rows."""
    out[: max(0, min(rows, out.shape[0]))] = np.nan
    return out


def _delay(x: np.ndarray, d: int) -> np.ndarray:
    out = np.full_like(x, np.nan)
    if d < x.shape[0]:
        out[d:] = x[: x.shape[0] - d]
    return out


def _sum(a: np.ndarray, ok: np.ndarray, axis: int = -1) -> np.ndarray:
    return np.where(ok, a, 0.0).sum(axis=axis, keepdims=True)


def _count(ok: np.ndarray, axis: int = -1) -> np.ndarray:
    return ok.sum(axis=axis, keepdims=True)


def _mean(a: np.ndarray, ok: np.ndarray, axis: int = -1) -> np.ndarray:
    n = _count(ok, axis)
    with np.errstate(all="ignore"):
        return np.where(n > 0, _sum(a, ok, axis) / np.maximum(n, 1), np.nan)


def _max(a: np.ndarray, ok: np.ndarray, axis: int = -1) -> np.ndarray:
    n = _count(ok, axis)
    return np.where(n > 0, np.where(ok, a, -np.inf).max(axis=axis, keepdims=True), np.nan)


def _min(a: np.ndarray, ok: np.ndarray, axis: int = -1) -> np.ndarray:
    n = _count(ok, axis)
    return np.where(n > 0, np.where(ok, a, np.inf).min(axis=axis, keepdims=True), np.nan)


def _flat(a: np.ndarray, ok: np.ndarray, axis: int = -1) -> np.ndarray:
    """Zero dispersion: every selected value equal (decided on the values, not on a computed std)."""
    return (_count(ok, axis) > 0) & (_max(a, ok, axis) == _min(a, ok, axis))


def _ss(a: np.ndarray, ok: np.ndarray, axis: int = -1) -> np.ndarray:
    """Σ (v - mean)² over the selected values; exactly 0 for a flat set."""
    dev = np.where(ok, a - _mean(a, ok, axis), 0.0)
    return np.where(_flat(a, ok, axis), 0.0, (dev * dev).sum(axis=axis, keepdims=True))


def _std(a: np.ndarray, ok: np.ndarray, axis: int = -1) -> np.ndarray:
    """Sample standard deviation (ddof 1), NaN below 2 values, exactly 0 for a flat set."""
    n = _count(ok, axis)
    with np.errstate(all="ignore"):
        return np.where(n >= 2, np.sqrt(_ss(a, ok, axis) / (n - 1)), np.nan)


def _rank_of(v: np.ndarray, a: np.ndarray, ok: np.ndarray) -> np.ndarray:
    """Average 1-based rank of v among the selected values of a along the last axis (v included)."""
    less = (ok & (a < v)).sum(axis=-1, keepdims=True)
    equal = (ok & (a == v)).sum(axis=-1, keepdims=True)
    return less + (equal + 1) / 2.0


def _inverse_cdf(driver: str, p: np.ndarray) -> np.ndarray:
    if driver == "gaussian":
        return ndtri(p)
    if driver == "uniform":
        return p
    return np.tan(np.pi * (p - 0.5))


def _squeeze(a: np.ndarray) -> np.ndarray:
    return a[..., 0]


def _column_loop(x: np.ndarray, cell: Callable[[np.ndarray, int], float]) -> np.ndarray:
    """out[t, i] = cell(column i, t): for the operators that scan a column's history."""
    D, N = x.shape
    out = np.full((D, N), np.nan)
    for i in range(N):
        column = x[:, i]
        for t in range(D):
            out[t, i] = cell(column, t)
    return out


# ---- Kernels ------------------------------------------------------------------------------------
#
# Each kernel takes the panel, its positional arguments converted to the catalogue's kinds (matrix
# arrays, group ids, vectors, floored integers) and its keyword values checked against their
# kinds, with defaults filled in.

Kernel = Callable[..., Any]
_KERNELS: dict[str, Kernel] = {}


def _kernel(*names: str) -> Callable[[Kernel], Kernel]:
    def register(fn: Kernel) -> Kernel:
        for name in names:
            _KERNELS[name] = fn
        return fn

    return register


# -- Arithmetic --


def _nan_to_zero(a: np.ndarray) -> np.ndarray:
    return np.where(np.isnan(a), 0.0, a)


@_kernel("abs")
def _abs(p, x):
    return np.abs(x)


@_kernel("add")
def _add(p, *xs, filter):
    xs = [_nan_to_zero(a) if filter else a for a in xs]
    out = xs[0]
    for a in xs[1:]:
        out = out + a
    return out


@_kernel("multiply")
def _multiply(p, *xs, filter):
    xs = [_nan_to_zero(a) if filter else a for a in xs]
    out = xs[0]
    for a in xs[1:]:
        out = out * a
    return out


@_kernel("subtract")
def _subtract(p, x, y, filter):
    if filter:
        x, y = _nan_to_zero(x), _nan_to_zero(y)
    return x - y


@_kernel("arc_tan")
def _arc_tan(p, x):
    return np.arctan(x)


@_kernel("divide")
def _divide(p, x, y):
    return x / y


@_kernel("inverse")
def _inverse(p, x):
    return 1.0 / x


@_kernel("log")
def _log(p, x):
    return np.log(x)


@_kernel("max")
def _maximum(p, *xs):
    out = xs[0]
    for a in xs[1:]:
        out = np.maximum(out, a)
    return out


@_kernel("min")
def _minimum(p, *xs):
    out = xs[0]
    for a in xs[1:]:
        out = np.minimum(out, a)
    return out


@_kernel("nan_mask")
def _nan_mask(p, x, y):
    return np.where(y >= 0, x, np.nan)


@_kernel("pasteurize")
def _pasteurize(p, x):
    return np.where(np.isinf(x) | ~p.universe, np.nan, x)


@_kernel("power")
def _power(p, x, y):
    return np.power(x, y)


@_kernel("purify")
def _purify(p, x):
    return np.where(np.isinf(x), np.nan, x)


@_kernel("reverse")
def _reverse(p, x):
    return -x


@_kernel("round")
def _round(p, x):
    # Halves away from zero, decided on the exact fraction x - trunc(x) (floor(x + 0.5) would round
    # 0.49999999999999994 up, and numpy's round goes to even).
    whole = np.trunc(x)
    fraction = x - whole
    return np.where(np.abs(fraction) >= 0.5, whole + np.sign(x), whole)


@_kernel("round_down")
def _round_down(p, x, f):
    if f == 0:
        raise ValueError("round_down: f must not be 0")
    step = abs(f)
    return step * np.floor(x / step)


def _sign_of(x: np.ndarray) -> np.ndarray:
    return np.where(x > 0, 1.0, np.where(x < 0, -1.0, np.where(np.isnan(x), np.nan, 0.0)))


@_kernel("sign")
def _sign(p, x):
    return _sign_of(x)


@_kernel("signed_power")
def _signed_power(p, x, y):
    return _sign_of(x) * np.power(np.abs(x), y)


@_kernel("sqrt")
def _sqrt(p, x):
    return np.sqrt(x)


@_kernel("to_nan")
def _to_nan(p, x, value, reverse):
    if reverse:
        return np.where(np.isnan(x), value, x)
    return np.where(x == value, np.nan, x)


# -- Logical and comparison --


def _truth(a: np.ndarray) -> np.ndarray:
    return a.astype(np.float64)


@_kernel("and")
def _and(p, x, y):
    return _truth(_holds(x) & _holds(y))


@_kernel("or")
def _or(p, x, y):
    return _truth(_holds(x) | _holds(y))


@_kernel("not")
def _not(p, x):
    return _truth(~_holds(x))


@_kernel("if_else")
def _if_else(p, x, y, z):
    return np.where(np.isnan(x), np.nan, np.where(_holds(x), y, z))


@_kernel("less")
def _less(p, x, y):
    return _truth(x < y)


@_kernel("less_equal")
def _less_equal(p, x, y):
    return _truth(x <= y)


@_kernel("greater")
def _greater(p, x, y):
    return _truth(x > y)


@_kernel("greater_equal")
def _greater_equal(p, x, y):
    return _truth(x >= y)


@_kernel("equal")
def _equal(p, x, y):
    return _truth(x == y)


@_kernel("not_equal")
def _not_equal(p, x, y):
    return _truth(~(x == y))


@_kernel("is_nan")
def _is_nan(p, x):
    return _truth(np.isnan(x))


@_kernel("is_not_finite")
def _is_not_finite(p, x):
    return _truth(~np.isfinite(x))


# -- Time series: plain windows --


def _window(x: np.ndarray, d: int) -> tuple[np.ndarray, np.ndarray]:
    w = _windows(x, d)
    return w, _valid(w)


@_kernel("ts_sum")
def _ts_sum(p, x, d):
    w, ok = _window(x, d)
    out = np.where(_count(ok) >= 1, _sum(w, ok), np.nan)
    return _warm(_squeeze(out), d - 1)


@_kernel("ts_mean")
def _ts_mean(p, x, d):
    w, ok = _window(x, d)
    return _warm(_squeeze(_mean(w, ok)), d - 1)


@_kernel("ts_max")
def _ts_max(p, x, d):
    w, ok = _window(x, d)
    return _warm(_squeeze(_max(w, ok)), d - 1)


@_kernel("ts_min")
def _ts_min(p, x, d):
    w, ok = _window(x, d)
    return _warm(_squeeze(_min(w, ok)), d - 1)


@_kernel("ts_av_diff")
def _ts_av_diff(p, x, d):
    return x - _ts_mean(p, x, d)


@_kernel("ts_max_diff")
def _ts_max_diff(p, x, d):
    return x - _ts_max(p, x, d)


@_kernel("ts_product")
def _ts_product(p, x, d):
    w, ok = _window(x, d)
    factors = np.where(ok, w, 1.0)
    product = np.ones(x.shape)
    for j in range(w.shape[-1]):  # oldest row first
        product = product * factors[..., j]
    out = np.where(_squeeze(_count(ok)) >= 1, product, np.nan)
    return _warm(out, d - 1)


@_kernel("ts_std_dev")
def _ts_std_dev(p, x, d):
    w, ok = _window(x, d)
    return _warm(_squeeze(_std(w, ok)), d - 1)


@_kernel("ts_zscore")
def _ts_zscore(p, x, d):
    w, ok = _window(x, d)
    std = _squeeze(_std(w, ok))
    out = np.where(_valid(x) & (std > 0), (x - _squeeze(_mean(w, ok))) / std, np.nan)
    return _warm(out, d - 1)


@_kernel("ts_ir")
def _ts_ir(p, x, d):
    w, ok = _window(x, d)
    std = _squeeze(_std(w, ok))
    out = np.where(std > 0, _squeeze(_mean(w, ok)) / std, np.nan)
    return _warm(out, d - 1)


@_kernel("ts_kurtosis")
def _ts_kurtosis(p, x, d):
    w, ok = _window(x, d)
    n = _count(ok)
    dev = np.where(ok, w - _mean(w, ok), 0.0)
    m2 = (dev**2).sum(axis=-1, keepdims=True) / n
    m4 = (dev**4).sum(axis=-1, keepdims=True) / n
    g = m4 / (m2 * m2) - 3.0
    out = ((n + 1) * g + 6.0) * (n - 1) / ((n - 2) * (n - 3))
    out = np.where((n >= 4) & ~_flat(w, ok), out, np.nan)
    return _warm(_squeeze(out), d - 1)


@_kernel("ts_count_nans")
def _ts_count_nans(p, x, d):
    w = _windows(x, d)
    return _warm(np.isnan(w).sum(axis=-1).astype(np.float64), d - 1)


@_kernel("ts_decay_linear")
def _ts_decay_linear(p, x, d, dense):
    w, ok = _window(x, d)
    n = _count(ok)
    if dense:
        # The n valid values, newest first, weigh n, n-1, ..., 1: the oldest valid one weighs 1.
        weights = np.cumsum(ok, axis=-1).astype(np.float64)
        out = _sum(weights * np.where(ok, w, 0.0), ok) / (n * (n + 1) / 2.0)
    else:
        weights = np.arange(1, w.shape[-1] + 1, dtype=np.float64)  # the oldest row weighs 1
        weights = np.broadcast_to(weights, w.shape)
        out = _sum(weights * np.where(ok, w, 0.0), ok) / _sum(weights, ok)
    return _warm(_squeeze(np.where(n >= 1, out, np.nan)), d - 1)


def _arg_extreme(x: np.ndarray, d: int, largest: bool) -> np.ndarray:
    w, ok = _window(x, d)
    filler = -np.inf if largest else np.inf
    newest_first = np.where(ok, w, filler)[..., ::-1]
    # argmax/argmin return the first occurrence, which in newest-first order is the most recent row.
    offset = (newest_first.argmax(axis=-1) if largest else newest_first.argmin(axis=-1)).astype(np.float64)
    out = np.where(_squeeze(_count(ok)) >= 1, offset, np.nan)
    return _warm(out, d - 1)


_KERNELS["ts_arg_max"] = lambda p, x, d: _arg_extreme(x, d, True)
_KERNELS["ts_arg_min"] = lambda p, x, d: _arg_extreme(x, d, False)


@_kernel("ts_delay")
def _ts_delay(p, x, d):
    return _delay(x, d)


@_kernel("ts_delta")
def _ts_delta(p, x, d):
    return x - _delay(x, d)


@_kernel("ts_returns")
def _ts_returns(p, x, d, mode):
    before = _delay(x, d)
    if mode == 1:
        return (x - before) / before
    return (x - before) / ((x + before) / 2.0)


@_kernel("ts_rank")
def _ts_rank(p, x, d, constant):
    w, ok = _window(x, d)
    n = _squeeze(_count(ok))
    r = _squeeze(_rank_of(x[..., None], w, ok))
    with np.errstate(all="ignore"):
        scaled = np.where(n == 1, 0.5, (r - 1.0) / (n - 1.0))
    out = np.where(_valid(x), scaled + constant, np.nan)
    return _warm(out, d - 1)


@_kernel("ts_quantile")
def _ts_quantile(p, x, d, driver):
    w, ok = _window(x, d)
    n = _squeeze(_count(ok))
    r = _squeeze(_rank_of(x[..., None], w, ok))
    with np.errstate(all="ignore"):
        prob = (r - 0.5) / n
    out = np.where(_valid(x), _inverse_cdf(driver, prob), np.nan)
    return _warm(out, d - 1)


@_kernel("ts_scale")
def _ts_scale(p, x, d, constant):
    w, ok = _window(x, d)
    lo, hi = _squeeze(_min(w, ok)), _squeeze(_max(w, ok))
    out = np.where(_valid(x) & (hi > lo), (x - lo) / (hi - lo) + constant, np.nan)
    return _warm(out, d - 1)


@_kernel("ts_rank_gmean_amean_diff")
def _ts_rank_gmean_amean_diff(p, *xs, lookback):
    q = [_ts_rank(p, x, lookback, 0.0) for x in xs]
    m = len(q)
    product, total = q[0], q[0]
    for a in q[1:]:
        product = product * a
        total = total + a
    return np.power(product, 1.0 / m) - total / m


# -- Time series: two or three inputs --


def _paired(d: int, *xs: np.ndarray) -> tuple[list[np.ndarray], np.ndarray, np.ndarray]:
    """Windows of each input, the rows P where every input is valid, and n = |P|."""
    ws = [_windows(x, d) for x in xs]
    ok = np.logical_and.reduce([_valid(w) for w in ws])
    return ws, ok, _count(ok)


def _deviations(ws: list[np.ndarray], ok: np.ndarray) -> list[np.ndarray]:
    return [np.where(ok, w - _mean(w, ok), 0.0) for w in ws]


@_kernel("ts_corr")
def _ts_corr(p, x, y, d):
    (wx, wy), ok, n = _paired(d, x, y)
    dx, dy = _deviations([wx, wy], ok)
    sxy = (dx * dy).sum(axis=-1, keepdims=True)
    sxx, syy = _ss(wx, ok), _ss(wy, ok)
    out = np.where((n >= 2) & (sxx > 0) & (syy > 0), sxy / np.sqrt(sxx * syy), np.nan)
    return _warm(_squeeze(out), d - 1)


@_kernel("ts_covariance")
def _ts_covariance(p, x, y, d):
    (wx, wy), ok, n = _paired(d, x, y)
    dx, dy = _deviations([wx, wy], ok)
    out = np.where(n >= 2, (dx * dy).sum(axis=-1, keepdims=True) / (n - 1), np.nan)
    return _warm(_squeeze(out), d - 1)


def _population_sigma(w: np.ndarray, ok: np.ndarray, n: np.ndarray) -> np.ndarray:
    return np.sqrt(_ss(w, ok) / n)


@_kernel("ts_co_skewness")
def _ts_co_skewness(p, x, y, d):
    (wx, wy), ok, n = _paired(d, x, y)
    dx, dy = _deviations([wx, wy], ok)
    sx, sy = _population_sigma(wx, ok, n), _population_sigma(wy, ok, n)
    moment = (dx * dy * dy).sum(axis=-1, keepdims=True) / n
    out = np.where((n >= 3) & (sx > 0) & (sy > 0), moment / (sx * sy * sy), np.nan)
    return _warm(_squeeze(out), d - 1)


@_kernel("ts_triple_corr")
def _ts_triple_corr(p, x, y, z, d):
    (wx, wy, wz), ok, n = _paired(d, x, y, z)
    dx, dy, dz = _deviations([wx, wy, wz], ok)
    sx, sy, sz = (_population_sigma(w, ok, n) for w in (wx, wy, wz))
    moment = (dx * dy * dz).sum(axis=-1, keepdims=True) / n
    out = np.where((n >= 3) & (sx > 0) & (sy > 0) & (sz > 0), moment / (sx * sy * sz), np.nan)
    return _warm(_squeeze(out), d - 1)


@_kernel("ts_vector_proj")
def _ts_vector_proj(p, x, y, d):
    (wx, wy), ok, n = _paired(d, x, y)
    sxy = _squeeze(_sum(wx * wy, ok))
    syy = _squeeze(_sum(wy * wy, ok))
    out = np.where(_valid(x) & _valid(y) & (syy != 0), sxy / syy * y, np.nan)
    return _warm(out, d - 1)


@_kernel("ts_vector_neut")
def _ts_vector_neut(p, x, y, d):
    return x - _ts_vector_proj(p, x, y, d)


@_kernel("ts_regression")
def _ts_regression(p, x, y, d, lag, rettype):
    a, b = x, _delay(y, lag)  # b_s = y_{s - lag}
    (wa, wb), ok, n = _paired(d, a, b)
    da, db = _deviations([wa, wb], ok)
    sab = (da * db).sum(axis=-1, keepdims=True)
    sbb, saa = _ss(wb, ok), _ss(wa, ok)
    abar, bbar = _mean(wa, ok), _mean(wb, ok)
    beta = sab / sbb
    alpha = abar - beta * bbar
    residual = np.where(ok, wa - alpha - beta * wb, 0.0)
    sse = (residual * residual).sum(axis=-1, keepdims=True)
    mse = sse / (n - 2)
    today_a, today_b = a[..., None], b[..., None]
    results = {
        0: today_a - alpha - beta * today_b,
        1: alpha,
        2: beta,
        3: alpha + beta * today_b,
        4: sse,
        5: saa,
        6: np.where(saa > 0, 1.0 - sse / saa, np.nan),
        7: mse,
        8: np.sqrt(mse / sbb),
        9: np.sqrt(mse * (1.0 / n + bbar * bbar / sbb)),
    }
    enough = (n >= 3) if rettype >= 7 else (n >= 2)
    ok_today = {0: _valid(today_a) & _valid(today_b), 3: _valid(today_b)}.get(rettype, True)
    out = np.where(enough & (sbb > 0) & ok_today, results[rettype], np.nan)
    return _warm(_squeeze(out), d - 1 + lag)


# -- Time series: scanning a column's history --


@_kernel("ts_backfill")
def _ts_backfill(p, x, d, k):
    def cell(column: np.ndarray, t: int) -> float:
        if not np.isnan(column[t]):
            return column[t]
        found = [v for v in column[max(0, t - d + 1) : t][::-1] if not np.isnan(v)]
        return found[k - 1] if len(found) >= k else np.nan

    return _column_loop(x, cell)


@_kernel("kth_element")
def _kth_element(p, x, d, k, ignore):
    ignore_nan = any(math.isnan(v) for v in ignore)
    ignored = [v for v in ignore if not math.isnan(v)]

    def kept(v: float) -> bool:
        if math.isnan(v):
            return not ignore_nan
        return not any(v == u for u in ignored)

    def cell(column: np.ndarray, t: int) -> float:
        found = [v for v in column[max(0, t - d + 1) : t + 1][::-1] if kept(v)]
        return found[k - 1] if len(found) >= k else np.nan

    return _column_loop(x, cell)


@_kernel("last_diff_value")
def _last_diff_value(p, x, d):
    def cell(column: np.ndarray, t: int) -> float:
        today = column[t]
        if np.isnan(today):
            return np.nan
        for j in range(1, d):
            if t - j < 0:
                break
            v = column[t - j]
            if not np.isnan(v) and v != today:
                return v
        return np.nan

    return _column_loop(x, cell)


def _days_from_last_change(x: np.ndarray) -> np.ndarray:
    D, N = x.shape
    out = np.full((D, N), np.nan)
    for t in range(1, D):
        both_nan = np.isnan(x[t]) & np.isnan(x[t - 1])
        changed = ~(x[t] == x[t - 1]) & ~both_nan
        out[t] = np.where(changed, 0.0, out[t - 1] + 1.0)
    return out


@_kernel("days_from_last_change")
def _days_from_last_change_kernel(p, x):
    return _days_from_last_change(x)


@_kernel("ts_step")
def _ts_step(p, n):
    return np.repeat((np.arange(p.D, dtype=np.float64) + 1.0)[:, None] * n, p.N, axis=1)


@_kernel("jump_decay")
def _jump_decay(p, x, d, stddev, sensitivity, force):
    before = _delay(x, 1)
    jump = x - before
    theta = sensitivity * _ts_std_dev(p, x, d) if stddev else np.full(x.shape, sensitivity)
    damp = _valid(x) & _valid(before) & ~np.isnan(theta) & (np.abs(jump) > theta)
    return np.where(damp, before + (1.0 - force) * jump, x)


# -- Cross-section --


def _cross_section(p: _Panel, x: np.ndarray) -> np.ndarray:
    """S_t: the cells in the universe whose x is valid."""
    return p.universe & _valid(x)


@_kernel("rank")
def _rank(p, x, rate):
    s = _cross_section(p, x)
    n = s.sum(axis=1, keepdims=True)
    r = _squeeze(_rank_of(x[..., None], x[:, None, :], s[:, None, :]))
    with np.errstate(all="ignore"):
        scaled = np.where(n == 1, 0.5, (r - 1.0) / (n - 1.0))
    return np.where(s, scaled, np.nan)


@_kernel("quantile")
def _quantile(p, x, driver, sigma):
    s = _cross_section(p, x)
    n = s.sum(axis=1, keepdims=True)
    r = _squeeze(_rank_of(x[..., None], x[:, None, :], s[:, None, :]))
    with np.errstate(all="ignore"):
        prob = (r - 0.5) / n
    return np.where(s, sigma * _inverse_cdf(driver, prob), np.nan)


@_kernel("normalize")
def _normalize(p, x, useStd, limit):
    s = _cross_section(p, x)
    y = x - _mean(x, s, axis=1)
    if useStd:
        std = _std(x, s, axis=1)
        y = np.where(std > 0, y / std, np.nan)
    if limit > 0:
        y = np.clip(y, -limit, limit)
    return np.where(s, y, np.nan)


@_kernel("zscore")
def _zscore(p, x):
    s = _cross_section(p, x)
    std = _std(x, s, axis=1)
    out = np.where(std > 0, (x - _mean(x, s, axis=1)) / std, np.nan)
    return np.where(s, out, np.nan)


@_kernel("scale")
def _scale(p, x, scale, longscale, shortscale):
    s = _cross_section(p, x)
    gross = _sum(np.abs(x), s, axis=1)
    out = x * scale / gross
    out = np.where(x > 0, out * longscale, np.where(x < 0, out * shortscale, out))
    out = np.where(gross == 0, 0.0, out)
    return np.where(s, out, np.nan)


@_kernel("scale_down")
def _scale_down(p, x, constant):
    s = _cross_section(p, x)
    lo, hi = _min(x, s, axis=1), _max(x, s, axis=1)
    out = np.where(hi > lo, (x - lo) / (hi - lo) - constant, np.nan)
    return np.where(s, out, np.nan)


@_kernel("vector_neut")
def _vector_neut(p, x, y):
    both = p.universe & _valid(x) & _valid(y)
    sxy, syy = _sum(x * y, both, axis=1), _sum(y * y, both, axis=1)
    out = np.where(syy != 0, x - sxy / syy * y, np.nan)
    return np.where(both, out, np.nan)


@_kernel("winsorize")
def _winsorize(p, x, std):
    s = _cross_section(p, x)
    n = s.sum(axis=1, keepdims=True)
    m, sd = _mean(x, s, axis=1), _std(x, s, axis=1)
    clipped = np.minimum(np.maximum(x, m - std * sd), m + std * sd)
    return np.where(s, np.where(n >= 2, clipped, x), np.nan)


# -- Vector --


def _per_vector(v: _Vector, p: _Panel, reduce: Callable[[np.ndarray], float]) -> np.ndarray:
    out = np.empty(p.D * p.N)
    for cell in range(p.D * p.N):
        elements = v.values[v.offsets[cell] : v.offsets[cell + 1]]
        out[cell] = reduce(elements[np.isfinite(elements)])
    return out.reshape(p.D, p.N)


def _at_least(n: int, fn: Callable[[np.ndarray], float]) -> Callable[[np.ndarray], float]:
    return lambda e: fn(e) if e.size >= n else np.nan


_VECTOR_REDUCTIONS: dict[str, Callable[[np.ndarray], float]] = {
    "vec_avg": _at_least(1, lambda e: e.sum() / e.size),
    "vec_count": lambda e: float(e.size),
    "vec_max": _at_least(1, lambda e: e.max()),
    "vec_min": _at_least(1, lambda e: e.min()),
    "vec_norm": _at_least(1, lambda e: np.abs(e).sum()),
    "vec_range": _at_least(1, lambda e: e.max() - e.min()),
    "vec_stddev": _at_least(
        2, lambda e: 0.0 if e.max() == e.min() else math.sqrt(((e - e.mean()) ** 2).sum() / (e.size - 1))
    ),
    "vec_sum": _at_least(1, lambda e: e.sum()),
}
for _name, _reduce in _VECTOR_REDUCTIONS.items():
    _KERNELS[_name] = lambda p, v, _reduce=_reduce: _per_vector(v, p, _reduce)


# -- Groups --


def _members(p: _Panel, ids: np.ndarray, t: int) -> list[np.ndarray]:
    """The groups of date t as masks of their members (in the universe, with that id)."""
    row = ids[t]
    present = np.unique(row[~np.isnan(row) & p.universe[t]])
    return [p.universe[t] & (row == g) for g in present]


def _group_aggregate(p: _Panel, x: np.ndarray, ids: np.ndarray, fn: Callable[[np.ndarray], float]) -> np.ndarray:
    """fn of each group's valid member values, written to every member."""
    out = np.full((p.D, p.N), np.nan)
    for t in range(p.D):
        for member in _members(p, ids, t):
            values = x[t][member & _valid(x[t])]
            out[t][member] = fn(values)
    return out


def _group_transform(
    p: _Panel, x: np.ndarray, ids: np.ndarray, fn: Callable[[np.ndarray], np.ndarray]
) -> np.ndarray:
    """fn of each group's valid member values, element by element, written to those members."""
    out = np.full((p.D, p.N), np.nan)
    for t in range(p.D):
        for member in _members(p, ids, t):
            cells = member & _valid(x[t])
            if cells.any():
                out[t][cells] = fn(x[t][cells])
    return out


def _sample_std(values: np.ndarray) -> float:
    if values.size < 2:
        return np.nan
    if values.max() == values.min():
        return 0.0
    return math.sqrt(((values - values.sum() / values.size) ** 2).sum() / (values.size - 1))


def _average_ranks(values: np.ndarray) -> np.ndarray:
    return _rank_of(values[:, None], values[None, :], np.ones((1, values.size), dtype=bool))[:, 0]


@_kernel("group_count")
def _group_count(p, x, group):
    return _group_aggregate(p, x, group, lambda v: float(v.size))


@_kernel("group_sum")
def _group_sum(p, x, group):
    return _group_aggregate(p, x, group, lambda v: v.sum() if v.size else np.nan)


@_kernel("group_max")
def _group_max(p, x, group):
    return _group_aggregate(p, x, group, lambda v: v.max() if v.size else np.nan)


@_kernel("group_min")
def _group_min(p, x, group):
    return _group_aggregate(p, x, group, lambda v: v.min() if v.size else np.nan)


@_kernel("group_std_dev")
def _group_std_dev(p, x, group):
    return _group_aggregate(p, x, group, _sample_std)


@_kernel("group_mean")
def _group_mean(p, x, y, group):
    out = np.full((p.D, p.N), np.nan)
    for t in range(p.D):
        for member in _members(p, group, t):
            cells = member & _valid(x[t]) & _valid(y[t])
            weight = y[t][cells].sum()
            if cells.any() and weight != 0:
                out[t][member] = (y[t][cells] * x[t][cells]).sum() / weight
    return out


@_kernel("group_neutralize")
def _group_neutralize(p, x, group):
    return _group_transform(p, x, group, lambda v: v - v.sum() / v.size)


@_kernel("group_rank")
def _group_rank(p, x, group):
    def ranks(v: np.ndarray) -> np.ndarray:
        if v.size == 1:
            return np.array([0.5])
        return (_average_ranks(v) - 1.0) / (v.size - 1.0)

    return _group_transform(p, x, group, ranks)


@_kernel("group_scale")
def _group_scale(p, x, group):
    def scaled(v: np.ndarray) -> np.ndarray:
        lo, hi = v.min(), v.max()
        return (v - lo) / (hi - lo) if hi > lo else np.full(v.size, np.nan)

    return _group_transform(p, x, group, scaled)


@_kernel("group_zscore")
def _group_zscore(p, x, group):
    def zscores(v: np.ndarray) -> np.ndarray:
        sd = _sample_std(v)
        return (v - v.sum() / v.size) / sd if sd > 0 else np.full(v.size, np.nan)

    return _group_transform(p, x, group, zscores)


@_kernel("group_vector_neut")
def _group_vector_neut(p, x, y, group):
    out = np.full((p.D, p.N), np.nan)
    for t in range(p.D):
        for member in _members(p, group, t):
            cells = member & _valid(x[t]) & _valid(y[t])
            syy = (y[t][cells] * y[t][cells]).sum()
            if cells.any() and syy != 0:
                sxy = (x[t][cells] * y[t][cells]).sum()
                out[t][cells] = x[t][cells] - sxy / syy * y[t][cells]
    return out


@_kernel("group_backfill")
def _group_backfill(p, x, group, d, std):
    inside = np.where(p.universe, x, np.nan)  # cells outside the universe on their date read as NaN
    out = np.where(p.universe & _valid(x), x, np.nan)
    for t in range(d - 1, p.D):
        for member in _members(p, group, t):
            pool = inside[t - d + 1 : t + 1][:, member]
            pool = pool[_valid(pool)]
            if pool.size == 0:
                continue
            fill = pool[0]
            if pool.size > 1:
                m, sd = pool.sum() / pool.size, _sample_std(pool)
                fill = np.minimum(np.maximum(pool, m - std * sd), m + std * sd).sum() / pool.size
            gaps = member & ~_valid(x[t])
            out[t][gaps] = fill
    return out


def _renumber(keys: list[tuple[float, ...]]) -> dict[tuple[float, ...], float]:
    """Distinct keys sorted ascending, numbered 0 ... k-1 (+0 and -0 are one key)."""
    return {key: float(number) for number, key in enumerate(sorted(set(keys)))}


@_kernel("densify")
def _densify(p, group):
    out = np.full((p.D, p.N), np.nan)
    for t in range(p.D):
        present = ~np.isnan(group[t])
        numbers = _renumber([(v,) for v in group[t][present]])
        out[t][present] = [numbers[(v,)] for v in group[t][present]]
    return _Group(out)


@_kernel("group_cartesian_product")
def _group_cartesian_product(p, group1, group2):
    out = np.full((p.D, p.N), np.nan)
    for t in range(p.D):
        present = ~np.isnan(group1[t]) & ~np.isnan(group2[t])
        pairs = list(zip(group1[t][present], group2[t][present]))
        numbers = _renumber(pairs)
        out[t][present] = [numbers[pair] for pair in pairs]
    return _Group(out)


# -- Transforms --


def _bucket_bounds(range_: _Range | None, buckets: list[float] | None) -> np.ndarray:
    if (range_ is None) == (buckets is None):
        raise ValueError("bucket: exactly one of range and buckets must be given")
    if range_ is not None:
        start, end, step = 0.0, 1.0, range_.step
        if not (step > 0 and end > start):
            raise ValueError("bucket: the range needs step > 0 and end > start")
        quotient = (end - start) / step
        count = math.floor(quotient)
        if quotient - count >= 0.5:  # the nearest integer, halves up
            count += 1
        count = max(count, 1)
        return np.array([start + ((end - start) * k) / count for k in range(count + 1)])
    bounds = np.array(buckets, dtype=np.float64)
    if bounds.size < 2 or not np.all(np.isfinite(bounds)) or not np.all(np.diff(bounds) > 0):
        raise ValueError("bucket: buckets must be at least 2 strictly increasing numbers")
    return bounds


@_kernel("bucket")
def _bucket(p, x, range, buckets, skipBoth, NaNGroup):
    bounds = _bucket_bounds(range, buckets)
    k = bounds.size - 1
    ids = np.searchsorted(bounds, x, side="right").astype(np.float64)  # bounds at or below x
    ids[x == bounds[-1]] = k  # the last bucket includes its upper bound
    if skipBoth:
        ids[(x < bounds[0]) | (x > bounds[-1])] = np.nan
    ids[np.isnan(x)] = k + 2 if NaNGroup else np.nan
    return _Group(ids)


@_kernel("clamp")
def _clamp(p, x, lower, upper, inverse, mask):
    if not lower <= upper:
        raise ValueError("clamp: lower must not exceed upper")
    if not inverse:
        return np.minimum(np.maximum(x, lower), upper)
    if mask == "mean":
        fill = np.full(x.shape, (lower + upper) / 2.0)
    elif mask == "nearest_bound":
        fill = np.where(x - lower <= upper - x, lower, upper)
    else:
        fill = np.full(x.shape, mask)
    return np.where((lower <= x) & (x <= upper), fill, x)


@_kernel("tail")
def _tail(p, x, lower, upper, newval):
    return np.where((lower < x) & (x < upper), newval, x)


@_kernel("filter")
def _filter(p, x, h, t):
    if not h:
        raise ValueError("filter: h needs at least one number")
    t = t or []
    clean = np.where(_valid(x), x, 0.0)
    D, N = x.shape
    y = np.zeros((D, N))
    zero = np.zeros(N)
    for s in range(D):
        # Rows before row 0 hold 0, in the input and in the output alike.
        acc = np.zeros(N)
        for k, coefficient in enumerate(h):
            acc = acc + coefficient * (clean[s - k] if s - k >= 0 else zero)
        for j, coefficient in enumerate(t, start=1):
            acc = acc + coefficient * (y[s - j] if s - j >= 0 else zero)
        y[s] = acc
    return np.where(_valid(x), y, np.nan)


@_kernel("keep")
def _keep(p, x, y, period):
    return np.where(_days_from_last_change(y) <= period, x, np.nan)


@_kernel("trade_when")
def _trade_when(p, x, y, z):
    out = np.full(x.shape, np.nan)
    previous = np.full(x.shape[1], np.nan)
    for t in range(x.shape[0]):
        row = np.where(_holds(z[t]), np.nan, np.where(_holds(x[t]), y[t], previous))
        out[t] = previous = row
    return out


@_kernel("hump")
def _hump(p, x, hump):
    out = np.full(x.shape, np.nan)
    previous = np.full(x.shape[1], np.nan)
    for t in range(x.shape[0]):
        s = p.universe[t] & _valid(x[t])
        theta = hump * np.abs(x[t][s]).sum() / s.sum() if s.any() else np.nan
        moved = np.minimum(np.maximum(previous, x[t] - theta), x[t] + theta)
        row = np.where(np.isnan(previous), x[t], moved)
        out[t] = previous = np.where(s, row, np.nan)
    return out


# -- Turnover targeting --


def _first_crossing(points: np.ndarray, values: np.ndarray, reached: Callable[[float], bool], target: float) -> float:
    """The least λ where a piecewise-linear f (exact at the sorted breakpoints) first satisfies
    `reached`; +inf if it never does. Between breakpoints f is linear, so the crossing is found by
    linear interpolation on the first segment that reaches the target."""
    for j in range(len(points)):
        if reached(values[j]):
            if j == 0:
                return float(points[0])
            l0, l1, f0, f1 = points[j - 1], points[j], values[j - 1], values[j]
            return float(l0 + (target - f0) * (l1 - l0) / (f1 - f0))
    return math.inf


def _lambda_decay(delta: np.ndarray, target: float, c, m) -> float:
    total = delta.sum()
    return 0.0 if total == 0 else max(0.0, 1.0 - target / total)


def _lambda_delta_limit(delta: np.ndarray, target: float, c: np.ndarray, m) -> float:
    def f(lam: float) -> float:
        return np.minimum(delta, lam * c).sum()

    points = np.unique(np.concatenate([[0.0], delta[c > 0] / c[c > 0]]))
    return _first_crossing(points, np.array([f(v) for v in points]), lambda v: v >= target, target)


def _lambda_hump(delta: np.ndarray, target: float, c, m: float) -> float:
    def f(lam: float) -> float:
        return np.maximum(delta - lam * m, 0.0).sum()

    if f(0.0) <= target:
        return 0.0
    if m == 0:
        return math.inf
    points = np.unique(np.concatenate([[0.0], delta / m]))
    return _first_crossing(points, np.array([f(v) for v in points]), lambda v: v <= target, target)


def _turnover_target(p: _Panel, x: np.ndarray, y: np.ndarray | None, kind: str, kw: dict) -> np.ndarray:
    lambda_min, lambda_max, target_tvr = kw["lambda_min"], kw["lambda_max"], kw["target_tvr"]
    if lambda_min > lambda_max:
        raise ValueError("lambda_min must not exceed lambda_max")
    solve = {"decay": _lambda_decay, "delta_limit": _lambda_delta_limit, "hump": _lambda_hump}[kind]
    D, N = x.shape
    out = np.full((D, N), np.nan)
    previous = np.full(N, np.nan)
    for t in range(D):
        s = p.universe[t] & _valid(x[t])
        row = np.full(N, np.nan)
        fresh = s & np.isnan(previous)
        row[fresh] = x[t][fresh]
        active = s & ~np.isnan(previous)
        c = np.zeros(N)
        if y is not None:
            unlimited = active & ~_valid(y[t])
            row[unlimited] = x[t][unlimited]
            active &= _valid(y[t])
            c = np.abs(np.where(active, y[t], 0.0))
        if active.any():
            o, xa, ca = previous[active], x[t][active], c[active]
            delta = np.abs(xa - o)
            gross = np.abs(o).sum()
            m = np.abs(x[t][s]).sum() / s.sum()  # as hump: the mean over the cross-section
            lam = solve(delta, target_tvr * gross, ca, m)
            lam = min(max(lam, lambda_min), lambda_max)
            if kind == "decay":
                row[active] = lam * o + (1.0 - lam) * xa
            elif kind == "delta_limit":
                row[active] = o + np.minimum(np.maximum(xa - o, -lam * ca), lam * ca)
            else:
                row[active] = np.minimum(np.maximum(o, xa - lam * m), xa + lam * m)
        out[t] = previous = row
    return out


_KERNELS["ts_target_tvr_decay"] = lambda p, x, **kw: _turnover_target(p, x, None, "decay", kw)
_KERNELS["ts_target_tvr_hump"] = lambda p, x, **kw: _turnover_target(p, x, None, "hump", kw)
_KERNELS["ts_target_tvr_delta_limit"] = lambda p, x, y, **kw: _turnover_target(p, x, y, "delta_limit", kw)

assert set(_KERNELS) == set(OPERATORS), sorted(set(_KERNELS) ^ set(OPERATORS))


# ---- The walk -----------------------------------------------------------------------------------

_BINARY = [
    (core.BinaryOp.Add, "add"), (core.BinaryOp.Subtract, "subtract"), (core.BinaryOp.Multiply, "multiply"),
    (core.BinaryOp.Divide, "divide"), (core.BinaryOp.Less, "less"), (core.BinaryOp.LessEqual, "less_equal"),
    (core.BinaryOp.Greater, "greater"), (core.BinaryOp.GreaterEqual, "greater_equal"),
    (core.BinaryOp.Equal, "equal"), (core.BinaryOp.NotEqual, "not_equal"), (core.BinaryOp.And, "and"),
    (core.BinaryOp.Or, "or"),
]


@dataclass
class _Binding:
    """An assignment: its value is computed once, when first read."""
    expr: core.Expression
    scope: dict[str, _Binding]
    value: Any = None
    done: bool = False


@dataclass
class _Walk:
    panel: _Panel

    def value(self, node: core.Expression, scope: dict[str, _Binding]) -> Any:
        p = self.panel
        if isinstance(node, core.BooleanConstant | core.StringConstant | core.MaskConstant | core.DriverConstant
                      | core.RangeConstant | core.ArrayConstant | core.SetConstant | core.EnumIntegerConstant):
            raise ValueError(f"{type(node).__name__} is not a matrix")
        if isinstance(node, core.Constant):
            return p.full(_constant(node))
        if isinstance(node, core.GroupExpr):
            return self.value(node.expr, scope)
        if isinstance(node, core.VariableExpr):
            binding = scope.get(node.name)
            if binding is None:
                return p.field(node.name)
            if not binding.done:
                binding.value, binding.done = self.value(binding.expr, binding.scope), True
            return binding.value
        if isinstance(node, core.PlaceholderExpr):
            if node.name in p.placeholders:
                supplied = p.placeholders[node.name]
                if isinstance(supplied, np.ndarray):
                    return np.broadcast_to(np.asarray(supplied, dtype=np.float64), (p.D, p.N)).copy()
                return p.full(float(supplied))
            return p.field(node.name)
        if isinstance(node, core.UnaryExpr):
            if node.op == core.UnaryOp.Positive:
                return self.value(node.expr, scope)
            name = "reverse" if node.op == core.UnaryOp.Negative else "not"
            return _KERNELS[name](p, _as_matrix(self.value(node.expr, scope)))
        if isinstance(node, core.BinaryExpr):
            name = next(name for op, name in _BINARY if op == node.op)
            left = _as_matrix(self.value(node.left, scope))
            right = _as_matrix(self.value(node.right, scope))
            if name in ("add", "subtract", "multiply"):
                return _KERNELS[name](p, left, right, filter=False)
            return _KERNELS[name](p, left, right)
        if isinstance(node, core.TernaryExpr):
            cond, then, other = (_as_matrix(self.value(e, scope)) for e in
                                 (node.cond, node.then_branch, node.else_branch))
            return _KERNELS["if_else"](p, cond, then, other)
        if isinstance(node, core.OperationExpr):
            return self.call(node, scope)
        raise AssertionError(f"not an expression node: {node!r}")

    def literal(self, node: core.Expression, scope: dict[str, _Binding]) -> float:
        """A parameter position takes a number literal (a leading minus allowed), directly, through
        a variable bound to one, or as a placeholder's supplied number."""
        if isinstance(node, core.GroupExpr):
            return self.literal(node.expr, scope)
        if isinstance(node, core.UnaryExpr) and node.op != core.UnaryOp.Not:
            v = self.literal(node.expr, scope)
            return -v if node.op == core.UnaryOp.Negative else v
        if isinstance(node, core.VariableExpr) and node.name in scope:
            binding = scope[node.name]
            return self.literal(binding.expr, binding.scope)
        if isinstance(node, core.PlaceholderExpr) and node.name in self.panel.placeholders:
            supplied = self.panel.placeholders[node.name]
            if isinstance(supplied, int | float) and not isinstance(supplied, bool):
                return float(supplied)
        if isinstance(node, core.Constant) and not isinstance(node, core.BooleanConstant):
            v = _constant(node)
            if isinstance(v, int | float):
                return float(v)
        raise ValueError("a parameter takes a number literal")

    def call(self, node: core.OperationExpr, scope: dict[str, _Binding]) -> Any:
        op = OPERATORS.get(node.op)
        if op is None:
            raise ValueError(f"unknown operator {node.op!r}")
        args = list(node.pos_args)
        params = list(op.positional) if op.arity is not None else [op.positional[0]] * len(args)
        if len(args) != len(params) or (op.arity is None and len(args) < 2):
            raise ValueError(f"{node.op}: wrong number of arguments")
        values = []
        for arg, param in zip(args, params):
            if param.kind == "matrix":
                values.append(_as_matrix(self.value(arg, scope)))
            elif param.kind == "group":
                values.append(_as_group(self.value(arg, scope)))
            elif param.kind == "vector":
                v = self.value(arg, scope)
                if not isinstance(v, _Vector):
                    raise ValueError(f"{node.op}: the argument must be a vector field")
                values.append(v)
            else:
                values.append(_check_integer(param.kind, f"{node.op}.{param.name}", self.literal(arg, scope)))
        given = node.kw_args
        known = {param.name: param for param in op.keywords}
        for key in given:
            if key not in known:
                raise ValueError(f"{node.op}: unknown keyword {key!r}")
        keywords = {}
        for name, param in known.items():
            if name in given:
                raw = _constant(given[name])
            elif param.default is not None:
                raw = _default(param)
            else:
                raise ValueError(f"{node.op}: missing keyword {name!r}")
            keywords[name] = _keyword(node.op, param, raw)
        with np.errstate(all="ignore"):
            return _KERNELS[node.op](self.panel, *values, **keywords)


def reference_evaluate(
    text: str | core.Alpha,
    matrices: Mapping[str, np.ndarray],
    groups: Mapping[str, np.ndarray] | None = None,
    vectors: Mapping[str, tuple[np.ndarray, np.ndarray]] | None = None,
    universe: np.ndarray | None = None,
    placeholders: Mapping[str, Any] | None = None,
    *,
    shape: tuple[int, int] | None = None,
) -> np.ndarray:
    """The alpha's values on the panel, a float64 array (D, N). `shape` is needed only when no
    matrix, group or universe gives it."""
    alpha = core.parse(text) if isinstance(text, str) else text
    groups, vectors, placeholders = groups or {}, vectors or {}, placeholders or {}
    if shape is None:
        for source in (*matrices.values(), *groups.values(), *([universe] if universe is not None else [])):
            shape = np.shape(source)
            break
    if shape is None:
        raise ValueError("the panel's shape is unknown")
    D, N = shape
    inside = np.ones((D, N), dtype=bool) if universe is None else np.asarray(universe, dtype=bool)
    panel = _Panel(D, N, matrices, groups, vectors, inside, placeholders)
    scope: dict[str, _Binding] = {}
    for assignment in alpha.assignments:
        scope = {**scope, assignment.variable: _Binding(assignment.value, scope)}
    with np.errstate(all="ignore"):
        result = _Walk(panel).value(alpha.signal, scope)
    if isinstance(result, _Vector):
        raise ValueError("an alpha's value cannot be a vector")
    return np.array(_as_matrix(result), dtype=np.float64)
