"""zephlar.operators(): the operator catalogue as read-only records."""

from __future__ import annotations

import inspect
import sys

import pytest

import zephlar
from zephlar import _stages, core

OPERATORS = {op.name: op for op in zephlar.operators()}


def test_every_operator_in_registration_order():
    names = [op.name for op in zephlar.operators()]
    assert len(names) == 108 == len(set(names))
    assert names[:3] == ["abs", "add", "arc_tan"]
    assert names[-1] == "group_zscore"


# name, positional (name, kind), arity, keywords (name, kind, default, required), result
ROWS = [
    ("ts_mean", [("x", "matrix"), ("d", "positive integer")], 2, [], "matrix"),
    ("group_neutralize", [("x", "matrix"), ("group", "group")], 2, [], "matrix"),
    ("vec_sum", [("x", "vector")], 1, [], "matrix"),
    ("add", [("x1", "matrix"), ("x2", "matrix")], None, [("filter", "boolean", "false", False)], "matrix"),
    ("clamp", [("x", "matrix")], 1,
     [("lower", "number", None, True), ("upper", "number", None, True), ("inverse", "boolean", "false", False),
      ("mask", "mask", "nan", False)], "matrix"),
    ("rank", [("x", "matrix")], 1, [("rate", "0 or 2", "2", False)], "matrix"),
    ("bucket", [("x", "matrix")], 1,
     [("range", "range", "nan", False), ("buckets", "list of numbers", "nan", False),
      ("skipBoth", "boolean", "false", False), ("NaNGroup", "boolean", "false", False)], "group"),
    ("ts_quantile", [("x", "matrix"), ("d", "positive integer")], 2,
     [("driver", "gaussian, uniform or cauchy", "gaussian", False)], "matrix"),
]


@pytest.mark.parametrize(("name", "positional", "arity", "keywords", "result"), ROWS, ids=[r[0] for r in ROWS])
def test_record(name, positional, arity, keywords, result):
    op = OPERATORS[name]
    assert [(p.name, p.kind) for p in op.positional] == positional
    assert all(p.required and p.default is None for p in op.positional)
    assert op.arity == arity
    assert [(k.name, k.kind, k.default, k.required) for k in op.keywords] == keywords
    assert op.result == result


def test_signature_is_built_from_the_record():
    for op in zephlar.operators():
        positional = [f"{p.name}: {p.kind}" for p in op.positional] + (["..."] if op.arity is None else [])
        keywords = [f"{k.name}: {k.kind}" + ("" if k.default is None else f" = {k.default}") for k in op.keywords]
        assert op.signature == f"{op.name}({', '.join(positional + keywords)}) -> {op.result}"
        assert op.arity is None or op.arity == len(op.positional)
        assert op.description


def test_examples():
    assert OPERATORS["ts_mean"].signature == "ts_mean(x: matrix, d: positive integer) -> matrix"
    assert OPERATORS["ts_mean"].description == "Mean of x over the past d days"
    assert repr(OPERATORS["ts_mean"]) == "<Operator ts_mean(x: matrix, d: positive integer) -> matrix>"
    assert repr(OPERATORS["rank"].keywords[0]) == "Parameter(name='rate', kind='0 or 2', default='2', required=False)"


@pytest.mark.parametrize("attribute", ["name", "positional", "arity", "keywords", "result", "description", "signature"])
def test_records_are_read_only(attribute):
    op = OPERATORS["ts_mean"]
    with pytest.raises(AttributeError):
        setattr(op, attribute, "x")
    with pytest.raises(AttributeError):
        op.positional[0].name = "y"  # type: ignore[misc]
    assert isinstance(op.positional, tuple) and isinstance(op.keywords, tuple)


@pytest.mark.parametrize("cls", [zephlar.Operator, zephlar.Parameter])
def test_classes_are_immutable_and_not_instantiable(cls):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.name = property(lambda self: "x")


def test_lives_in_the_stages_module_beside_core():
    assert not {"operators", "Operator", "Parameter"} & set(vars(core))
    assert zephlar.operators is _stages.operators
    assert zephlar.Operator is _stages.Operator is type(OPERATORS["abs"])
    assert _stages.__file__ == core.__file__  # one shared library, one set of classes
    assert inspect.signature(zephlar.operators) == inspect.Signature()


def test_records_do_not_leak():
    if not hasattr(sys, "gettotalrefcount"):
        pytest.skip("needs a debug build of Python")
    zephlar.operators()
    before = sys.gettotalrefcount()
    for _ in range(20):
        zephlar.operators()
    assert sys.gettotalrefcount() - before < 20


TYPED_USE = """
    import zephlar

    records: tuple[zephlar.Operator, ...] = zephlar.operators()
    op = records[0]
    text: str = op.signature
    arity: int | None = op.arity
    defaults: list[str | None] = [k.default for k in op.keywords]
    count: int = op.arity
"""


def test_records_are_typed(tmp_path):
    from test_core_stubs import run_mypy

    result = run_mypy(tmp_path, TYPED_USE)
    lines = {int(line.split(":")[1]) for line in result.stdout.splitlines() if ": error:" in line}
    assert lines == {9}, result.stdout + result.stderr  # only the int that may be None
