"""A plain pandas evaluation of alphas, the baseline of bench/evaluate.py's alpha comparison.

The tree comes from zephlar.core.parse; each operator is written the way a pandas user would write
it on DataFrames of dates x instruments: DataFrame.rolling(...).mean/sum/std/min/max/rank/corr/cov,
shift, rank(axis=1), a groupby for group_neutralize. Where pandas has no rolling form (arg max and
min, linear decay, product) the window is unrolled into d shifted frames, which is far quicker than
rolling(...).apply with a Python function per window (6 to 30 us a window here, minutes per
operator on a 2500 x 3000 panel).

It follows the published rules where pandas makes that easy (no partial windows, ±inf skipped by
reductions, the universe in cross-sections, scaled ranks (r - 1) / (n - 1)), but it is not
bit-equal to zephlar: pandas' running sums, its rolling std and corr of flat windows and its
tie rules may differ in the last digits or at edges. It exists to measure speed, and to show by a
loose agreement that it computes the same thing.
"""

from __future__ import annotations

import functools
import math
from collections.abc import Callable
from typing import Any, TypeAlias

import numpy as np
import pandas as pd

from zephlar import core

Value: TypeAlias = "pd.DataFrame | float"


class Frames:
    """A panel's matrices as DataFrames (sharing the panel's memory), its groups as id arrays."""

    def __init__(self, panel: Any) -> None:
        index = pd.Index(panel.dates, name="date")
        columns = pd.Index(panel.instruments, name="instrument")
        self.index, self.columns = index, columns
        self.fields = {name: pd.DataFrame(values, index=index, columns=columns, copy=False)
                       for name, values in panel.matrices.items()}
        self.groups = {name: np.asarray(ids) for name, ids in panel.groups.items()}
        universe = panel.universe
        self.universe = None if universe is None else pd.DataFrame(universe, index=index, columns=columns)

    def frame(self, value: Value) -> pd.DataFrame:
        if isinstance(value, pd.DataFrame):
            return value
        return pd.DataFrame(np.full((len(self.index), len(self.columns)), float(value)),
                            index=self.index, columns=self.columns)


class Unsupported(Exception):
    """An operator or form this interpreter does not implement."""


# ---- Helpers ------------------------------------------------------------------------------------


def window(value: Value) -> int:
    return int(math.floor(float(value)))  # a fractional window is floored


def valid(x: pd.DataFrame) -> pd.DataFrame:
    """Reductions skip ±inf as they skip NaN; pandas would count inf as a value."""
    if np.isinf(x.to_numpy()).any():
        return x.replace([np.inf, -np.inf], np.nan)
    return x


def warm(result: pd.DataFrame, rows: int) -> pd.DataFrame:
    """No partial windows: the first rows, whose window is not complete, are NaN."""
    if rows > 0:
        result.iloc[:rows] = np.nan
    return result


def truth(x: Value) -> Value:
    """1.0 where x holds (> 0), else 0.0; NaN does not hold."""
    if isinstance(x, pd.DataFrame):
        return (x > 0).astype(float)
    return 1.0 if x > 0 else 0.0


def scaled_rank(r: pd.DataFrame, n: pd.DataFrame) -> pd.DataFrame:
    """(r - 1) / (n - 1) over a window, and 0.5 where r is the window's only valid value."""
    return ((r - 1) / (n - 1)).mask((n == 1) & r.notna(), 0.5)


def unrolled(x: pd.DataFrame, d: int) -> list[pd.DataFrame]:
    """The window as d frames: today first, then 1 .. d - 1 days ago."""
    return [x] + [x.shift(j) for j in range(1, d)]


# ---- Operators ----------------------------------------------------------------------------------


def ts_sum(f: Frames, x: Value, d: Value) -> Value:
    d = window(d)
    return warm(valid(f.frame(x)).rolling(d, min_periods=1).sum(), d - 1)


def ts_mean(f: Frames, x: Value, d: Value) -> Value:
    d = window(d)
    return warm(valid(f.frame(x)).rolling(d, min_periods=1).mean(), d - 1)


def ts_std_dev(f: Frames, x: Value, d: Value) -> Value:
    d = window(d)
    return warm(valid(f.frame(x)).rolling(d, min_periods=2).std(), d - 1)


def ts_min(f: Frames, x: Value, d: Value) -> Value:
    d = window(d)
    return warm(valid(f.frame(x)).rolling(d, min_periods=1).min(), d - 1)


def ts_max(f: Frames, x: Value, d: Value) -> Value:
    d = window(d)
    return warm(valid(f.frame(x)).rolling(d, min_periods=1).max(), d - 1)


def ts_delay(f: Frames, x: Value, d: Value) -> Value:
    return f.frame(x).shift(window(d))


def ts_delta(f: Frames, x: Value, d: Value) -> Value:
    x = f.frame(x)
    return x - x.shift(window(d))


