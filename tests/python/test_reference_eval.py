"""The numpy reference evaluator against the worked examples of the semantics, so that it can be
trusted as the independent side of the differential tests; plus a few cross-checks against pandas
and scipy on data where their conventions and ours coincide."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd
import pytest
from scipy.signal import lfilter
from scipy.special import ndtri
from scipy.stats import rankdata

import zephlar
from panels import changed_after, disagreement, random_panel, same_bits
from reference_eval import OPERATORS, UNIVERSE_AFFECTED, reference_evaluate

NAN, INF = math.nan, math.inf


def col(*values: float) -> np.ndarray:
    """One instrument over time, oldest row first."""
    return np.array(values, dtype=np.float64)[:, None]


def row(*values: float) -> np.ndarray:
    """One date across instruments."""
    return np.array(values, dtype=np.float64)[None, :]


@dataclass(frozen=True)
class Last:
    """Only the last row is checked (an example that gives the value "today")."""
    values: Any


@dataclass(frozen=True)
class Case:
    text: str
    fields: dict[str, np.ndarray]
    expected: Any  # an array of the result's shape, or Last
    groups: dict[str, np.ndarray] | None = None
    vectors: dict[str, tuple[np.ndarray, np.ndarray]] | None = None
    universe: np.ndarray | None = None
    placeholders: dict[str, Any] | None = None

    def __str__(self) -> str:
        return self.text


def check(case: Case) -> None:
    result = reference_evaluate(case.text, case.fields, groups=case.groups, vectors=case.vectors,
                                universe=case.universe, placeholders=case.placeholders)
    if isinstance(case.expected, Last):
        result, expected = result[-1:], np.atleast_2d(np.array(case.expected.values, dtype=np.float64))
        expected = expected.reshape(result.shape)
    else:
        expected = np.asarray(case.expected, dtype=np.float64).reshape(result.shape)
    # The examples print five or six significant digits.
    close = np.isclose(result, expected, rtol=2e-5, atol=1e-12, equal_nan=True) | (result == expected)
    assert close.all(), f"{case.text}: got {result.tolist()}, expected {expected.tolist()}"


def ids(cases: list[Case]) -> list[str]:
    return [c.text for c in cases]


# ---- Rules ----------------------------------------------------------------------------------------

RULES = [
    # Ranks and ties: the rank example.
    Case("rank(x)", {"x": row(3, 1, NAN, 2, 2)}, row(1, 0, NAN, 0.5, 0.5)),
    # Sample standard deviation.
    Case("ts_std_dev(x, 3)", {"x": col(1, 2, 4)}, Last(1.52753)),
    # Truth values.
    Case("not(x)", {"x": row(NAN, -2, 0, 3)}, row(1, 1, 1, 0)),
    Case("and(x, y)", {"x": row(-1, 2, NAN), "y": row(1, 0.5, 1)}, row(0, 1, 0)),
    Case("less(x, y)", {"x": row(NAN, 0, -INF), "y": row(1, 1, INF)}, row(0, 1, 1)),
    Case("not_equal(x, y)", {"x": row(NAN, 1, 0), "y": row(NAN, 1, -0.0)}, row(1, 0, 0)),
    # Groups: the group example, as a group field and as a matrix of codes.
    Case("group_mean(x, 1, g)", {"x": row(1, 3, NAN, 5)}, row(2, 2, 2, 5), groups={"g": row(1, 1, 1, 2).astype(int)}),
    Case("group_neutralize(x, g)", {"x": row(1, 3, NAN, 5)}, row(-1, 1, NAN, 0),
         groups={"g": row(1, 1, 1, 2).astype(int)}),
    Case("group_count(x, g)", {"x": row(1, 3, NAN, 5), "g": row(1, 1, 1, 2)}, row(2, 2, 2, 1)),
    Case("group_rank(x, g)", {"x": row(1, 3, NAN, 5), "g": row(1, 1, 1, 2)}, row(0, 1, NAN, 0.5)),
    # A matrix read as ids: NaN and -1 are no group, +0 = -0, other values (inf too) are ids.
    Case("group_sum(x, g)", {"x": row(1, 2, 3, 4, 5, 6, 7), "g": row(0.0, -0.0, 1.5, -1, NAN, INF, INF)},
         row(3, 3, 3, NAN, NAN, 13, 13)),
    # A group where a matrix is expected: the id as a float, no group as NaN.
    Case("g + 0", {"x": row(0, 0, 0)}, row(2, NAN, 0), groups={"g": row(2, -1, 0).astype(int)}),
    # Warm-up: no partial windows; reductions skip NaN and infinities alike.
    Case("ts_mean(x, 3)", {"x": col(1, 2, 3, INF, NAN)}, col(NAN, NAN, 2, 2.5, 3)),
    Case("ts_sum(x, 2)", {"x": col(NAN, NAN, 1)}, col(NAN, NAN, 1)),
    # Zero dispersion is decided on the values: a flat window has std exactly 0, z-score NaN.
    Case("ts_std_dev(x, 3)", {"x": col(0.1, 0.1, 0.1)}, Last(0.0)),
    Case("ts_zscore(x, 3)", {"x": col(0.1, 0.1, 0.1)}, Last(NAN)),
    Case("zscore(x)", {"x": row(0.1, 0.1, 0.1)}, row(NAN, NAN, NAN)),
    Case("ts_corr(x, y, 3)", {"x": col(0.1, 0.1, 0.1), "y": col(1, 2, 3)}, Last(NAN)),
    # The universe: cross-sectional operators read and write NaN outside it; element-wise and
    # time-series operators ignore it.
    Case("rank(x)", {"x": row(3, 1, 2, 5)}, row(1, 0, 0.5, NAN), universe=np.array([[True, True, True, False]])),
    Case("pasteurize(x)", {"x": row(1, INF, -INF, 2)}, row(1, NAN, NAN, NAN),
         universe=np.array([[True, True, True, False]])),
    Case("ts_sum(x, 2) + abs(x)", {"x": col(1, 2)}, col(NAN, 5), universe=np.array([[False], [False]])),
    Case("scale(x)", {"x": row(2, -1, 1, 100)}, row(0.5, -0.25, 0.25, NAN),
         universe=np.array([[True, True, True, False]])),
    # An empty cross-section gives a NaN row.
    Case("rank(x)", {"x": row(NAN, INF, -INF)}, row(NAN, NAN, NAN)),
]

# ---- Expression forms ---------------------------------------------------------------------------

FORMS = [
    Case("2.5", {"x": row(1, 2)}, row(2.5, 2.5)),
    Case("x + y * 2 - 1 / y", {"x": row(1, NAN), "y": row(2, 1)}, row(4.5, NAN)),
    Case("x > y || !x", {"x": row(1, NAN, -1), "y": row(0, 0, 2)}, row(1, 1, 1)),
    Case("x >= y && x != 0", {"x": row(1, 0, 2), "y": row(1, 0, 3)}, row(1, 0, 0)),
    Case("x <= y", {"x": row(1, NAN), "y": row(1, 1)}, row(1, 0)),
    Case("x == y", {"x": row(INF, NAN), "y": row(INF, NAN)}, row(1, 0)),
    Case("x < y", {"x": row(1, NAN), "y": row(2, 1)}, row(1, 0)),
    Case("-x", {"x": row(1, -INF)}, row(-1, INF)),
    Case("+x", {"x": row(1, NAN)}, row(1, NAN)),
    Case("x ? 5 : 7", {"x": row(1, -1, 0, NAN, INF)}, row(5, 7, 7, NAN, 5)),
    Case("(x + 1) * 2", {"x": row(1)}, row(4)),
    # The closest preceding assignment; an unused one is never computed.
    Case("x = x + 1; x = x * 10; x", {"x": row(1, 2)}, row(20, 30)),
    Case("a = nowhere; b = x; b", {"x": row(1, 2)}, row(1, 2)),
    # Placeholders: the supplied value, else the field of the whole text's name; a supplied number
    # in a parameter position is floored.
    Case("x * <k/>", {"x": row(1, 2)}, row(3, 6), placeholders={"<k/>": 3}),
    Case("x + <w/>", {"x": row(1, 2), "<w/>": row(10, 20)}, row(11, 22)),
    Case("ts_sum(x, <d/>)", {"x": col(1, 2, 4)}, col(NAN, 3, 6), placeholders={"<d/>": 2.9}),
    Case("d = 2.5; ts_sum(x, d)", {"x": col(1, 2, 4)}, col(NAN, 3, 6)),
    # Keyword defaults from the catalogue: ts_backfill's k = 1, rank's rate = 2, winsorize's std = 4.
    Case("ts_backfill(x, 2)", {"x": col(1, NAN, NAN)}, col(1, 1, NAN)),
]

# ---- Operators: the examples of each table ------------------------------------------------------

ARITHMETIC = [
    Case("abs(x)", {"x": row(-INF, -2, NAN)}, row(INF, 2, NAN)),
    Case("add(x, x, filter=true)", {"x": row(NAN, INF)}, row(0, INF)),
    Case("add(x, y, x)", {"x": row(1, NAN), "y": row(2, 1)}, row(4, NAN)),
    Case("arc_tan(x)", {"x": row(INF, -INF, 1)}, row(math.pi / 2, -math.pi / 2, math.atan(1))),
    Case("divide(x, y)", {"x": row(1, -1, 0, 1), "y": row(0, 0, 0, -0.0)}, row(INF, -INF, NAN, -INF)),
    Case("inverse(x)", {"x": row(0, 4)}, row(INF, 0.25)),
    Case("log(x)", {"x": row(0, -1, INF, 1)}, row(-INF, NAN, INF, 0)),
    Case("max(x, 1)", {"x": row(NAN, 3, 0)}, row(NAN, 3, 1)),
    Case("min(x, y, 2)", {"x": row(NAN, 3, 0), "y": row(1, 1, 5)}, row(NAN, 1, 0)),
    Case("multiply(x, 3, filter=true)", {"x": row(NAN, 2)}, row(0, 6)),
    Case("multiply(x, y, filter=true)", {"x": row(NAN), "y": row(INF)}, row(NAN)),
    Case("nan_mask(x, y)", {"x": row(5, 5, 5, 5), "y": row(NAN, -1, -0.0, 2)}, row(NAN, NAN, 5, 5)),
    Case("power(x, y)", {"x": row(-8, NAN, 1, 0, 2), "y": row(1 / 3, 0, NAN, -1, 3)}, row(NAN, 1, 1, INF, 8)),
    Case("purify(x)", {"x": row(INF, -INF, 1)}, row(NAN, NAN, 1)),
    Case("reverse(x)", {"x": row(2, NAN)}, row(-2, NAN)),
    Case("round(x)", {"x": row(2.5, -2.5, 0.49999999999999994, NAN, INF, -0.4)}, row(3, -3, 0, NAN, INF, 0)),
    Case("round_down(x)", {"x": row(-1.5, 2)}, row(-2, 2)),
    Case("round_down(x, f=0.1)", {"x": row(0.3)}, row(0.2)),
    Case("round_down(x, f=-2)", {"x": row(5)}, row(4)),
    Case("sign(x)", {"x": row(NAN, INF, -INF, -0.0, 3)}, row(NAN, 1, -1, 0, 1)),
    Case("signed_power(x, y)", {"x": row(-8, 0, 0, 3), "y": row(1 / 3, 2, -1, 2)}, row(-2, 0, NAN, 9)),
    Case("sqrt(x)", {"x": row(-1, INF, 4)}, row(NAN, INF, 2)),
    Case("subtract(x, 2, filter=true)", {"x": row(NAN)}, row(-2)),
    Case("to_nan(x)", {"x": row(0, -0.0, INF, 1)}, row(NAN, NAN, INF, 1)),
    Case("to_nan(x, value=3, reverse=true)", {"x": row(NAN, INF, 1)}, row(3, INF, 1)),
]

LOGICAL = [
    Case("and(x, y)", {"x": row(-1, 2), "y": row(1, 0.5)}, row(0, 1)),
    Case("or(x, y)", {"x": row(NAN, 1), "y": row(0, NAN)}, row(0, 1)),
    Case("not(x)", {"x": row(NAN, -2)}, row(1, 1)),
    Case("if_else(x, 5, 7)", {"x": row(-1, NAN, 2)}, row(7, NAN, 5)),
    Case("if_else(x, y, 7)", {"x": row(-1), "y": row(NAN)}, row(7)),
    Case("less(x, 1)", {"x": row(NAN, 0)}, row(0, 1)),
    Case("less_equal(x, y)", {"x": row(1, -INF), "y": row(1, NAN)}, row(1, 0)),
    Case("greater(x, y)", {"x": row(INF, NAN), "y": row(1, 1)}, row(1, 0)),
    Case("greater_equal(x, y)", {"x": row(1, 0), "y": row(1, 1)}, row(1, 0)),
    Case("equal(x, y)", {"x": row(NAN, INF, 0), "y": row(NAN, INF, -0.0)}, row(0, 1, 1)),
    Case("not_equal(x, y)", {"x": row(NAN, 1), "y": row(NAN, 1)}, row(1, 0)),
    Case("is_nan(x)", {"x": row(INF, NAN)}, row(0, 1)),
    Case("is_not_finite(x)", {"x": row(INF, NAN, -INF, 0)}, row(1, 1, 1, 0)),
]

TIME_SERIES = [
    Case("days_from_last_change(x)", {"x": col(5, 5, 7, 7, NAN, NAN)}, col(NAN, NAN, 0, 1, 0, 1)),
    Case("jump_decay(x, 3, sensitivity=2, force=0.5)", {"x": col(1, 5, 5)}, col(1, 3, 5)),
    Case("jump_decay(x, 3, stddev=true, sensitivity=1, force=0.5)", {"x": col(1, 2, 4, 10)},
         col(1, 2, 3, 7)),
    Case("kth_element(x, 3, k=1)", {"x": col(4, NAN, NAN)}, Last(4)),
    Case("kth_element(x, 3, k=2)", {"x": col(4, NAN, NAN)}, Last(NAN)),
    Case("kth_element(x, 3, k=2, ignore='nan 4')", {"x": col(1, 4, NAN, 2)}, Last(NAN)),
    Case("kth_element(x, 4, k=2, ignore='nan 4')", {"x": col(1, 4, NAN, 2)}, Last(1)),
    Case("kth_element(x, 3, k=2, ignore='0 1')", {"x": col(5, NAN, 1)}, Last(5)),
    Case("last_diff_value(x, 4)", {"x": col(1, 2, 2, 2)}, Last(1)),
    Case("last_diff_value(x, 3)", {"x": col(1, 2, 2, 2)}, Last(NAN)),
    Case("ts_arg_max(x, 3)", {"x": col(2, 2, 1)}, Last(1)),
    Case("ts_arg_max(x, 3)", {"x": col(1, 2, 3)}, Last(0)),
    Case("ts_arg_min(x, 3)", {"x": col(1, 3, 1)}, Last(0)),
    Case("ts_av_diff(x, 3)", {"x": col(1, 2, 6)}, Last(3)),
    Case("ts_backfill(x, 3)", {"x": col(1, NAN, NAN, NAN)}, col(1, 1, 1, NAN)),
    Case("ts_backfill(x, 3, k=2)", {"x": col(1, INF, NAN)}, col(1, INF, 1)),
    Case("ts_co_skewness(x, y, 4)", {"x": col(1, 2, 4, 3), "y": col(2, 1, 5, 4)}, Last(0.26833)),
    Case("ts_count_nans(x, 3)", {"x": col(NAN, INF, 1)}, Last(1)),
    Case("ts_decay_linear(x, 3)", {"x": col(1, NAN, 3)}, Last(2.5)),
    Case("ts_decay_linear(x, 3, dense=true)", {"x": col(1, NAN, 3)}, Last(7 / 3)),
    Case("ts_delay(x, 2)", {"x": col(INF, 1, 2)}, col(NAN, NAN, INF)),
    Case("ts_delta(x, 1)", {"x": col(1, 4, INF)}, col(NAN, 3, INF)),
    Case("ts_ir(x, 3)", {"x": col(1, 2, 4)}, Last((7 / 3) / 1.5275252316519468)),
    Case("ts_kurtosis(x, 5)", {"x": col(1, 2, 4, 8, 3)}, Last(2.02102)),
    Case("ts_max(x, 3)", {"x": col(1, INF, 3)}, Last(3)),
    Case("ts_max_diff(x, 3)", {"x": col(4, 1, 2)}, Last(-2)),
    Case("ts_mean(x, 3)", {"x": col(1, NAN, 3)}, Last(2)),
    Case("ts_min(x, 3)", {"x": col(1, -INF, 3)}, Last(1)),
    Case("ts_product(x, 3)", {"x": col(2, NAN, 3)}, Last(6)),
    Case("ts_quantile(x, 3)", {"x": col(3, 1, 2)}, Last(0)),
    Case("ts_quantile(x, 3)", {"x": col(1, 2, 3)}, Last(0.96742)),
    Case("ts_quantile(x, 3, driver='uniform')", {"x": col(1, 2, 3)}, Last(2.5 / 3)),
    Case("ts_quantile(x, 3, driver='cauchy')", {"x": col(1, 2, 3)}, Last(math.tan(math.pi * (2.5 / 3 - 0.5)))),
    Case("ts_rank(x, 4)", {"x": col(3, 1, 2, 2)}, Last(0.5)),
    Case("ts_rank(x, 2, constant=1)", {"x": col(NAN, 2)}, Last(1.5)),
    Case("ts_rank_gmean_amean_diff(x, y, lookback=5)", {"x": col(1, 5, 6, 7, 2), "y": col(1, 2, 3, 4, 5)},
         Last(-0.125)),
    Case("ts_regression(x, y, 3, rettype=2)", {"x": col(1, 3, 5), "y": col(0, 1, 2)}, Last(2)),
    Case("ts_regression(x, y, 3, rettype=1)", {"x": col(1, 3, 5), "y": col(0, 1, 2)}, Last(1)),
    Case("ts_regression(x, y, 3)", {"x": col(1, 3, 5), "y": col(0, 1, 2)}, Last(0)),
    Case("ts_regression(x, y, 3, rettype=6)", {"x": col(1, 3, 5), "y": col(0, 1, 2)}, Last(1)),
    Case("ts_regression(x, y, 3, lag=1, rettype=2)", {"x": col(9, 1, 3, 5), "y": col(0, 1, 2, 7)},
         col(NAN, NAN, NAN, 2)),
    Case("ts_returns(x, 1, mode=2)", {"x": col(100, 110)}, Last(0.095238)),
    Case("ts_returns(x, 1)", {"x": col(100, 110, 0, 1)}, col(NAN, 0.1, -1, INF)),
    Case("ts_scale(x, 3)", {"x": col(1, 5, 2)}, Last(0.25)),
    Case("ts_std_dev(x, 3)", {"x": col(1, 2, 4)}, Last(1.52753)),
    Case("ts_step(1)", {"x": col(0, 0, 0)}, col(1, 2, 3)),
    Case("ts_sum(x, 3)", {"x": col(1, NAN, 3)}, Last(4)),
    Case("ts_sum(x, 3)", {"x": col(NAN, NAN, NAN)}, Last(NAN)),
    Case("ts_vector_proj(x, y, 2)", {"x": col(1, 2), "y": col(1, 1)}, Last(1.5)),
    Case("ts_vector_neut(x, y, 2)", {"x": col(1, 2), "y": col(1, 1)}, Last(0.5)),
    Case("ts_zscore(x, 3)", {"x": col(1, 2, 4)}, Last(1.09109)),
    # The turnover-targeting example: o = [1, 1], x = [3, -1] → λ* = 0.75, out = [1.5, 0.5].
    Case("ts_target_tvr_decay(x, target_tvr=0.5)", {"x": np.array([[1.0, 1.0], [3.0, -1.0]])},
         np.array([[1.0, 1.0], [1.5, 0.5]])),
]

CROSS_SECTION = [
    Case("normalize(x)", {"x": row(1, 2, 6)}, row(-2, -1, 3)),
    Case("normalize(x, limit=2)", {"x": row(1, 2, 6)}, row(-2, -1, 2)),
    Case("normalize(x, useStd=true)", {"x": row(1, 2, 4, NAN)}, row(-0.87287, -0.21822, 1.09109, NAN)),
    Case("quantile(x)", {"x": row(1, 2, 3, 4)}, row(-1.15035, -0.31864, 0.31864, 1.15035)),
    Case("quantile(x, driver='uniform', sigma=2)", {"x": row(1, 2, 3, 4)}, row(0.25, 0.75, 1.25, 1.75)),
    Case("rank(x, rate=0)", {"x": row(3, 1, NAN, 2, 2)}, row(1, 0, NAN, 0.5, 0.5)),
    Case("rank(x)", {"x": row(NAN, 7)}, row(NAN, 0.5)),
    Case("scale(x)", {"x": row(2, -1, 1)}, row(0.5, -0.25, 0.25)),
    Case("scale(x, longscale=2)", {"x": row(2, -1, 1)}, row(1, -0.25, 0.5)),
    Case("scale(x)", {"x": row(0, 0, NAN)}, row(0, 0, NAN)),
    Case("scale_down(x)", {"x": row(1, 5, 2)}, row(0, 1, 0.25)),
    Case("scale_down(x)", {"x": row(3, NAN)}, row(NAN, NAN)),
    Case("vector_neut(x, y)", {"x": row(1, 2), "y": row(1, 1)}, row(-0.5, 0.5)),
    Case("winsorize(x, std=1)", {"x": row(1, 2, 3, 4, 100)}, row(1, 2, 3, 4, 65.6177)),
    Case("winsorize(x)", {"x": row(7, NAN)}, row(7, NAN)),
    Case("zscore(x)", {"x": row(1, 2, 4)}, row(-0.87287, -0.21822, 1.09109)),
]


def vector_of(*lists: list[float]) -> tuple[np.ndarray, np.ndarray]:
    offsets = np.concatenate([[0], np.cumsum([len(v) for v in lists])]).astype(np.int64)
    values = np.array([e for v in lists for e in v], dtype=np.float64)
    return offsets, values


VECTOR_SAMPLE = {"v": vector_of([1, NAN, 3], [], [NAN, INF], [5])}
VECTOR = [
    Case(f"{name}(v)", {"x": row(0, 0, 0, 0)}, row(*expected), vectors=VECTOR_SAMPLE)
    for name, expected in [
        ("vec_avg", [2, NAN, NAN, 5]),
        ("vec_count", [2, 0, 0, 1]),
        ("vec_max", [3, NAN, NAN, 5]),
        ("vec_min", [1, NAN, NAN, 5]),
        ("vec_norm", [4, NAN, NAN, 5]),
        ("vec_range", [2, NAN, NAN, 0]),
        ("vec_stddev", [1.41421, NAN, NAN, NAN]),
        ("vec_sum", [4, NAN, NAN, 5]),
    ]
]

GROUP = [
    Case("densify(g) + 0", {"x": row(0, 0, 0, 0)}, row(1, 0, 1, NAN), groups={"g": row(7, 3, 7, -1).astype(int)}),
    Case("densify(c) + 0", {"c": row(2.5, -INF, 2.5, -0.0, 0.0, -1)}, row(2, 0, 2, 1, 1, NAN)),
    Case("group_cartesian_product(g, h) + 0", {"g": row(1, 1, 2, NAN), "h": row(5, 6, 5, 5)}, row(0, 1, 2, NAN)),
    Case("group_max(x, g)", {"x": row(1, 3, NAN, INF), "g": row(1, 1, 1, 2)}, row(3, 3, 3, NAN)),
    Case("group_min(x, g)", {"x": row(1, 3, NAN, 5), "g": row(1, 1, 1, 2)}, row(1, 1, 1, 5)),
    Case("group_count(x, g)", {"x": row(NAN, 3, 4), "g": row(1, 2, NAN)}, row(0, 1, NAN)),
    Case("group_mean(x, y, g)", {"x": row(1, 3, 5), "y": row(1, 3, -4), "g": row(1, 1, 1)}, row(NAN, NAN, NAN)),
    Case("group_mean(x, y, g)", {"x": row(1, 3, 5), "y": row(1, 3, NAN), "g": row(1, 1, 1)}, row(2.5, 2.5, 2.5)),
    Case("group_scale(x, g)", {"x": row(1, 5, 2, 4), "g": row(1, 1, 1, 2)}, row(0, 1, 0.25, NAN)),
    Case("group_std_dev(x, g)", {"x": row(1, 2, 4, 4), "g": row(1, 1, 1, 2)}, row(1.52753, 1.52753, 1.52753, NAN)),
    Case("group_sum(x, g)", {"x": row(1, 2, NAN, NAN), "g": row(1, 1, 1, 2)}, row(3, 3, 3, NAN)),
    Case("group_vector_neut(x, y, g)", {"x": row(1, 2, 9), "y": row(1, 1, NAN), "g": row(1, 1, 1)},
         row(-0.5, 0.5, NAN)),
    Case("group_zscore(x, g)", {"x": row(1, 2, 4, 3, 3), "g": row(1, 1, 1, 2, 2)},
         row(-0.87287, -0.21822, 1.09109, NAN, NAN)),
    Case("group_rank(x, g)", {"x": row(2, 2, 1), "g": row(1, 1, 1)}, row(0.75, 0.75, 0)),
    Case("group_neutralize(x, g)", {"x": row(1, 3, 5), "g": row(1, 1, 1)}, row(NAN, -1, 1),
         universe=np.array([[False, True, True]])),
    # Backfill: valid values pass; a gap takes the mean of the clipped pool of the past d rows of
    # the group's members on that date.
    Case("group_backfill(x, g, 2)", {"x": np.array([[1.0, 3.0, 7.0], [NAN, 5.0, NAN]]), "g": np.full((2, 3), 1.0)},
         np.array([[1.0, 3.0, 7.0], [4.0, 5.0, 4.0]])),
    Case("group_backfill(x, g, 2, std=0.5)", {"x": np.array([[0.0, 0.0, 4.0], [NAN, 0.0, 0.0]]),
                                             "g": np.full((2, 3), 1.0)},
         Last([(0.8 + 0.5 * math.sqrt(3.2)) / 5, 0.0, 0.0])),
    Case("group_backfill(x, g, 2)", {"x": np.array([[1.0, NAN], [NAN, NAN]]), "g": row(1, 1).repeat(2, 0)},
         np.array([[1.0, NAN], [1.0, 1.0]])),
    Case("group_backfill(x, g, 2)", {"x": np.array([[1.0, NAN], [NAN, NAN]]), "g": row(1, 1).repeat(2, 0)},
         np.array([[1.0, NAN], [1.0, NAN]]), universe=np.array([[True, False], [True, False]])),
]

TRANSFORMS = [
    Case("bucket(x, range='0,1,0.25') + 0", {"x": row(0, 0.25, 0.3, 1, -0.1, 1.5, NAN, -INF, INF)},
         row(1, 2, 2, 4, 0, 5, NAN, 0, 5)),
    Case("bucket(x, range='0,1,0.25', NaNGroup=true) + 0", {"x": row(NAN)}, row(6)),
    Case("bucket(x, range='0,1,0.25', skipBoth=true) + 0", {"x": row(-0.1, 0, 1, 1.5)}, row(NAN, 1, 4, NAN)),
    Case("bucket(x, range='0,1,0.1') + 0", {"x": row(0.3, 0.29999999999999993)}, row(4, 3)),
    Case("bucket(x, range='0,1,0.3') + 0", {"x": row(0.34, 0.99)}, row(2, 3)),  # K = round(3.33) = 3
    Case("bucket(x, buckets='-1, 0, 2') + 0", {"x": row(-2, -1, 0, 2, 3)}, row(0, 1, 2, 2, 3)),
    Case("clamp(x, lower=0, upper=5)", {"x": row(7, -1, NAN, INF, -INF, 3)}, row(5, 0, NAN, 5, 0, 3)),
    Case("clamp(x, lower=0, upper=5, inverse=true, mask=-1)", {"x": row(3, 7, NAN)}, row(-1, 7, NAN)),
    Case("clamp(x, lower=0, upper=5, inverse=true)", {"x": row(3, 6)}, row(NAN, 6)),
    Case("clamp(x, lower=0, upper=4, inverse=true, mask='mean')", {"x": row(3, 6)}, row(2, 6)),
    Case("clamp(x, lower=0, upper=4, inverse=true, mask='nearest_bound')", {"x": row(3, 2, 1)}, row(4, 0, 0)),
    Case("filter(x, h='1', t='0.5')", {"x": col(1, NAN, 0)}, col(1, NAN, 0.25)),
    Case("filter(x, h='0.5, 0.25', t='0.5')", {"x": col(2, 4, INF, 1)},
         col(1.0, 2.5 + 0.5, NAN, 0.5 + 0.5 * (1.0 + 0.5 * 3.0))),
    Case("hump(x, hump=0.5)", {"x": np.array([[0, 4], [0.5, 3.5], [3, 1], [2.5, 1.5]])},
         np.array([[0, 4], [0, 4], [2, 2], [2, 2]])),
    Case("keep(x, y, period=2)", {"x": col(1, 2, 3, 4, 5, 6), "y": col(1, 1, 2, 2, 2, 2)},
         col(NAN, NAN, 3, 4, 5, NAN)),
    Case("tail(x, lower=0, upper=1, newval=9)", {"x": row(0.5, 1, 0, NAN)}, row(9, 1, 0, NAN)),
    Case("trade_when(x, y, z)", {"x": col(1, 0, 0, 1), "y": col(5, 6, 7, 8), "z": col(0, 0, 1, 0)},
         col(5, 5, NAN, 8)),
    Case("trade_when(x, y, -1)", {"x": col(1, NAN, 2), "y": col(NAN, 6, 7)}, col(NAN, NAN, 7)),
]

TURNOVER = [
    # delta_limit: o = [1, 1], x = [3, -1], c = [1, 3]; f(λ) = min(2, λ) + min(2, 3λ) reaches T = 1 at
    # λ = 0.25: out = [1.25, 0.25].
    Case("ts_target_tvr_delta_limit(x, y, target_tvr=0.5)",
         {"x": np.array([[1.0, 1.0], [3.0, -1.0]]), "y": np.array([[0.0, 0.0], [1.0, 3.0]])},
         np.array([[1.0, 1.0], [1.25, 0.25]])),
    # An invalid y leaves that cell at x; o NaN (first day, or after a gap) takes x.
    Case("ts_target_tvr_delta_limit(x, y, target_tvr=0.5)",
         {"x": np.array([[1.0, NAN], [3.0, 5.0]]), "y": np.array([[0.0, 0.0], [NAN, 1.0]])},
         np.array([[1.0, NAN], [3.0, 5.0]])),
    # hump: o = [1, 1], x = [3, -1], M = 2; f(λ) = 2 · max(2 - 2λ, 0) = T = 1 at λ = 0.75:
    # out = [3 - 1.5, -1 + 1.5].
    Case("ts_target_tvr_hump(x, target_tvr=0.5)", {"x": np.array([[1.0, 1.0], [3.0, -1.0]])},
         np.array([[1.0, 1.0], [1.5, 0.5]])),
    # λ clipped to [lambda_min, lambda_max].
    Case("ts_target_tvr_decay(x, lambda_max=0.5, target_tvr=0.5)", {"x": np.array([[1.0, 1.0], [3.0, -1.0]])},
         np.array([[1.0, 1.0], [2.0, 0.0]])),
    # Outside the universe: NaN, and the next day starts again from x.
    Case("ts_target_tvr_decay(x, target_tvr=0.5)", {"x": np.array([[1.0, 1.0], [3.0, -1.0], [5.0, 5.0]])},
         np.array([[1.0, 1.0], [NAN, 0.5], [5.0, 0.75]]),
         universe=np.array([[True, True], [False, True], [True, True]])),
]


@pytest.mark.parametrize(
    "case",
    RULES + FORMS + ARITHMETIC + LOGICAL + TIME_SERIES + CROSS_SECTION + VECTOR + GROUP + TRANSFORMS + TURNOVER,
    ids=str,
)
def test_worked_example(case: Case) -> None:
    check(case)


def test_every_operator_has_a_worked_example() -> None:
    tables = RULES + FORMS + ARITHMETIC + LOGICAL + TIME_SERIES + CROSS_SECTION + VECTOR + GROUP + TRANSFORMS
    called = {name for case in tables + TURNOVER for name in zephlar.core.parse(case.text).operators}
    missing = {"ts_triple_corr", "ts_covariance"}  # checked against pandas below
    assert set(OPERATORS) - called == missing


def test_universe_affected_operators_are_catalogue_names() -> None:
    assert UNIVERSE_AFFECTED <= set(OPERATORS)
    assert len(UNIVERSE_AFFECTED) == 25


# ---- Errors -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text",
    [
        "nowhere + 1",  # an unknown field
        "ts_mean(x, 5) + (",  # rejected by parse
        "round_down(x, f=0)",
        "vec_sum(x)",  # a matrix where a vector is expected
        "v + 1",  # a vector where a matrix is expected
        "v",
        "group_rank(x, v)",
        "bucket(x, buckets='0.5') + 0",  # fewer than 2 bounds
        "ts_target_tvr_decay(x, lambda_min=2, target_tvr=0.5)",  # lambda_min above lambda_max
        "d = 0.5; ts_mean(x, d)",  # floored to 0: not positive
        "d = x; ts_mean(x, d)",  # a parameter takes a literal
        "ts_mean(x, <d/>)",  # nothing supplied, and no such field
        "unknown_operator(x)",
    ],
)
def test_errors_raise_value_error(text: str) -> None:
    with pytest.raises(ValueError):
        reference_evaluate(text, {"x": col(1, 2, 3)}, vectors={"v": vector_of([1], [2], [3])})


# ---- Cross-checks against pandas and scipy, where conventions coincide -------------------------


def finite_panel(seed: int) -> dict[str, np.ndarray]:
    rng = np.random.default_rng(seed)
    return {name: rng.normal(size=(30, 6)) for name in ("x", "y", "z")}


def rolling(frame: np.ndarray, d: int) -> Any:
    return pd.DataFrame(frame).rolling(d, min_periods=d)


def triple_corr(x: np.ndarray, y: np.ndarray, z: np.ndarray, d: int) -> np.ndarray:
    out = np.full(x.shape, np.nan)
    for t in range(d - 1, x.shape[0]):
        a, b, c = (v[t - d + 1 : t + 1] for v in (x, y, z))
        da, db, dc = a - a.mean(0), b - b.mean(0), c - c.mean(0)
        out[t] = (da * db * dc).mean(0) / (a.std(0) * b.std(0) * c.std(0))
    return out


CROSS_CHECKS: list[tuple[str, Any]] = [
    ("ts_mean(x, 5)", lambda f: rolling(f["x"], 5).mean()),
    ("ts_std_dev(x, 5)", lambda f: rolling(f["x"], 5).std()),
    ("ts_sum(x, 4)", lambda f: rolling(f["x"], 4).sum()),
    ("ts_kurtosis(x, 7)", lambda f: rolling(f["x"], 7).kurt()),
    ("ts_corr(x, y, 6)", lambda f: pd.DataFrame(f["x"]).rolling(6).corr(pd.DataFrame(f["y"]))),
    ("ts_covariance(x, y, 6)", lambda f: pd.DataFrame(f["x"]).rolling(6).cov(pd.DataFrame(f["y"]))),
    ("ts_rank(x, 6)", lambda f: (rolling(f["x"], 6).rank() - 1) / 5),
    ("ts_zscore(x, 5)", lambda f: (f["x"] - rolling(f["x"], 5).mean()) / rolling(f["x"], 5).std()),
    ("ts_triple_corr(x, y, z, 5)", lambda f: triple_corr(f["x"], f["y"], f["z"], 5)),
    ("rank(x)", lambda f: (rankdata(f["x"], axis=1) - 1) / 5),
    ("quantile(x)", lambda f: ndtri((rankdata(f["x"], axis=1) - 0.5) / 6)),
    ("zscore(x)", lambda f: (f["x"] - f["x"].mean(1, keepdims=True)) / f["x"].std(1, ddof=1, keepdims=True)),
    ("filter(x, h='0.5, -0.25, 0.125', t='0.3, -0.1')",
     lambda f: lfilter([0.5, -0.25, 0.125], [1, -0.3, 0.1], f["x"], axis=0)),
    ("ts_regression(x, y, 8, rettype=2)", lambda f: pd.DataFrame(f["x"]).rolling(8).cov(pd.DataFrame(f["y"]))
     / rolling(f["y"], 8).var()),
]


@pytest.mark.parametrize("text, other", CROSS_CHECKS, ids=[t for t, _ in CROSS_CHECKS])
def test_agrees_with_pandas_and_scipy(text: str, other: Any) -> None:
    for seed in (1, 2):
        fields = finite_panel(seed)
        expected = np.asarray(other(fields), dtype=np.float64)
        assert disagreement(reference_evaluate(text, fields), expected) is None, text


def test_random_panel_reaches_every_kind_of_value() -> None:
    panel = random_panel(5)
    close = panel.matrices["close"]
    assert np.isnan(close).any() and np.isposinf(close).any() and np.isneginf(close).any()
    assert (panel.groups["sector"] == -1).any() and not panel.universe.all()
    assert len(np.unique(close[np.isfinite(close)])) < np.isfinite(close).sum()  # ties


# ---- Properties of the reference itself ---------------------------------------------------------


def test_reference_has_no_look_ahead() -> None:
    from test_evaluate import ALL_CASES

    panel = random_panel(21)
    for row in (0, 9, 26):
        changed = changed_after(panel, row, seed=row)
        for text in ALL_CASES:
            before = reference_evaluate(text, **panel.reference_kwargs())[: row + 1]
            after = reference_evaluate(text, **changed.reference_kwargs())[: row + 1]
            assert same_bits(before, after), f"{text}: rows up to {row} changed"


def test_reference_ignores_instrument_order() -> None:
    from test_evaluate import ALL_CASES, permuted

    panel = random_panel(22)
    order = np.random.default_rng(3).permutation(len(panel.instruments))
    shuffled = permuted(panel, order)
    for text in ALL_CASES:
        expected = reference_evaluate(text, **panel.reference_kwargs())[:, order]
        assert disagreement(reference_evaluate(text, **shuffled.reference_kwargs()), expected) is None, text
