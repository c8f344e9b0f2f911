"""Shared helpers for the tests of zephlar.core."""

from __future__ import annotations

import math

from zephlar import core


def dump(node: core.Expression) -> str:
    """A compact one-line rendering of a tree, so that one comparison checks a whole shape.

    Variables and placeholders print as written, groups as "(...)", operators by member name,
    calls as "name[args; key=value]", constants as "ClassName:value".
    """
    if isinstance(node, core.VariableExpr | core.PlaceholderExpr):
        return node.name
    if isinstance(node, core.GroupExpr):
        return f"({dump(node.expr)})"
    if isinstance(node, core.UnaryExpr):
        return f"{_member(node.op)}[{dump(node.expr)}]"
    if isinstance(node, core.BinaryExpr):
        return f"{_member(node.op)}[{dump(node.left)}, {dump(node.right)}]"
    if isinstance(node, core.TernaryExpr):
        return f"Ternary[{dump(node.cond)}, {dump(node.then_branch)}, {dump(node.else_branch)}]"
    if isinstance(node, core.OperationExpr):
        args = ", ".join(dump(arg) for arg in node.pos_args)
        keywords = "".join(f"; {key}={dump(value)}" for key, value in node.kw_args.items())
        return f"{node.op}[{args}{keywords}]"
    if isinstance(node, core.Constant):
        return f"{type(node).__name__}:{constant_value(node)!r}"
    raise AssertionError(f"not a node object: {node!r}")


def constant_value(constant: core.Constant) -> object:
    """The value a constant object shows; NaN as the string "nan" so that it compares equal."""
    if isinstance(constant, core.EnumIntegerConstant):
        return (constant.value_from, constant.value_to)
    value = getattr(constant, "value")
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    if isinstance(value, core.Mask | core.Driver):
        return repr(value)
    return value


def _member(member: core.BinaryOp | core.UnaryOp) -> str:
    return repr(member).split(".")[1]
