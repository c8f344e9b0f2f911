"""Alpha and Assignment: assignments, signal, fields and operators of a parsed alpha."""

from __future__ import annotations

import gc

import pytest
from conftest import dump

from zephlar import core


def test_alpha_without_assignments():
    alpha = core.parse("x")
    assert type(alpha) is core.Alpha
    assert alpha.assignments == []
    assert dump(alpha.signal) == "x"


def test_assignments_in_source_order():
    alpha = core.parse("x = 1; y = (2 + 3) * x; x = y; y")
    assignments = alpha.assignments
    assert [type(a) for a in assignments] == [core.Assignment] * 3
    assert [a.variable for a in assignments] == ["x", "y", "x"]
    assert [dump(a.value) for a in assignments] == [
        "PositiveIntegerConstant:1",
        "Multiply[(Add[PositiveIntegerConstant:2, PositiveIntegerConstant:3]), x]",
        "y",
    ]
    assert dump(alpha.signal) == "y"


def test_reads_give_new_objects_with_equal_contents():
    alpha = core.parse("a = f(x); b = a * 2; a + b")
    assert alpha.signal is not alpha.signal
    assert dump(alpha.signal) == dump(alpha.signal) == "Add[a, b]"
    first, second = alpha.assignments, alpha.assignments
    assert first is not second
    for one, other in zip(first, second, strict=True):
        assert one is not other
        assert one.variable == other.variable
        assert dump(one.value) == dump(other.value)
    assert alpha.fields is not alpha.fields
    assert alpha.fields == alpha.fields
    assert alpha.operators is not alpha.operators


def test_assignment_outlives_its_alpha():
    alpha = core.parse("total = ts_sum(close, 5) + open; total / 2")
    (assignment,) = alpha.assignments
    signal = alpha.signal
    del alpha
    gc.collect()
    assert assignment.variable == "total"
    assert dump(assignment.value) == "Add[ts_sum[close, PositiveIntegerConstant:5], open]"
    assert dump(signal) == "Divide[total, PositiveIntegerConstant:2]"


@pytest.mark.parametrize(
    "text, matrix, vector, group",
    [
        ("close", ["close"], [], []),
        ("x = close; x", ["close"], [], []),
        ("y = x; x = close; y", ["close"], [], []),
        ("x = x + 1; x", [], [], []),
        ("<w/> + close + <w/>", ["<w/>", "close"], [], []),
        ("group_rank(x, g) + g", ["x", "g"], [], ["g"]),
        ("vec_sum(v) + vec_avg((w)) + v", ["v"], ["v", "w"], []),
        ("ts_mean(x, d)", ["x", "d"], [], []),
        ("foo(a, b)", ["a", "b"], [], []),
        ("1", [], [], []),
    ],
)
def test_fields(text, matrix, vector, group):
    fields = core.parse(text).fields
    assert type(fields) is dict
    assert list(fields) == ["matrix", "vector", "group"]
    assert fields == {"matrix": matrix, "vector": vector, "group": group}


@pytest.mark.parametrize(
    "text, operators",
    [
        ("close", []),
        ("f(g(x))", ["f", "g"]),
        ("a = rank(x); ts_mean(a, 5) + rank(y)", ["rank", "ts_mean"]),
        ("a = ts_mean(x, 5); b = rank(a); rank(ts_mean(b, 3)) + foo(b)", ["ts_mean", "rank", "foo"]),
        ("c ? h(x) : k(y, j(z))", ["h", "k", "j"]),
        ("-(abs(x))", ["abs"]),
    ],
)
def test_operators(text, operators):
    result = core.parse(text).operators
    assert type(result) is list
    assert result == operators


def test_assignment_property_table():
    properties = [name for name, value in vars(core.Assignment).items() if type(value).__name__ == "getset_descriptor"]
    assert properties == ["variable", "value"]
    properties = [name for name, value in vars(core.Alpha).items() if type(value).__name__ == "getset_descriptor"]
    assert properties == ["assignments", "signal", "fields", "operators"]
