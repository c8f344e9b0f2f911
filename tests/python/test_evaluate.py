"""zephlar.evaluate against the numpy reference, and properties that need no reference.

The panels are seeded and small, with NaN, infinities, ties, a universe mask, group fields with -1
and one vector field. Every operator of the catalogue has a row of cases (an operator without one
fails the table's own test); a few thousand generated alphas nest calls and arithmetic with valid
parameters. Agreement is the published tolerance: NaN in the same cells, the same infinities, and
|a - b| <= 1e-9 * max(|a|, |b|) + 1e-12. The properties: no value at or before row t changes when
the panel changes after t; one thread and three give the same bits; the normal form's text, the
parsed alpha and the text give the same bits; a batch gives each text's own result.
"""

from __future__ import annotations

import random
from functools import cache
from typing import Any

import numpy as np
import pytest

import zephlar
from zephlar import core
from panels import (
    CODE_FIELD,
    GROUP_FIELDS,
    MATRIX_FIELDS,
    VECTOR_FIELD,
    PanelData,
    changed_after,
    disagreement,
    native_panel,
    random_panel,
    same_bits,
)
from reference_eval import OPERATORS, reference_evaluate

# ---- Every operator, a few parameter choices ----------------------------------------------------

_REGRESSIONS = [f"ts_regression(close, returns, 6, lag={rettype % 3}, rettype={rettype})" for rettype in range(10)]
_COMPARISONS = {name: [f"{name}(close, returns)", f"{name}(sign(close), sign(returns))"]
                for name in ("less", "less_equal", "greater", "greater_equal", "equal", "not_equal")}
_VECTORS = {name: [f"{name}({VECTOR_FIELD})"] for name in OPERATORS if name.startswith("vec_")}

