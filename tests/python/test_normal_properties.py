"""Properties of the normal form over generated alphas.

Alphas are generated as trees and written out in many equivalent ways: other white space and
comments, other spellings of the same constant, extra parentheses (level 0); subexpressions moved
into assignments under random names (level 1); commutative operands swapped or regrouped and
comparisons turned around (level 2). Each way must give the fingerprint of the plain writing at the
level that covers it, the canonical text must be accepted and be its own normal form, and fields,
operators and the signal's kind must survive. Swapping the operands of `-`, `/` or `ts_corr` must
change the fingerprint.
"""

from __future__ import annotations

import keyword
from dataclasses import dataclass

from hypothesis import HealthCheck, assume, given, note, settings
from hypothesis import strategies as st

import zephlar
from zephlar import core

SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])

FIELDS = ["close", "open", "volume", "vwap", "returns"]
GROUP_FIELDS = ["sector", "industry"]

# ---- Trees -------------------------------------------------------------------------------------
#
# ("var", name), ("num", value), ("neg", x), ("bin", op, left, right), ("tern", cond, then, else),
# ("call", name, (args...), ((keyword, value)...)). A window argument is ("num", days).

COMMUTATIVE_BINARY = {"+", "*", "&&", "||", "==", "!="}
FLIPPED = {"<": ">", ">": "<", "<=": ">=", ">=": "<="}
COMMUTATIVE_CALLS = {"max", "min", "add", "multiply"}

numbers = st.one_of(st.integers(0, 40), st.sampled_from([0.5, 0.25, 1.5, 2.5, 0.1]))
leaves = st.one_of(st.builds(lambda n: ("var", n), st.sampled_from(FIELDS)), st.builds(lambda v: ("num", v), numbers))
windows = st.builds(lambda d: ("num", d), st.integers(2, 30))


def extend(inner: st.SearchStrategy[tuple]) -> st.SearchStrategy[tuple]:
    binary = st.builds(
        lambda op, a, b: ("bin", op, a, b),
        st.sampled_from(["+", "-", "*", "/", "<", ">", "<=", ">=", "==", "!=", "&&", "||"]),
        inner,
        inner,
    )
    calls = st.one_of(
        st.builds(lambda x: ("call", "rank", (x,), ()), inner),
        st.builds(lambda x, d: ("call", "ts_mean", (x, d), ()), inner, windows),
        st.builds(lambda x, y, d: ("call", "ts_corr", (x, y, d), ()), inner, inner, windows),
        st.builds(lambda x, g: ("call", "group_neutralize", (x, ("var", g)), ()), inner, st.sampled_from(GROUP_FIELDS)),
        st.builds(lambda xs, name: ("call", name, tuple(xs), ()), st.lists(inner, min_size=2, max_size=3),
                  st.sampled_from(["max", "min"])),
        st.builds(lambda xs, f: ("call", "add", tuple(xs), (("filter", f),)), st.lists(inner, min_size=2, max_size=3),
                  st.booleans()),
        st.builds(lambda x, d, dense: ("call", "ts_decay_linear", (x, d), (("dense", dense),)), inner, windows,
                  st.booleans()),
    )
    return st.one_of(
        binary,
        calls,
        st.builds(lambda x: ("neg", x), inner),
        st.builds(lambda c, t, e: ("tern", c, t, e), inner, inner, inner),
    )


trees = st.recursive(leaves, extend, max_leaves=12)


def subtrees(tree: tuple) -> list[tuple]:
    """Every subtree, the tree itself first."""
    found = [tree]
    tag = tree[0]
    if tag == "neg":
        found += subtrees(tree[1])
    elif tag == "bin":
        found += subtrees(tree[2]) + subtrees(tree[3])
    elif tag == "tern":
        for part in tree[1:]:
            found += subtrees(part)
    elif tag == "call":
        for arg in tree[2]:
            found += subtrees(arg)
    return found


def replace(tree: tuple, target: tuple, by: tuple) -> tuple:
    """The tree with its first occurrence of `target` (in preorder) replaced."""
    done = False

    def walk(node: tuple) -> tuple:
        nonlocal done
        if done:
            return node
        if node == target:
            done = True
            return by
        tag = node[0]
        if tag == "neg":
            return ("neg", walk(node[1]))
        if tag == "bin":
            return ("bin", node[1], walk(node[2]), walk(node[3]))
        if tag == "tern":
            return ("tern", *(walk(part) for part in node[1:]))
        if tag == "call":
            return ("call", node[1], tuple(walk(arg) for arg in node[2]), node[3])
        return node

    return walk(tree)


# ---- Writing a tree ----------------------------------------------------------------------------


