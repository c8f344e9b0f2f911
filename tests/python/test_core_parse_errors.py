"""parse: binding of its argument, the type of the input, and the ValueError of a rejected text."""

from __future__ import annotations

import pytest

import zephlar
from zephlar import core

NOTE = "while processing 'input'"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "parse() missing 1 required positional argument: 'input'"),
        (("a", "b"), {}, "parse() takes 1 positional arguments but 2 were given"),
        (("a", "b", "c"), {}, "parse() takes 1 positional arguments but 3 were given"),
        ((), {"text": "a"}, "parse() got an unexpected keyword argument 'text'"),
        ((), {"input": "a", "strict": True}, "parse() got an unexpected keyword argument 'strict'"),
        (("a",), {"Input": "b"}, "parse() got an unexpected keyword argument 'Input'"),
        (("a",), {"input": "b"}, "parse() got multiple values for argument 'input'"),
        (("a", "b"), {"input": "c"}, "parse() takes 1 positional arguments but 2 were given"),
    ],
)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        core.parse(*args, **kwargs)
    assert str(info.value) == message
    assert info.value.args == (message,)
    assert not hasattr(info.value, "__notes__")


@pytest.mark.parametrize("call", [lambda: core.parse("a + b"), lambda: core.parse(input="a + b"),
                                  lambda: core.parse(**{"input": "a + b"}), lambda: core.parse(*["a + b"])])
def test_argument_by_position_or_keyword(call):
    assert type(call().signal) is core.BinaryExpr


class Text(str):
    pass


class Outer:
    class Inner:
        pass


@pytest.mark.parametrize(
    "value, message",
    [
        (5, "'int' object is not an instance of 'str'"),
        (2.5, "'float' object is not an instance of 'str'"),
        (b"a + b", "'bytes' object is not an instance of 'str'"),
        (["a"], "'list' object is not an instance of 'str'"),
        (None, "'None' is not an instance of 'str'"),
        (Outer.Inner(), "'Outer.Inner' object is not an instance of 'str'"),
    ],
)
@pytest.mark.parametrize("by_keyword", [False, True])
def test_input_must_be_a_str(value, message, by_keyword):
    with pytest.raises(TypeError) as info:
        core.parse(input=value) if by_keyword else core.parse(value)
    assert str(info.value) == message
    assert info.value.__notes__ == [NOTE]


def test_str_subclass_is_accepted():
    alpha = core.parse(Text("x = 1; x"))
    assert [a.variable for a in alpha.assignments] == ["x"]


@pytest.mark.parametrize("text", ["a\ud800", "\udfff + b", "f('\udc80')"])
def test_lone_surrogates_raise_unicode_encode_error_with_note(text):
    with pytest.raises(UnicodeEncodeError) as info:
        core.parse(text)
    assert info.value.encoding == "utf-8"
    assert info.value.__notes__ == [NOTE]


def display(*lines: str) -> str:
    return "\n".join(lines)


REJECTED = [
    # syntax errors
    ("", display(" --> 1:1", "  |", "1 | ", "  | ^---", "  |", "  = expected alpha")),
    (" \t\n ", display(" --> 1:1", "  |", "1 | ", "  | ^---", "  |", "  = expected alpha")),
    ("a b", display(" --> 1:3", "  |", "1 | a b", "  |   ^---", "  |",
                    "  = expected EOI, ternary_tail, or_op, and_op, cmp_op, add_op, or mul_op")),
    ("x = 1;", display(" --> 1:7", "  |", "1 | x = 1;", "  |       ^---", "  |", "  = expected VARIABLE or pratt_expr")),
    ("f(a == b)", display(" --> 1:3", "  |", "1 | f(a == b)", "  |   ^---", "  |", "  = unexpected VARIABLE")),
    ("x = 1;\ny = ;", display(" --> 2:5", "  |", "2 | y = ;", "  |     ^---", "  |", "  = expected pratt_expr")),
    ("x = 1;" + "\n" * 10 + "z = ;",
     display("  --> 11:5", "   |", "11 | z = ;", "   |     ^---", "   |", "   = expected pratt_expr")),
    # bracket pre-scan
    ("(a", display(" --> 1:3", "  |", "1 | (a", "  |   ^---", "  |", "  = 缺少右括号 `)`（左括号位于第 1 行第 1 列）")),
    ("a)", display(" --> 1:2", "  |", "1 | a)", "  |  ^---", "  |", "  = 多余的右括号 `)`")),
    ("'é' )", display(" --> 1:5", "  |", "1 | 'é' )", "  |     ^---", "  |", "  = 多余的右括号 `)`")),
    # call checks and repeated keywords
    ("ts_mean(x)", display(" --> 1:1", "  |", "1 | ts_mean(x)", "  | ^--------^", "  |",
                           "  = operator `ts_mean` check failed: InvalidPositionalArgumentCount { expected: 2, actual: 1 }")),
    ("x = ts_mean(a); 'abc'",
     display(" --> 1:5", "  |", "1 | x = ts_mean(a); 'abc'", "  |     ^--------^", "  |",
             "  = operator `ts_mean` check failed: InvalidPositionalArgumentCount { expected: 2, actual: 1 }")),
    ("x = ts_mean(a,\n 'b'); x",
     display(" --> 1:5", "  |", "1 | x = ts_mean(a,", "2 |  'b'); x", "  |     ^", "  |",
             "  = operator `ts_mean` check failed: InvalidArgumentType { expected: Constant(PositiveInteger(1)), "
             "actual: Constant(String(\"b\")) }")),
    ("f(x, w=1, w=2)", display(" --> 1:11", "  |", "1 | f(x, w=1, w=2)", "  |           ^-^", "  |",
                               "  = 重复的关键字参数 `w`")),
    # signal check
    ("'abc'", display(" --> 1:1", "  |", "1 | 'abc'", "  | ^---^", "  |",
                      "  = signal must be Matrix-compatible, but got Constant(String(\"abc\"))")),
]