def ts_corr(f: Frames, x: Value, y: Value, d: Value) -> Value:
    d = window(d)
    out = valid(f.frame(x)).rolling(d, min_periods=2).corr(valid(f.frame(y)))
    return warm(valid(out), d - 1)  # a flat window divides by zero: NaN, as the rules say


def ts_covariance(f: Frames, x: Value, y: Value, d: Value) -> Value:
    d = window(d)
    return warm(valid(f.frame(x)).rolling(d, min_periods=2).cov(valid(f.frame(y))), d - 1)


def ts_rank(f: Frames, x: Value, d: Value) -> Value:
    d = window(d)
    rolling = valid(f.frame(x)).rolling(d, min_periods=1)
    return warm(scaled_rank(rolling.rank(), rolling.count()), d - 1)


def ts_arg_extreme(f: Frames, x: Value, d: Value, largest: bool) -> Value:
    """Days since the window's maximum (minimum), the most recent row on ties."""
    d = window(d)
    x = valid(f.frame(x))
    rolling = x.rolling(d, min_periods=1)
    extreme = rolling.max() if largest else rolling.min()
    out = pd.DataFrame(np.nan, index=x.index, columns=x.columns)
    for j, past in enumerate(unrolled(x, d)):
        out = out.mask(out.isna() & (past == extreme), float(j))
    return warm(out, d - 1)


def ts_arg_max(f: Frames, x: Value, d: Value) -> Value:
    return ts_arg_extreme(f, x, d, True)


def ts_arg_min(f: Frames, x: Value, d: Value) -> Value:
    return ts_arg_extreme(f, x, d, False)


def ts_product(f: Frames, x: Value, d: Value) -> Value:
    d = window(d)
    x = valid(f.frame(x))
    product = x.fillna(1.0)
    for past in unrolled(x, d)[1:]:
        product = product * past.fillna(1.0)
    return warm(product.where(x.rolling(d, min_periods=1).count() > 0), d - 1)


def ts_decay_linear(f: Frames, x: Value, d: Value) -> Value:
    """Weights d (today) down to 1; missing rows drop out with their weights."""
    d = window(d)
    x = valid(f.frame(x))
    total = weights = None
    for j, past in enumerate(unrolled(x, d)):
        w = float(d - j)
        term, present = past.fillna(0.0) * w, past.notna() * w
        total = term if total is None else total + term
        weights = present if weights is None else weights + present
    return warm(total / weights.where(weights > 0), d - 1)


def cross_section(f: Frames, x: Value) -> pd.DataFrame:
    x = valid(f.frame(x))
    return x if f.universe is None else x.where(f.universe)


def rank(f: Frames, x: Value, rate: Value = 2) -> Value:
    x = cross_section(f, x)
    n = x.count(axis=1)
    out = (x.rank(axis=1) - 1).div((n - 1).where(n > 1), axis=0)
    single = n == 1
    if single.any():
        out.loc[single] = np.where(x.loc[single].notna(), 0.5, np.nan)
    return out


def scale(f: Frames, x: Value, scale: Value = 1, longscale: Value = 1, shortscale: Value = 1) -> Value:
    x = cross_section(f, x)
    total = x.abs().sum(axis=1)
    out = x.mul(float(scale)).div(total.where(total > 0), axis=0)
    out = out.mask(x.notna() & out.isna(), 0.0)  # a row of zeros stays zero
    if longscale != 1 or shortscale != 1:
        out = out.mask(x > 0, out * float(longscale)).mask(x < 0, out * float(shortscale))
    return out


def group_neutralize(f: Frames, x: Value, group: np.ndarray) -> Value:
    x = cross_section(f, x)
    days, count = x.shape
    long = pd.DataFrame({
        "date": np.repeat(np.arange(days), count),
        "group": group.reshape(-1),
        "x": x.to_numpy().reshape(-1),
    })
    long = long[long["group"] >= 0]
    neutral = long["x"] - long.groupby(["date", "group"])["x"].transform("mean")
    out = np.full(days * count, np.nan)
    out[neutral.index.to_numpy()] = neutral.to_numpy()
    return pd.DataFrame(out.reshape(days, count), index=x.index, columns=x.columns)


def elementwise(function: Callable[..., Any]) -> Callable[..., Value]:
    def apply(f: Frames, *args: Value) -> Value:
        return function(*args)
    return apply


def signed_power(x: Value, y: Value) -> Value:
    return np.sign(x) * np.abs(x) ** y


OPERATORS: dict[str, Callable[..., Value]] = {
    "abs": elementwise(np.abs),
    "sign": elementwise(np.sign),
    "log": elementwise(np.log),
    "signed_power": elementwise(signed_power),
    "max": elementwise(lambda *xs: functools.reduce(np.maximum, xs)),
    "min": elementwise(lambda *xs: functools.reduce(np.minimum, xs)),
    "ts_sum": ts_sum,
    "ts_mean": ts_mean,
    "ts_std_dev": ts_std_dev,
    "ts_min": ts_min,
    "ts_max": ts_max,
    "ts_delay": ts_delay,
    "ts_delta": ts_delta,
    "ts_corr": ts_corr,
    "ts_covariance": ts_covariance,
    "ts_rank": ts_rank,
    "ts_arg_max": ts_arg_max,
    "ts_arg_min": ts_arg_min,
    "ts_product": ts_product,
    "ts_decay_linear": ts_decay_linear,
    "rank": rank,
    "scale": scale,
    "group_neutralize": group_neutralize,
}
GROUP_ARGUMENTS = {"group_neutralize": (1,)}