OPERATOR_CASES: dict[str, list[str]] = {
    "abs": ["abs(close)"],
    "add": ["add(close, volume)", "add(close, returns, cap, filter=true)"],
    "arc_tan": ["arc_tan(close)"],
    "densify": ["densify(sector) + 0", "group_rank(close, densify(codes))"],
    "divide": ["divide(close, returns)", "close / sign(returns)"],
    "inverse": ["inverse(returns)", "inverse(-sign(close))"],
    "log": ["log(volume)", "log(close)"],
    "max": ["max(close, returns, 0.5)"],
    "min": ["min(close, returns)"],
    "multiply": ["multiply(close, returns)", "multiply(close, returns, cap, filter=true)"],
    "nan_mask": ["nan_mask(close, returns)"],
    "pasteurize": ["pasteurize(close)"],
    "power": ["power(volume, returns)", "power(close, 2)", "power(close, 0.5)", "power(sign(close), returns)"],
    "purify": ["purify(close)"],
    "reverse": ["reverse(close)"],
    "round": ["round(close)", "round(close + 0.5)"],
    "round_down": ["round_down(close)", "round_down(close, f=0.25)", "round_down(close, f=-3)"],
    "sign": ["sign(close)"],
    "signed_power": ["signed_power(close, 2)", "signed_power(close, returns)"],
    "sqrt": ["sqrt(volume)", "sqrt(close)"],
    "subtract": ["subtract(close, returns)", "subtract(close, returns, filter=true)"],
    "to_nan": ["to_nan(close)", "to_nan(close, value=0.5)", "to_nan(close, value=-1, reverse=true)"],
    "and": ["and(close, returns)", "close && returns"],
    "or": ["or(close, returns)", "close || returns"],
    "not": ["not(close)", "!returns"],
    "if_else": ["if_else(close, returns, cap)", "close > 0 ? volume : -1"],
    **_COMPARISONS,
    "is_nan": ["is_nan(close)"],
    "is_not_finite": ["is_not_finite(close)"],
    "days_from_last_change": ["days_from_last_change(sign(close))", "days_from_last_change(close)"],
    "hump": ["hump(close)", "hump(close, hump=0.5)"],
    "jump_decay": ["jump_decay(close, 5, sensitivity=0.5, force=0.3)",
                   "jump_decay(close, 4, stddev=true, sensitivity=1.5, force=2)"],
    "kth_element": ["kth_element(close, 5, k=2)", "kth_element(close, 4, k=1, ignore='nan 0 1')",
                    "kth_element(close, 3, k=3, ignore='0 1')"],
    "last_diff_value": ["last_diff_value(sign(close), 5)", "last_diff_value(close, 3)"],
    "ts_arg_max": ["ts_arg_max(close, 5)", "ts_arg_max(sign(close), 4)"],
    "ts_arg_min": ["ts_arg_min(close, 5)", "ts_arg_min(sign(close), 4)"],
    "ts_av_diff": ["ts_av_diff(close, 5)"],
    "ts_backfill": ["ts_backfill(close, 4)", "ts_backfill(close, 6, k=3)"],
    "ts_co_skewness": ["ts_co_skewness(close, returns, 6)", "ts_co_skewness(sign(close), returns, 4)"],
    "ts_corr": ["ts_corr(close, returns, 6)", "ts_corr(sign(close), returns, 3)"],
    "ts_count_nans": ["ts_count_nans(close, 5)"],
    "ts_covariance": ["ts_covariance(close, returns, 5)"],
    "ts_decay_linear": ["ts_decay_linear(close, 5)", "ts_decay_linear(close, 4, dense=true)"],
    "ts_delay": ["ts_delay(close, 3)"],
    "ts_delta": ["ts_delta(close, 2)"],
    "ts_ir": ["ts_ir(close, 6)", "ts_ir(sign(close), 3)"],
    "ts_kurtosis": ["ts_kurtosis(close, 8)", "ts_kurtosis(sign(close), 5)"],
    "ts_max": ["ts_max(close, 5)"],
    "ts_max_diff": ["ts_max_diff(close, 4)"],
    "ts_mean": ["ts_mean(close, 5)", "ts_mean(close, 1)", "ts_mean(close, 100)"],
    "ts_min": ["ts_min(close, 5)"],
    "ts_product": ["ts_product(close, 3)"],
    "ts_quantile": ["ts_quantile(close, 6)", "ts_quantile(close, 5, driver='uniform')",
                    "ts_quantile(sign(close), 4, driver='cauchy')"],
    "ts_rank": ["ts_rank(close, 6)", "ts_rank(sign(close), 4, constant=-1)"],
    "ts_rank_gmean_amean_diff": ["ts_rank_gmean_amean_diff(close, returns, lookback=5)",
                                 "ts_rank_gmean_amean_diff(close, returns, cap, lookback=3)"],
    "ts_regression": _REGRESSIONS,
    "ts_returns": ["ts_returns(volume, 2)", "ts_returns(close, 1, mode=2)"],
    "ts_scale": ["ts_scale(close, 5)", "ts_scale(sign(close), 4, constant=1)"],
    "ts_std_dev": ["ts_std_dev(close, 5)", "ts_std_dev(sign(close), 3)"],
    "ts_step": ["ts_step(1)", "ts_step(3) + close"],
    "ts_sum": ["ts_sum(close, 5)"],
    "ts_target_tvr_decay": ["ts_target_tvr_decay(close, target_tvr=0.3)",
                            "ts_target_tvr_decay(close, lambda_min=0.2, lambda_max=0.9, target_tvr=0.1)"],
    "ts_target_tvr_delta_limit": ["ts_target_tvr_delta_limit(close, volume, target_tvr=0.2)",
                                  "ts_target_tvr_delta_limit(close, returns, lambda_max=5, target_tvr=0.5)"],
    "ts_target_tvr_hump": ["ts_target_tvr_hump(close, target_tvr=0.3)",
                           "ts_target_tvr_hump(close, lambda_min=0.1, lambda_max=3, target_tvr=0.05)"],
    "ts_triple_corr": ["ts_triple_corr(close, returns, cap, 6)"],
    "ts_vector_proj": ["ts_vector_proj(close, returns, 5)"],
    "ts_vector_neut": ["ts_vector_neut(close, returns, 5)"],
    "ts_zscore": ["ts_zscore(close, 5)", "ts_zscore(sign(close), 3)"],
    "normalize": ["normalize(close)", "normalize(close, useStd=true, limit=1.5)"],
    "quantile": ["quantile(close)", "quantile(close, driver='uniform', sigma=2)", "quantile(close, driver='cauchy')"],
    "rank": ["rank(close)", "rank(sign(close), rate=0)"],
    "scale": ["scale(close)", "scale(close, scale=2, longscale=3, shortscale=0.5)"],
    "scale_down": ["scale_down(close)", "scale_down(close, constant=0.5)"],
    "vector_neut": ["vector_neut(close, returns)"],
    "winsorize": ["winsorize(close)", "winsorize(close, std=0.5)"],
    "zscore": ["zscore(close)", "zscore(sign(close))"],
    **_VECTORS,
    "bucket": ["group_mean(close, 1, bucket(rank(returns), range='0,1,0.25'))",
               "bucket(close, buckets='-1,0,0.5,2', NaNGroup=true) + 0",
               "bucket(close, range='0,1,0.1', skipBoth=true) + 0"],
    "clamp": ["clamp(close, lower=-1, upper=1)", "clamp(close, lower=-0.5, upper=1.5, inverse=true)",
              "clamp(close, lower=-0.5, upper=1.5, inverse=true, mask='nearest_bound')",
              "clamp(close, lower=0, upper=2, inverse=true, mask='mean')"],
    "filter": ["filter(close, h='0.5,0.3,0.2', t='0.1')", "filter(close, h='1', t='0.5, -0.2')"],
    "keep": ["keep(close, sign(returns))", "keep(close, sign(returns), period=2)"],
    "tail": ["tail(close, lower=-0.5, upper=0.5, newval=0)"],
    "trade_when": ["trade_when(returns, close, volume - 3)"],
    "group_backfill": ["group_backfill(close, sector, 4)", "group_backfill(close, codes, 3, std=1)"],
    "group_cartesian_product": ["group_cartesian_product(sector, industry) + 0",
                                "group_sum(close, group_cartesian_product(sector, codes))"],
    "group_count": ["group_count(close, sector)", "group_count(close, codes)"],
    "group_max": ["group_max(close, sector)"],
    "group_mean": ["group_mean(close, volume, sector)", "group_mean(close, returns, industry)"],
    "group_min": ["group_min(close, industry)"],
    "group_neutralize": ["group_neutralize(close, sector)", "group_neutralize(close, codes)"],
    "group_rank": ["group_rank(close, sector)", "group_rank(sign(close), industry)"],
    "group_scale": ["group_scale(close, sector)"],
    "group_std_dev": ["group_std_dev(close, sector)", "group_std_dev(sign(close), codes)"],
    "group_sum": ["group_sum(close, industry)"],
    "group_vector_neut": ["group_vector_neut(close, returns, sector)"],
    "group_zscore": ["group_zscore(close, sector)", "group_zscore(sign(close), industry)"],
}

