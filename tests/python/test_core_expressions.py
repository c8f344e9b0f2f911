"""The expression node classes: tree shapes as Python sees them, and the independence of node objects."""

from __future__ import annotations

import gc

import pytest
from conftest import dump

from zephlar import core

SHAPES = [
    # precedence and associativity
    ("a + b * c", "Add[a, Multiply[b, c]]"),
    ("a * b + c", "Add[Multiply[a, b], c]"),
    ("a / b - c", "Subtract[Divide[a, b], c]"),
    ("a || b && c", "Or[a, And[b, c]]"),
    ("a && b || c", "Or[And[a, b], c]"),
    ("a == b > c", "Greater[Equal[a, b], c]"),
    ("a != b <= c >= d", "GreaterEqual[LessEqual[NotEqual[a, b], c], d]"),
    ("a - b - c", "Subtract[Subtract[a, b], c]"),
    ("a < b < c", "Less[Less[a, b], c]"),
    ("a + b > c * d", "Greater[Add[a, b], Multiply[c, d]]"),
    # prefixes take in everything that follows them
    ("-a + b", "Negative[Add[a, b]]"),
    ("(-a) + b", "Add[(Negative[a]), b]"),
    ("!a || b", "Not[Or[a, b]]"),
    ("a - -b - c", "Subtract[a, Negative[Subtract[b, c]]]"),
    ("a * -b + c", "Multiply[a, Negative[Add[b, c]]]"),
    ("--a", "Negative[Negative[a]]"),
    ("+a", "Positive[a]"),
    ("-1", "Negative[PositiveIntegerConstant:1]"),
    # operands
    ("x", "x"),
    ("true", "true"),
    ("<w/>", "<w/>"),
    ("<w/> * x_1", "Multiply[<w/>, x_1]"),
    ("(a)", "(a)"),
    ("((a))", "((a))"),
    ("0.5", "RatioConstant:0.5"),
    # conditionals
    ("a ? b : c", "Ternary[a, b, c]"),
    ("a ? b : c ? d : e", "Ternary[a, b, Ternary[c, d, e]]"),
    ("a > 0 ? b : -c", "Ternary[Greater[a, NonNegativeIntegerConstant:0], b, Negative[c]]"),
    ("(a ? b : c) + 1", "Add[(Ternary[a, b, c]), PositiveIntegerConstant:1]"),
    # calls
    ("ts_mean(x, 20)", "ts_mean[x, PositiveIntegerConstant:20]"),
    ("ts_mean (x, 5)", "ts_mean[x, PositiveIntegerConstant:5]"),
    ("foo(x)", "foo[x]"),
    ("f(g(x), 'abc', k=1)", "f[g[x], StringConstant:'abc'; k=PositiveIntegerConstant:1]"),
    ("rank(x, rate=2)", "rank[x; rate=PositiveIntegerConstant:2]"),
    ("f(a + b, (c))", "f[Add[a, b], (c)]"),
    ("group_rank(x, bucket(rank(x), range='0,1,0.1'))",
     "group_rank[x, bucket[rank[x]; range=RangeConstant:0.1]]"),
]


@pytest.mark.parametrize("text, shape", SHAPES)
def test_tree_shape(text, shape):
    assert dump(core.parse(text).signal) == shape


@pytest.mark.parametrize(
    "text, cls",
    [("a ? b : c", core.TernaryExpr), ("a + b", core.BinaryExpr), ("-a", core.UnaryExpr), ("f(a)", core.OperationExpr),
     ("(a)", core.GroupExpr), ("a", core.VariableExpr), ("<a/>", core.PlaceholderExpr)],
)
def test_node_classes(text, cls):
    node = core.parse(text).signal
    assert type(node) is cls
    assert isinstance(node, core.Expression)
    assert not isinstance(node, core.Constant)