def binary(op: core.BinaryOp, a: Value, b: Value) -> Value:
    B = core.BinaryOp
    if op == B.Add:
        return a + b
    if op == B.Subtract:
        return a - b
    if op == B.Multiply:
        return a * b
    if op == B.Divide:
        return a / b
    if op == B.And:
        return truth(a) * truth(b)
    if op == B.Or:
        return np.maximum(truth(a), truth(b))
    # comparisons: 1.0 or 0.0, and a NaN operand compares false (not_equal: true)
    for kind, compare in ((B.Less, lambda: a < b), (B.LessEqual, lambda: a <= b), (B.Greater, lambda: a > b),
                          (B.GreaterEqual, lambda: a >= b), (B.Equal, lambda: a == b),
                          (B.NotEqual, lambda: a != b)):
        if op == kind:
            result = compare()
            return result.astype(float) if isinstance(result, pd.DataFrame) else float(result)
    raise Unsupported(f"binary operator {op}")


class Interpreter:
    def __init__(self, frames: Frames) -> None:
        self.frames = frames

    def alpha(self, alpha: core.Alpha) -> pd.DataFrame:
        names: dict[str, Value] = {}
        for assignment in alpha.assignments:
            names[assignment.variable] = self.value(assignment.value, names)
        return self.frames.frame(self.value(alpha.signal, names))

    def value(self, e: core.Expression, names: dict[str, Value]) -> Value:
        if isinstance(e, core.GroupExpr):
            return self.value(e.expr, names)
        if isinstance(e, core.VariableExpr):
            if e.name in names:
                return names[e.name]
            if e.name in self.frames.fields:
                return self.frames.fields[e.name]
            if e.name in self.frames.groups:
                ids = self.frames.groups[e.name].astype(float)
                ids[ids < 0] = np.nan
                return self.frames.frame(ids)
            raise Unsupported(f"field {e.name}")
        if isinstance(e, core.BinaryExpr):
            return binary(e.op, self.value(e.left, names), self.value(e.right, names))
        if isinstance(e, core.UnaryExpr):
            x = self.value(e.expr, names)
            if e.op == core.UnaryOp.Negative:
                return -x
            if e.op == core.UnaryOp.Positive:
                return x
            return 1.0 - truth(x)
        if isinstance(e, core.TernaryExpr):
            return self.if_else(e, names)
        if isinstance(e, core.OperationExpr):
            return self.call(e, names)
        if hasattr(e, "value") and isinstance(e.value, (int, float)):
            return float(e.value)
        raise Unsupported(type(e).__name__)

    def if_else(self, e: core.TernaryExpr, names: dict[str, Value]) -> Value:
        condition = self.frames.frame(self.value(e.cond, names))
        then, otherwise = self.value(e.then_branch, names), self.value(e.else_branch, names)
        out = np.where(condition.to_numpy() > 0, self.frames.frame(then).to_numpy(),
                       self.frames.frame(otherwise).to_numpy())
        out[np.isnan(condition.to_numpy())] = np.nan  # a NaN condition propagates
        return pd.DataFrame(out, index=condition.index, columns=condition.columns)

    def call(self, e: core.OperationExpr, names: dict[str, Value]) -> Value:
        function = OPERATORS.get(e.op)
        if function is None:
            raise Unsupported(f"operator {e.op}")
        groups = GROUP_ARGUMENTS.get(e.op, ())
        args: list[Any] = []
        for position, arg in enumerate(e.pos_args):
            if position in groups and isinstance(arg, core.VariableExpr) and arg.name in self.frames.groups:
                args.append(self.frames.groups[arg.name])
            else:
                args.append(self.value(arg, names))
        keywords = {name: constant.value for name, constant in e.kw_args.items()}
        return function(self.frames, *args, **keywords)


def evaluate(text_or_alpha: str | core.Alpha, frames: Frames) -> pd.DataFrame:
    """The alpha's values as a DataFrame of dates x instruments."""
    alpha = core.parse(text_or_alpha) if isinstance(text_or_alpha, str) else text_or_alpha
    with np.errstate(all="ignore"):  # log(0), x / 0: IEEE results, as intended
        return Interpreter(frames).alpha(alpha)


def supported(alpha: core.Alpha) -> str | None:
    """None when this interpreter implements every operator the alpha calls, else the first missing."""
    for name in alpha.operators:
        if name not in OPERATORS:
            return name
    return None