@dataclass
class Style:
    """How a tree is written: each choice is drawn anew where it applies."""

    draw: st.DrawFn | None = None
    spacing: bool = False  # random white space and comments between tokens
    spelling: bool = False  # random spellings of constants
    parens: bool = False  # random redundant parentheses
    commute: bool = False  # random order of commutative operands, flipped comparisons

    def pick(self, enabled: bool, options: list[str]) -> str:
        if not enabled or self.draw is None:
            return options[0]
        return self.draw(st.sampled_from(options))

    def gap(self) -> str:
        return self.pick(self.spacing, [" ", "", "  ", "\n", " /* note */ ", "\t", " // line\n"])

    def flip(self) -> bool:
        return self.commute and self.draw is not None and self.draw(st.booleans())


def spellings(value: float | int) -> list[str]:
    if isinstance(value, int):
        return [str(value), f"{value}.0", f"{value}e0", f"{value}.", f"{value * 10}e-1"]
    return [repr(value), f"{value}0", f"{value * 10:g}e-1"]


def write(tree: tuple, style: Style) -> str:
    tag = tree[0]
    gap = style.gap
    if tag == "var":
        text = tree[1]
    elif tag == "num":
        text = style.pick(style.spelling, spellings(tree[1]))
    elif tag == "neg":
        text = f"-{gap()}({gap()}{write(tree[1], style)}{gap()})"
    elif tag == "bin":
        op, left, right = tree[1], tree[2], tree[3]
        if style.flip() and op in COMMUTATIVE_BINARY | set(FLIPPED):
            op, left, right = FLIPPED.get(op, op), right, left
        text = f"({gap()}{write(left, style)}{gap()}){gap()}{op}{gap()}({gap()}{write(right, style)}{gap()})"
    elif tag == "tern":
        cond, then, other = (write(part, style) for part in tree[1:])
        text = f"({cond}){gap()}?{gap()}{then}{gap()}:{gap()}{other}"
    else:
        name, args, keywords = tree[1], list(tree[2]), list(tree[3])
        if name in COMMUTATIVE_CALLS and style.draw is not None and style.commute:
            args = style.draw(st.permutations(args))
        if style.draw is not None and style.spacing:
            keywords = style.draw(st.permutations(keywords))
        written = [f"({write(arg, style)})" if arg[0] in ("bin", "tern") else write(arg, style) for arg in args]
        written += [f"{key}{gap()}={gap()}{style.pick(style.spelling, ['true', 'TRUE', 'True']) if value else 'false'}"
                    for key, value in keywords]
        text = f"{name}{gap()}({gap()}{(gap() + ',' + gap()).join(written)}{gap()})"
    if style.parens and style.draw is not None and style.draw(st.booleans()):
        text = f"({gap()}{text}{gap()})"
    return text


def alpha_text(assignments: list[tuple[str, str]], signal: str) -> str:
    return "".join(f"{name} = {value}; " for name, value in assignments) + signal


# ---- Reading an alpha back ---------------------------------------------------------------------

RESULT_KINDS = {op.name: op.result for op in zephlar.operators()}


def signal_kind(alpha: core.Alpha) -> str | None:
    """The kind of the signal's value, read through groups and variables bound before it."""
    bound = {}
    for assignment in alpha.assignments:
        bound[assignment.variable] = assignment.value
    node = alpha.signal
    while True:
        if isinstance(node, core.GroupExpr):
            node = node.expr
        elif isinstance(node, core.VariableExpr) and node.name in bound:
            node = bound.pop(node.name)
        else:
            break
    if isinstance(node, core.TernaryExpr | core.BinaryExpr | core.UnaryExpr):
        return "matrix"
    if isinstance(node, core.OperationExpr):
        return RESULT_KINDS.get(node.op)
    if isinstance(node, core.Constant):
        return type(node).__name__
    return None


def field_names(alpha: core.Alpha) -> set[str]:
    return {name for names in alpha.fields.values() for name in names}


# ---- Properties --------------------------------------------------------------------------------


@SETTINGS
@given(trees, st.integers(0, 3))
def test_canonical_text_is_accepted_and_its_own_normal_form(tree, level):
    text = write(tree, Style())
    original = core.parse(text)
    form = zephlar.normalize(original, level)
    note(f"{text!r} -> {form.text!r}")
    canonical = core.parse(form.text)
    again = zephlar.normalize(canonical, level)
    assert again.text == form.text
    assert again.fingerprint == form.fingerprint
    assert set(canonical.operators) == set(original.operators)
    assert field_names(canonical) == field_names(original)
    if level <= 2:
        assert signal_kind(canonical) == signal_kind(original)