@pytest.mark.parametrize(
    "cls, attributes",
    [(core.TernaryExpr, ["cond", "then_branch", "else_branch"]), (core.BinaryExpr, ["left", "right", "op"]),
     (core.UnaryExpr, ["expr", "op"]), (core.OperationExpr, ["op", "pos_args", "kw_args"]),
     (core.GroupExpr, ["expr"]), (core.VariableExpr, ["name"]), (core.PlaceholderExpr, ["name"])],
)
def test_property_tables(cls, attributes):
    properties = [name for name, value in vars(cls).items() if type(value).__name__ == "getset_descriptor"]
    assert properties == attributes
    assert all(getattr(cls, name).__doc__ is None for name in attributes)


def plain(value: object) -> object:
    """A value with every node object replaced by its dump, so that equal contents compare equal."""
    if isinstance(value, core.Expression):
        return dump(value)
    if isinstance(value, list):
        return [plain(item) for item in value]
    if isinstance(value, dict):
        return {key: plain(item) for key, item in value.items()}
    return value


@pytest.mark.parametrize(
    "text, attribute",
    [("a + b", "left"), ("a + b", "right"), ("-a", "expr"), ("(a)", "expr"), ("a ? b : c", "cond"),
     ("a ? b : c", "then_branch"), ("a ? b : c", "else_branch"), ("f(a, 2)", "pos_args"), ("f(a, k=1)", "kw_args"),
     ("abc", "name"), ("<abc/>", "name"), ("foo(a)", "op")],
)
def test_every_read_returns_a_new_object(text, attribute):
    node = core.parse(text).signal
    first = getattr(node, attribute)
    second = getattr(node, attribute)
    assert first is not second
    assert type(first) is type(second)
    assert plain(first) == plain(second)
    if isinstance(first, core.Expression):
        assert first != second  # identity equality only
    if isinstance(first, list):
        assert all(a is not b for a, b in zip(first, second, strict=True))
    if isinstance(first, dict):
        assert all(first[key] is not second[key] for key in first)


def test_binary_op_is_the_same_member_on_every_read():
    node = core.parse("a + b").signal
    assert node.op is node.op is core.BinaryOp.Add


def test_variable_and_placeholder_names():
    alpha = core.parse("Close_2 + <my_field/>")
    assert alpha.signal.left.name == "Close_2"
    assert alpha.signal.right.name == "<my_field/>"


def test_operation_attributes():
    node = core.parse("ts_mean(close, 5)").signal
    assert node.op == "ts_mean"
    assert type(node.pos_args) is list
    assert [type(arg) for arg in node.pos_args] == [core.VariableExpr, core.PositiveIntegerConstant]
    assert node.kw_args == {}
    assert type(node.kw_args) is dict


def test_keyword_arguments_keep_the_order_they_were_written_in():
    # Keyword arguments are kept in writing order, so listing them is deterministic.
    for keys in (["b", "a", "c"], ["c", "b", "a"], ["a", "c", "b"]):
        text = "probe(x, " + ", ".join(f"{key}={i}" for i, key in enumerate(keys, start=2)) + ")"
        kw_args = core.parse(text).signal.kw_args
        assert list(kw_args) == keys
        assert [kw_args[key].value for key in keys] == [2, 3, 4]


def test_keyword_values_are_constant_objects():
    kw_args = core.parse("probe(x, a=1, b='s', c=2.5, d=true)").signal.kw_args
    assert all(isinstance(value, core.Constant) for value in kw_args.values())


def test_children_outlive_their_parents():
    signal = core.parse("c > 1 ? f(a, k='x y', j=2) : <p/>").signal
    cond, then_branch, else_branch = signal.cond, signal.then_branch, signal.else_branch
    del signal
    gc.collect()
    assert dump(cond) == "Greater[c, PositiveIntegerConstant:1]"
    assert dump(then_branch) == "f[a; k=StringConstant:'x y'; j=PositiveIntegerConstant:2]"
    assert else_branch.name == "<p/>"
    left = cond.left
    del cond
    gc.collect()
    assert left.name == "c"


def test_pos_args_list_is_independent_of_the_node():
    node = core.parse("f(a, b)").signal
    args = node.pos_args
    args.append(None)
    args[0] = None
    assert [arg.name for arg in node.pos_args] == ["a", "b"]