ALL_CASES = [text for texts in OPERATOR_CASES.values() for text in texts]


def test_every_operator_has_cases() -> None:
    assert set(OPERATOR_CASES) == set(OPERATORS)
    for name, texts in OPERATOR_CASES.items():
        assert any(name in zephlar.core.parse(text).operators for text in texts), name


# ---- Panels -------------------------------------------------------------------------------------

SEEDS = (11, 12)


@cache
def panel(seed: int, dates: int = 40, instruments: int = 12) -> PanelData:
    return random_panel(seed, dates, instruments)


@cache
def native(seed: int, dates: int = 40, instruments: int = 12) -> Any:
    return native_panel(panel(seed, dates, instruments))


def outcome(fn: Any) -> tuple[str, Any]:
    """("ok", values) or ("error", message) for a ValueError."""
    try:
        return "ok", fn()
    except ValueError as error:
        return "error", str(error)


def compare(text: str, seed: int, dates: int = 40, instruments: int = 12, **kwargs: Any) -> str | None:
    data = panel(seed, dates, instruments)
    expected = outcome(lambda: reference_evaluate(text, **data.reference_kwargs(), **kwargs))
    actual = outcome(lambda: zephlar.evaluate(text, native(seed, dates, instruments), **kwargs))
    if expected[0] != actual[0]:
        return f"{text}: reference {expected[0]} ({expected[1] if expected[0] == 'error' else ''}), native {actual[0]}"
    if expected[0] == "error":
        return None
    problem = disagreement(actual[1], expected[1])
    return None if problem is None else f"{text}: {problem}"


