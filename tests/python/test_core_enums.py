"""The enumeration classes BinaryOp, UnaryOp, Driver and Mask."""

from __future__ import annotations

import importlib
import itertools
import sys

import pytest

from zephlar import core

MEMBERS = {
    "BinaryOp": ["NotEqual", "Equal", "GreaterEqual", "LessEqual", "Greater", "Less", "Add", "Subtract", "Multiply",
                 "Divide", "Or", "And"],
    "UnaryOp": ["Positive", "Negative", "Not"],
    "Driver": ["Gaussian", "Uniform", "Cauchy"],
    "Mask": ["NearestBound", "Mean"],
}
ALL_MEMBERS = [(cls, code, name) for cls, names in MEMBERS.items() for code, name in enumerate(names)]


def member(cls: str, name: str):
    return getattr(getattr(core, cls), name)


@pytest.mark.parametrize("cls, code, name", ALL_MEMBERS)
def test_member_code_repr_and_str(cls, code, name):
    m = member(cls, name)
    assert type(m) is getattr(core, cls)
    assert int(m) == code
    assert type(int(m)) is int
    assert repr(m) == f"{cls}.{name}"
    assert str(m) == f"{cls}.{name}"


@pytest.mark.parametrize("cls", MEMBERS)
def test_class_attributes_are_exactly_the_members(cls):
    klass = getattr(core, cls)
    found = [name for name, value in vars(klass).items() if type(value) is klass]
    assert found == MEMBERS[cls]


@pytest.mark.parametrize("cls", MEMBERS)
def test_equality_within_a_class_follows_the_code(cls):
    members = [member(cls, name) for name in MEMBERS[cls]]
    for a, b in itertools.product(members, repeat=2):
        assert (a == b) is (int(a) == int(b))
        assert (a != b) is (int(a) != int(b))


def test_members_of_different_classes_or_ints_are_never_equal():
    assert core.UnaryOp.Positive != core.BinaryOp.NotEqual
    assert not (core.UnaryOp.Positive == core.BinaryOp.NotEqual)
    assert int(core.UnaryOp.Positive) == int(core.BinaryOp.NotEqual) == 0
    assert core.BinaryOp.Add != 6
    assert not (core.BinaryOp.Add == 6)
    assert core.Driver.Gaussian != core.Mask.NearestBound


@pytest.mark.parametrize(
    "op, other",
    [("__lt__", core.BinaryOp.Subtract), ("__le__", core.BinaryOp.Add), ("__gt__", core.BinaryOp.Subtract),
     ("__ge__", core.BinaryOp.Add), ("__eq__", 6), ("__ne__", 6), ("__eq__", core.UnaryOp.Negative),
     ("__ne__", core.Driver.Gaussian)],
)
def test_comparison_slot_declines_ordering_and_other_types(op, other):
    assert getattr(core.BinaryOp.Add, op)(other) is NotImplemented


@pytest.mark.parametrize("a, b", [(core.BinaryOp.Add, core.BinaryOp.Subtract), (core.Mask.Mean, core.Mask.Mean)])
def test_ordering_raises(a, b):
    with pytest.raises(TypeError):
        a < b  # noqa: B015
    with pytest.raises(TypeError):
        a >= b  # noqa: B015


@pytest.mark.parametrize("cls, code, name", ALL_MEMBERS)
def test_members_are_unhashable(cls, code, name):
    m = member(cls, name)
    assert getattr(core, cls).__hash__ is None
    with pytest.raises(TypeError):
        hash(m)
    with pytest.raises(TypeError):
        {m}  # noqa: B018
    with pytest.raises(TypeError):
        {m: 1}  # noqa: B018


@pytest.mark.parametrize("cls", MEMBERS)
def test_no_enum_module_behaviour(cls):
    klass = getattr(core, cls)
    some = member(cls, MEMBERS[cls][0])
    for attribute in ["__members__", "name", "value", "__index__", "__iter__", "__bool__", "__str__"]:
        assert attribute not in vars(klass)
    assert not hasattr(some, "name")
    with pytest.raises(TypeError):
        iter(klass)
    with pytest.raises(TypeError):
        [1, 2][some]
    with pytest.raises(AttributeError):
        some.extra = 1


def test_members_are_single_objects_across_reads_and_imports():
    first = core.BinaryOp.Or
    assert core.BinaryOp.Or is first
    original = sys.modules.pop("zephlar.core")
    try:
        again = importlib.import_module("zephlar.core")
    finally:
        sys.modules["zephlar.core"] = original
    assert again is not core
    assert again.BinaryOp.Or is first
    assert again.Mask.Mean is core.Mask.Mean


@pytest.mark.parametrize(
    "text, op",
    [
        ("a != b", "NotEqual"), ("a == b", "Equal"), ("a >= b", "GreaterEqual"), ("a <= b", "LessEqual"),
        ("a > b", "Greater"), ("a < b", "Less"), ("a + b", "Add"), ("a - b", "Subtract"), ("a * b", "Multiply"),
        ("a / b", "Divide"), ("a || b", "Or"), ("a && b", "And"),
    ],
)
def test_binary_node_op_is_the_member_object(text, op):
    node = core.parse(text).signal
    assert node.op is getattr(core.BinaryOp, op)
    assert node.op is node.op


@pytest.mark.parametrize("text, op", [("+a", "Positive"), ("-a", "Negative"), ("!a", "Not")])
def test_unary_node_op_is_the_member_object(text, op):
    assert core.parse(text).signal.op is getattr(core.UnaryOp, op)
