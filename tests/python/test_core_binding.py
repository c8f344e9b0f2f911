"""Every function of the native layer binds its arguments one way, as the interpreter does for a
function written in Python: by position or keyword, with the interpreter's TypeError messages."""

from __future__ import annotations

import pytest

import zephlar
from zephlar import _stages, core


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: zephlar.grammar(), "grammar() missing 1 required positional argument: 'format'"),
        (lambda: zephlar.grammar("gbnf", True, 1), "grammar() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: zephlar.grammar("gbnf", typd=True), "grammar() got an unexpected keyword argument 'typd'"),
        (lambda: zephlar.grammar("gbnf", format="lark"), "grammar() got multiple values for argument 'format'"),
        (lambda: zephlar.similarity(), "similarity() missing 2 required positional arguments: 'alpha' and 'references'"),
        (lambda: core.parse("a", "b"), "parse() takes 1 positional arguments but 2 were given"),
        (lambda: _stages._complete(), "_complete() missing 1 required positional argument: 'prefix'"),
        (lambda: _stages._measure("a", "b"), "_measure() takes 1 positional arguments but 2 were given"),
        (lambda: _stages._check_texts([]), "_check_texts() missing 2 required positional arguments: 'threads' and 'arrow'"),
        (lambda: _stages._pool_prepare(), "_pool_prepare() missing 1 required positional argument: 'pool'"),
        (lambda: _stages._simulate([], None, None), "_simulate() missing 10 required positional arguments: 'years', "
         "'first', 'end', 'delay', 'decay', 'neutralization', 'groups', 'truncation', 'booksize', and 'threads'"),
    ],
)
def test_binding_errors_read_as_the_interpreters(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_arguments_bind_by_keyword_in_any_order():
    assert zephlar.grammar(typed=True, format="lark") == zephlar.grammar("lark", True)
    assert _stages._complete(prefix="rank(") == _stages._complete("rank(")
    assert _stages._measure(input="rank(x)") == zephlar.measure("rank(x)")