# ---- (a) Every operator -------------------------------------------------------------------------


@pytest.mark.parametrize("name", sorted(OPERATOR_CASES))
def test_operator_matches_reference(name: str) -> None:
    problems = [compare(text, seed) for text in OPERATOR_CASES[name] for seed in SEEDS]
    assert not [p for p in problems if p], "\n".join(p for p in problems if p)


def test_operators_without_a_universe() -> None:
    data = random_panel(14, 30, 9, universe=False)
    nat = native_panel(data)
    problems = []
    for text in ALL_CASES:
        expected = reference_evaluate(text, **data.reference_kwargs())
        problem = disagreement(zephlar.evaluate(text, nat), expected)
        if problem:
            problems.append(f"{text}: {problem}")
    assert not problems, "\n".join(problems[:20])


@pytest.mark.parametrize(
    "text",
    [
        "nowhere + close",  # an unknown field
        "ts_mean(close, 5) +",  # rejected by parse
        "round_down(close, f=0)",
        "bucket(close, buckets='0.5') + 0",
        "ts_target_tvr_decay(close, lambda_min=2, target_tvr=0.5)",
        "d = 0.5; ts_mean(close, d)",
        "d = close; ts_mean(close, d)",
        "vec_sum(close)",
        f"{VECTOR_FIELD} + 1",
        "ts_mean(close, <d/>)",  # nothing supplied, no such field
    ],
)
def test_errors_raise_value_error(text: str) -> None:
    data = panel(SEEDS[0])
    with pytest.raises(ValueError):
        reference_evaluate(text, **data.reference_kwargs())
    with pytest.raises(ValueError):
        zephlar.evaluate(text, native(SEEDS[0]))


def test_placeholders_and_assignments() -> None:
    supplied = {"<d/>": 3.7, "<k/>": 2}
    texts = ["ts_mean(close, <d/>) * <k/>", "a = rank(close); b = a * a; b - a + ts_sum(a, <d/>)",
             "close = rank(close); close = close * 2; close"]
    problems = [compare(text, seed, placeholders=supplied) for text in texts for seed in SEEDS]
    assert not [p for p in problems if p], "\n".join(p for p in problems if p)


# ---- (b) Generated alphas -----------------------------------------------------------------------