@SETTINGS
@given(st.data(), trees)
def test_white_space_comments_parentheses_and_spellings_leave_level_0(data, tree):
    plain = write(tree, Style())
    other = write(tree, Style(data.draw, spacing=True, spelling=True, parens=True))
    note(f"{plain!r} vs {other!r}")
    assert zephlar.normalize(other, 0).text == zephlar.normalize(plain, 0).text
    for level in range(4):
        assert zephlar.normalize(other, level).fingerprint == zephlar.normalize(plain, level).fingerprint


names = st.from_regex(r"[a-z][a-z0-9_]{0,6}", fullmatch=True).filter(
    lambda n: n not in FIELDS and n not in GROUP_FIELDS and not keyword.iskeyword(n)
)


@SETTINGS
@given(st.data(), trees, st.integers(1, 3))
def test_outlining_into_assignments_and_renaming_leave_level_1(data, tree, count):
    plain = write(tree, Style())
    signal, assignments = tree, []
    used = set()
    for _ in range(count):
        target = data.draw(st.sampled_from(subtrees(signal)))
        name = data.draw(names.filter(lambda n: n not in used))
        used.add(name)
        assignments.append((name, write(target, Style())))
        signal = replace(signal, target, ("var", name))
    outlined = alpha_text(assignments, write(signal, Style()))
    note(f"{plain!r} vs {outlined!r}")
    for level in (1, 2, 3):
        form = zephlar.normalize(outlined, level)
        expected = zephlar.normalize(plain, level)
        assert form.fingerprint == expected.fingerprint
        assert form.text == expected.text


@SETTINGS
@given(st.data(), trees)
def test_commutative_reorderings_leave_level_2(data, tree):
    plain = write(tree, Style())
    other = write(tree, Style(data.draw, commute=True, spacing=True))
    note(f"{plain!r} vs {other!r}")
    for level in (2, 3):
        assert zephlar.normalize(other, level).fingerprint == zephlar.normalize(plain, level).fingerprint


non_commutative = st.one_of(
    st.builds(lambda op, a, b: ("bin", op, a, b), st.sampled_from(["-", "/"]), trees, trees),
    st.builds(lambda a, b, d: ("call", "ts_corr", (a, b, d), ()), trees, trees, windows),
)


@SETTINGS
@given(st.data(), non_commutative, trees)
def test_swapping_non_commutative_operands_changes_the_fingerprint(data, target, context):
    # The pair sits where a data field stood in a larger alpha.
    places = [t for t in subtrees(context) if t[0] == "var" and t[1] in FIELDS] or [context]
    tree = replace(context, data.draw(st.sampled_from(places)), target)
    if target[0] == "bin":
        first, second = target[2], target[3]
        swapped = ("bin", target[1], second, first)
    else:
        first, second = target[2][0], target[2][1]
        swapped = ("call", target[1], (second, first, target[2][2]), target[3])
    first_form = zephlar.normalize(write(first, Style()), 2)
    second_form = zephlar.normalize(write(second, Style()), 2)
    assume(first_form.fingerprint != second_form.fingerprint)
    plain = write(tree, Style())
    other = write(replace(tree, target, swapped), Style())
    note(f"{plain!r} vs {other!r}")
    assert zephlar.normalize(other, 2).fingerprint != zephlar.normalize(plain, 2).fingerprint


class SecondSpelling(Style):
    """Every constant in a spelling the canonical text never uses: 20.0, 0.50, TRUE."""

    def pick(self, enabled: bool, options: list[str]) -> str:
        return options[1] if enabled else options[0]


def has_constant(tree: tuple) -> bool:
    """Whether the written tree holds a number, or a keyword written true."""
    tag = tree[0]
    if tag == "num":
        return True
    if tag == "neg":
        return has_constant(tree[1])
    if tag == "bin":
        return has_constant(tree[2]) or has_constant(tree[3])
    if tag == "tern":
        return any(has_constant(part) for part in tree[1:])
    if tag == "call":
        return any(has_constant(arg) for arg in tree[2]) or any(value for _, value in tree[3])
    return False


@SETTINGS
@given(trees, st.integers(0, 3))
def test_respelled_constants_are_listed_and_a_canonical_text_respells_none(tree, level):
    canonical = zephlar.normalize(write(tree, Style()), 0).text
    assert "respell-constant" not in zephlar.normalize(canonical, level).rewrites
    respelled = write(tree, SecondSpelling(spelling=True))
    note(respelled)
    assert ("respell-constant" in zephlar.normalize(respelled, level).rewrites) == has_constant(tree)