@pytest.mark.parametrize("text, message", REJECTED)
def test_rejected_text_raises_value_error_with_the_display_text(text, message):
    with pytest.raises(ValueError) as info:
        core.parse(text)
    assert type(info.value) is ValueError
    assert info.value.args == (message,)
    assert not hasattr(info.value, "__notes__")


def rejection(text: str) -> ValueError:
    with pytest.raises(ValueError) as info:
        core.parse(text)
    assert type(info.value) is ValueError
    return info.value


# text, (line, column, end_line, end_column), message: a span ends one past its last character; an
# error at a position ends where it starts.
PLACED = [
    # bracket pre-scan
    ("(a", (1, 3, 1, 3), "缺少右括号 `)`（左括号位于第 1 行第 1 列）"),
    ("'é' )", (1, 5, 1, 5), "多余的右括号 `)`"),
    ("x = 1;\n\n  rank(a))", (3, 10, 3, 10), "多余的右括号 `)`"),
    # grammar
    ("a b", (1, 3, 1, 3), "expected EOI, ternary_tail, or_op, and_op, cmp_op, add_op, or mul_op"),
    ("x = 1;\r\ny = ;", (2, 5, 2, 5), "expected pratt_expr"),
    ("é b", (1, 1, 1, 1), "expected alpha"),
    ("f(a == b)", (1, 3, 1, 3), "unexpected VARIABLE"),
    # operator check
    ("ts_mean(x)", (1, 1, 1, 11), "operator `ts_mean` check failed: InvalidPositionalArgumentCount { expected: 2, actual: 1 }"),
    ("'é' + ts_mean(x)", (1, 7, 1, 17),
     "operator `ts_mean` check failed: InvalidPositionalArgumentCount { expected: 2, actual: 1 }"),
    ("x = ts_mean(a,\n 'b'); x", (1, 5, 2, 6),
     "operator `ts_mean` check failed: InvalidArgumentType { expected: Constant(PositiveInteger(1)), "
     "actual: Constant(String(\"b\")) }"),
    ("f(x, w=1, w=2)", (1, 11, 1, 14), "重复的关键字参数 `w`"),
    # signal check
    ("'abc'", (1, 1, 1, 6), "signal must be Matrix-compatible, but got Constant(String(\"abc\"))"),
    ("x = 1;\n'ab'\n", (2, 1, 2, 5), "signal must be Matrix-compatible, but got Constant(String(\"ab\"))"),
]


@pytest.mark.parametrize("text, place, message", PLACED)
def test_rejection_carries_place_and_message_as_attributes(text, place, message):
    error = rejection(text)
    assert (error.line, error.column, error.end_line, error.end_column) == place
    assert error.message == message
    assert sorted(vars(error)) == sorted(["line", "column", "end_line", "end_column", "message"])


@pytest.mark.parametrize("text, shown", REJECTED)
def test_attributes_agree_with_the_display_text(text, shown):
    error = rejection(text)
    header, *_, last = shown.split("\n")
    assert header.lstrip(" ") == f"--> {error.line}:{error.column}"
    assert last.lstrip(" ") == f"= {error.message}"
    assert (error.end_line, error.end_column) >= (error.line, error.column)


def test_rejection_raised_while_handling_another_error_chains_it():
    try:
        try:
            raise KeyError("first")
        except KeyError:
            core.parse("a b")
    except ValueError as error:
        assert isinstance(error.__context__, KeyError)
        assert error.line == 1


# Every function that takes an alpha's text raises, for a text parse rejects, what parse raises.
TAKES_A_TEXT = [
    pytest.param(zephlar.normalize, id="normalize"),
    pytest.param(lambda text: zephlar.similarity(text, []), id="similarity"),
    pytest.param(lambda text: zephlar.similarity("rank(x)", ["x", text]), id="similarity-reference"),
    pytest.param(zephlar.measure, id="measure"),
]


@pytest.mark.parametrize("call", TAKES_A_TEXT)
@pytest.mark.parametrize("text", [text for text, _, _ in PLACED[::2]])
def test_every_function_raises_what_parse_raises(call, text):
    expected = rejection(text)
    with pytest.raises(ValueError) as raised:
        call(text)
    assert type(raised.value) is ValueError
    assert raised.value.args == expected.args
    assert {name: value for name, value in vars(raised.value).items() if name != "__notes__"} == vars(expected)


@pytest.mark.parametrize("text", [text for text, _, _ in PLACED])
def test_lint_places_a_rejected_text_where_parse_does(text):
    error = rejection(text)
    (finding,) = zephlar.lint(text)
    assert (finding.code, finding.message) == ("P001", error.message)
    assert (finding.line, finding.column, finding.end_line, finding.end_column) == (
        error.line, error.column, error.end_line, error.end_column)