class AlphaWriter:
    """Random alphas over the catalogue with valid parameters: nested calls, arithmetic, logic,
    conditionals and an occasional assignment."""

    NUMBERS = ["0.5", "2", "1", "3", "0.25", "1.5"]
    MATRIX_OPS = sorted(name for name, op in OPERATORS.items() if op.result == "matrix")
    GROUP_OPS = sorted(name for name, op in OPERATORS.items() if op.result == "group")

    def __init__(self, seed: int) -> None:
        self.rng = random.Random(seed)
        self.bound: list[str] = []

    def alpha(self) -> str:
        self.bound = []
        if self.rng.random() < 0.25:
            first = self.matrix(2)
            self.bound = ["v0"]
            return f"v0 = {first}; {self.matrix(3)}"
        return self.matrix(3)

    def matrix(self, depth: int) -> str:
        r = self.rng.random()
        if depth == 0 or r < 0.12:
            return self.leaf()
        if r < 0.22:
            op = self.rng.choice(["+", "-", "*", "/", "<", ">=", "==", "!=", "&&", "||"])
            return f"({self.matrix(depth - 1)} {op} {self.matrix(depth - 1)})"
        if r < 0.25:
            return f"{self.rng.choice(['-', '!'])}{self.matrix(depth - 1)}"
        if r < 0.28:
            return f"({self.matrix(depth - 1)} ? {self.matrix(depth - 1)} : {self.matrix(depth - 1)})"
        return self.call(self.rng.choice(self.MATRIX_OPS), depth)

    def leaf(self) -> str:
        r = self.rng.random()
        if r < 0.1:
            return self.rng.choice(self.NUMBERS)
        if r < 0.13:
            return self.rng.choice(GROUP_FIELDS)  # a group read as a matrix
        return self.rng.choice(list(MATRIX_FIELDS) + self.bound)

    def group(self, depth: int) -> str:
        if depth > 0 and self.rng.random() < 0.3:
            return self.call(self.rng.choice(self.GROUP_OPS), depth)
        return self.rng.choice([*GROUP_FIELDS, CODE_FIELD])

    def call(self, name: str, depth: int) -> str:
        op = OPERATORS[name]
        params = op.positional if op.arity is not None else [op.positional[0]] * self.rng.choice([2, 2, 3])
        args, window = [], None
        for param in params:
            if param.kind == "matrix":
                arg = self.matrix(depth - 1)
                while arg in args:  # one series twice makes a degenerate call (lint's D rules)
                    arg = self.matrix(depth - 1)
                args.append(arg)
            elif param.kind == "group":
                args.append(self.group(depth - 1))
            elif param.kind == "vector":
                args.append(VECTOR_FIELD)
            elif param.kind == "positive integer":
                window = self.rng.randint(1, 7)
                args.append(str(window))
            else:  # ts_step's integer
                args.append(str(self.rng.randint(0, 3)))
        keywords = self.keywords(name, window)
        return f"{name}({', '.join(args + [f'{k}={v}' for k, v in keywords.items()])})"

    def keywords(self, name: str, window: int | None) -> dict[str, str]:
        rng, chosen = self.rng, {}
        for param in OPERATORS[name].keywords:
            if param.required or rng.random() < 0.4:
                chosen[param.name] = self.keyword(name, param.name, param.kind, window)
        if name == "bucket":  # exactly one of range and buckets
            chosen.pop("range", None), chosen.pop("buckets", None)
            if rng.random() < 0.5:
                chosen["range"] = rng.choice(["'0,1,0.25'", "'0,1,0.1'", "'0, 1, 0.3'"])
            else:
                chosen["buckets"] = rng.choice(["'-1,0,0.5,2'", "'0,1,2,3'", "'-0.5, 0.5'"])
        if name.startswith("ts_target_tvr") and float(chosen.get("lambda_min", 0)) > float(
                chosen.get("lambda_max", 1)):
            chosen["lambda_max"] = chosen["lambda_min"]
        return chosen

    def keyword(self, name: str, key: str, kind: str, window: int | None) -> str:
        rng = self.rng
        special = {
            ("kth_element", "k"): lambda: str(rng.randint(1, window or 1)),
            ("ts_backfill", "k"): lambda: str(rng.randint(1, window or 1)),
            ("clamp", "lower"): lambda: rng.choice(["-1", "-0.5", "0"]),
            ("clamp", "upper"): lambda: rng.choice(["0.5", "1", "2"]),
            ("hump", "hump"): lambda: rng.choice(["0.01", "0.1", "0.5"]),
            ("round_down", "f"): lambda: rng.choice(["0.25", "-3", "1", "0.1"]),
            ("filter", "h"): lambda: rng.choice(["'0.5,0.3'", "'1'", "'0.25, 0.25, 0.5'"]),
            ("filter", "t"): lambda: rng.choice(["'0.1'", "'0.5,-0.2'", "'0'"]),
        }
        if (name, key) in special:
            return special[(name, key)]()
        by_kind = {
            "boolean": ["true", "false"],
            "number": ["-1", "0", "0.5", "2"],
            "positive number": ["0.5", "1", "2", "0.1"],
            "non-negative number": ["0", "0.1", "0.5", "1", "2"],
            "number from 0 to 1": ["0", "0.1", "0.25", "0.5", "1"],
            "positive integer": ["1", "2", "3", "5"],
            "non-negative integer": ["0", "1", "2"],
            "integer from 0 to 9": [str(v) for v in range(10)],
            "0 or 2": ["0", "2"],
            "1 or 2": ["1", "2"],
            "gaussian, uniform or cauchy": ["'gaussian'", "'uniform'", "'cauchy'"],
            "mask": ["'mean'", "'nearest_bound'", "0", "-1"],
            "set of numbers": ["'nan 0'", "'0 1'", "'nan 1 2'"],
            "range": ["'0,1,0.25'"],  # bucket's pair is chosen in keywords()
            "list of numbers": ["'0,1'"],
        }
        return rng.choice(by_kind[kind])


def generated(seed: int, count: int) -> list[str]:
    writer = AlphaWriter(seed)
    return [writer.alpha() for _ in range(count)]


GENERATED_BATCHES = 12
GENERATED_PER_BATCH = 250  # 3,000 alphas in all


def test_generated_alphas_parse() -> None:
    texts = generated(0, 500)
    for text in texts:
        zephlar.core.parse(text)
    used = {name for text in texts for name in zephlar.core.parse(text).operators}
    assert used == set(OPERATORS)


def spelled(node: Any) -> str:
    """An expression written back as text (keyword arguments as literals)."""
    if isinstance(node, core.GroupExpr):
        return f"({spelled(node.expr)})"
    if isinstance(node, core.VariableExpr | core.PlaceholderExpr):
        return node.name
    if isinstance(node, core.UnaryExpr):
        return f"{'-' if node.op == core.UnaryOp.Negative else '!' if node.op == core.UnaryOp.Not else '+'}({spelled(node.expr)})"
    if isinstance(node, core.BinaryExpr):
        return f"({spelled(node.left)}) {BINARY_TEXT[int(node.op)]} ({spelled(node.right)})"
    if isinstance(node, core.TernaryExpr):
        return f"({spelled(node.cond)}) ? ({spelled(node.then_branch)}) : ({spelled(node.else_branch)})"
    if isinstance(node, core.OperationExpr):
        args = [spelled(a) for a in node.pos_args] + [f"{k}={literal(v)}" for k, v in node.kw_args.items()]
        return f"{node.op}({', '.join(args)})"
    return literal(node)


def literal(constant: Any) -> str:
    if isinstance(constant, core.BooleanConstant):
        return "true" if constant.value else "false"
    if isinstance(constant, core.NaNConstant):
        return "nan"
    if isinstance(constant, core.RangeConstant):
        return f"'0,1,{constant.value!r}'"
    if isinstance(constant, core.ArrayConstant | core.SetConstant):
        separator = "," if isinstance(constant, core.ArrayConstant) else " "
        return "'" + separator.join("nan" if v != v else repr(v) for v in constant.value) + "'"
    if isinstance(constant, core.StringConstant):
        return f"'{constant.value}'"
    if isinstance(constant, core.MaskConstant | core.DriverConstant):
        return f"'{str(constant.value).split('.')[-1].lower().replace('nearestbound', 'nearest_bound')}'"
    if isinstance(constant, core.EnumIntegerConstant):
        return str(constant.value_from)
    return repr(constant.value)


BINARY_TEXT = {int(getattr(core.BinaryOp, name)): text for name, text in (
    ("NotEqual", "!="), ("Equal", "=="), ("GreaterEqual", ">="), ("LessEqual", "<="), ("Greater", ">"),
    ("Less", "<"), ("Add", "+"), ("Subtract", "-"), ("Multiply", "*"), ("Divide", "/"), ("Or", "||"),
    ("And", "&&"))}


def children(node: Any) -> list[Any]:
    if isinstance(node, core.GroupExpr | core.UnaryExpr):
        return [node.expr]
    if isinstance(node, core.BinaryExpr):
        return [node.left, node.right]
    if isinstance(node, core.TernaryExpr):
        return [node.cond, node.then_branch, node.else_branch]
    if isinstance(node, core.OperationExpr):
        return list(node.pos_args)
    return []


def computed(node: Any) -> bool:
    """Whether a node is a matrix computed from others (not a field, a number, a literal or a
    grouping, which cannot be an alpha's value by itself)."""
    grouping = isinstance(node, core.OperationExpr) and OPERATORS[node.op].result == "group"
    return bool(children(node)) and not grouping


def explained(text: str, seed: int, dates: int, instruments: int) -> str | None:
    """For an alpha whose values differ beyond the tolerance: None when the first node that differs
    (every input of which agrees to the tolerance) computes, from the native side's own inputs,
    exactly what the reference computes from them. Such a difference is a decision (a rank tie, an
    arg max, a comparison) taken on inputs that agree only to rounding, which both sides take on
    their own computed doubles; anything else is a fault, described in the result."""
    data = panel(seed, dates, instruments)
    alpha = core.parse(text)
    prefix = "".join(f"{a.variable} = {spelled(a.value)}; " for a in alpha.assignments)
    assigned = {a.variable for a in alpha.assignments}
    order: list[Any] = []
    stack = [(alpha.signal, False)] + [(a.value, False) for a in alpha.assignments]
    while stack:
        node, expanded = stack.pop()
        if expanded:
            order.append(node)
            continue
        stack.append((node, True))
        stack.extend((child, False) for child in reversed(children(node)))
    def is_input(node: Any) -> bool:  # a computed matrix, or a variable standing for one
        return computed(node) or (isinstance(node, core.VariableExpr) and node.name in assigned)

    for node in order:
        if not computed(node) or isinstance(node, core.GroupExpr):
            continue
        sub = prefix + spelled(node)
        native_values = zephlar.evaluate(sub, native(seed, dates, instruments))
        if disagreement(native_values, reference_evaluate(sub, **data.reference_kwargs())) is None:
            continue
        # The first node that differs: recompute it in the reference from the native inputs.
        inputs = [c for c in children(node) if is_input(c)]
        bound = {f"<in{i}/>": zephlar.evaluate(prefix + spelled(c), native(seed, dates, instruments))
                 for i, c in enumerate(inputs)}
        local = spelled(node)
        for i, c in enumerate(inputs):
            local = local.replace(spelled(c), f"<in{i}/>", 1)
        recomputed = reference_evaluate(prefix + local, **data.reference_kwargs(), placeholders=bound)
        problem = disagreement(native_values, recomputed)
        if problem is None:
            return None
        # On the same computed inputs the two still differ: acceptable only where the reference
        # itself moves as much when those inputs move by a few units in the last place, that is
        # where the result is ill-conditioned (a near-flat window, a near-zero denominator).
        rng = np.random.default_rng(0)
        nudged = {name: values * (1 + rng.integers(-4, 5, values.shape) * 2.0**-52) for name, values in bound.items()}
        moved = reference_evaluate(prefix + local, **data.reference_kwargs(), placeholders=nudged)
        if nudged and disagreement(recomputed, moved) is not None:
            return None
        return f"{spelled(node)} differs on the same inputs: {problem}"
    return "the whole alpha differs, no node does"


@pytest.mark.parametrize("batch", range(GENERATED_BATCHES))
def test_generated_alphas_match_reference(batch: int) -> None:
    seed = SEEDS[batch % 2] + 100
    problems, explained_by_ties = [], 0
    for text in generated(batch, GENERATED_PER_BATCH):
        problem = compare(text, seed, 30, 10)
        if problem and " differ" in problem.rsplit(": reference ", 1)[-1]:
            fault = explained(text, seed, 30, 10)
            if fault is None:
                explained_by_ties += 1
                continue
            problem += f" ({fault})"
        if problem:
            problems.append(problem)
    assert not problems, f"{len(problems)} disagreements:\n" + "\n".join(problems[:10])
    assert explained_by_ties <= GENERATED_PER_BATCH // 25, f"{explained_by_ties} alphas differ by decisions on ties"


# ---- (c) Properties without a reference ---------------------------------------------------------


@pytest.mark.parametrize("name", sorted(OPERATOR_CASES))
def test_no_look_ahead(name: str) -> None:
    data = panel(SEEDS[0])
    base = native(SEEDS[0])
    for row in (0, 9, 26):
        changed = native_panel(changed_after(data, row, seed=row))
        for text in OPERATOR_CASES[name]:
            before = zephlar.evaluate(text, base)[: row + 1]
            after = zephlar.evaluate(text, changed)[: row + 1]
            assert same_bits(before, after), f"{text}: rows up to {row} changed"


def permuted(data: PanelData, order: np.ndarray) -> PanelData:
    N = len(data.instruments)
    cells = (np.arange(len(data.dates))[:, None] * N + order[None, :]).ravel()
    vectors = {}
    for name, (offsets, values) in data.vectors.items():
        pieces = [values[offsets[c] : offsets[c + 1]] for c in cells]
        vectors[name] = (np.concatenate([[0], np.cumsum([len(p) for p in pieces])]).astype(np.int64),
                         np.concatenate(pieces))
    return PanelData(
        dates=data.dates,
        instruments=[data.instruments[i] for i in order],
        matrices={k: v[:, order] for k, v in data.matrices.items()},
        groups={k: v[:, order] for k, v in data.groups.items()},
        vectors=vectors,
        universe=None if data.universe is None else data.universe[:, order],
    )


def test_instrument_order_does_not_matter() -> None:
    data = panel(SEEDS[0])
    order = np.random.default_rng(5).permutation(len(data.instruments))
    base, shuffled = native(SEEDS[0]), native_panel(permuted(data, order))
    problems = []
    for text in ALL_CASES:
        problem = disagreement(zephlar.evaluate(text, shuffled), zephlar.evaluate(text, base)[:, order])
        if problem:
            problems.append(f"{text}: {problem}")
    assert not problems, "\n".join(problems[:20])


def property_texts() -> list[str]:
    return ALL_CASES + generated(99, 300)


def test_thread_count_does_not_change_bits() -> None:
    nat = native(SEEDS[1])
    for text in property_texts():
        one = outcome(lambda: zephlar.evaluate(text, nat, threads=1))
        three = outcome(lambda: zephlar.evaluate(text, nat, threads=3))
        assert one[0] == three[0] == "ok", text
        assert same_bits(one[1], three[1]), text


def test_normal_form_and_parsed_alpha_give_the_same_bits() -> None:
    nat = native(SEEDS[0])
    for text in property_texts():
        values = zephlar.evaluate(text, nat)
        assert same_bits(zephlar.evaluate(zephlar.normalize(text).text, nat), values), text
        assert same_bits(zephlar.evaluate(zephlar.core.parse(text), nat), values), text


def test_batch_gives_each_texts_own_result() -> None:
    nat = native(SEEDS[1])
    rejected = ["ts_mean(close, 5) +", "nowhere * 2", "round_down(close, f=0)", "vec_sum(close)", ""]
    texts = property_texts()[:150]
    texts = [t for pair in zip(texts, rejected * 30) for t in pair] + texts[150:]
    for threads in (1, 2):
        rows = list(zephlar.evaluate_batch(texts, nat, threads=threads))
        assert [r.index for r in rows] == list(range(len(texts)))
        for text, r in zip(texts, rows):
            expected = outcome(lambda: zephlar.evaluate(text, nat))
            if expected[0] == "error":
                assert not r.ok and isinstance(r.error, str) and r.error, text
            else:
                assert r.ok and r.error is None, text
                assert same_bits(r.values, expected[1]), text
