"""Properties of parse over generated texts.

Any str gives an Alpha, a ValueError or (for lone surrogates) a UnicodeEncodeError, never a
crash, and an accepted alpha can be read back whole. Alphas generated from the grammar, with every
call fitting its operator's signature, are all accepted and read back as the trees, fields and
operators they were generated from.
"""

from __future__ import annotations

import functools
import re
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from itertools import cycle
from typing import TypeVar

from hypothesis import HealthCheck, given, note, settings
from hypothesis import strategies as st

from zephlar import core

SETTINGS = settings(max_examples=250, deadline=None, suppress_health_check=[HealthCheck.too_slow])

# ---- Trees as nested tuples --------------------------------------------------------------------------
#
# ("var", name), ("ph", name), ("const", class name), ("group", inner), ("unary", op, operand),
# ("binary", op, left, right), ("ternary", cond, then, else), ("call", name, (args...), (sorted keywords))


def shape(node: core.Expression) -> tuple:
    """The tree below a node object, reading every attribute of every node."""
    if isinstance(node, core.VariableExpr):
        return ("var", node.name)
    if isinstance(node, core.PlaceholderExpr):
        return ("ph", node.name)
    if isinstance(node, core.GroupExpr):
        return ("group", shape(node.expr))
    if isinstance(node, core.UnaryExpr):
        return ("unary", int(node.op), shape(node.expr))
    if isinstance(node, core.BinaryExpr):
        return ("binary", int(node.op), shape(node.left), shape(node.right))
    if isinstance(node, core.TernaryExpr):
        return ("ternary", shape(node.cond), shape(node.then_branch), shape(node.else_branch))
    if isinstance(node, core.OperationExpr):
        kw_args = node.kw_args
        assert all(isinstance(key, str) and isinstance(value, core.Constant) for key, value in kw_args.items())
        return ("call", node.op, tuple(shape(arg) for arg in node.pos_args), tuple(sorted(kw_args)))
    assert isinstance(node, core.Constant), repr(node)
    return ("const", type(node).__name__)


def children(tree: tuple) -> list[tuple]:
    tag = tree[0]
    if tag == "group":
        return [tree[1]]
    if tag == "unary":
        return [tree[2]]
    if tag == "binary":
        return [tree[2], tree[3]]
    if tag == "ternary":
        return list(tree[1:])
    if tag == "call":
        return list(tree[2])
    return []


def preorder(tree: tuple) -> list[tuple]:
    nodes, stack = [], [tree]
    while stack:
        node = stack.pop()
        nodes.append(node)
        stack.extend(reversed(children(node)))
    return nodes


def read_back(alpha: core.Alpha) -> None:
    """Reads everything an alpha shows and checks that its fields and operators name exactly the
    free names and the calls of its trees."""
    assignments = alpha.assignments
    trees = [shape(a.value) for a in assignments] + [shape(alpha.signal)]
    assigned = {a.variable for a in assignments}
    nodes = [node for tree in trees for node in preorder(tree)]
    fields = alpha.fields
    assert list(fields) == ["matrix", "vector", "group"]
    for names in fields.values():
        assert len(names) == len(set(names))
    free = {n[1] for n in nodes if n[0] == "ph" or (n[0] == "var" and n[1] not in assigned)}
    assert set(fields["matrix"]) | set(fields["vector"]) | set(fields["group"]) == free
    assert alpha.operators == list(dict.fromkeys(n[1] for n in nodes if n[0] == "call"))


# ---- Any text ---------------------------------------------------------------------------------------------

# Pieces of the language, so that random texts get past the first token now and then.
TOKENS = [
    "(", ")", ",", ";", "=", "==", "!=", ">=", "<=", ">", "<", "+", "-", "*", "/", "!", "&&", "||", "?", ":",
    " ", "\t", "\n", "\r\n", "\r", "\x0c", "\u00a0", "\u2028", "//", "#", "/*", "*/", "\x00", "\ud800", "\udfff",
    "x", "close", "sector", "_x", "x_1", "true", "FALSE", "<p/>", "<", "/>", "0", "1", "-1", "20", "0.5", "1e5",
    "1e-5", "1.", "1e400", "'usa'", '"q"', "'0,1,0.1'", "'1 2 3'", "'gaussian'", "'mean'", "'", '"', "\\",
    "rank(", "ts_mean(", "group_neutralize(", "bucket(", "vec_sum(", "clamp(", "f(", "rate=", "range=", "k=",
]


def spliced(generated: tuple, token: str, at: int) -> str:
    """A generated alpha with a token put in somewhere: mostly near misses."""
    text = generated[0]
    at %= len(text) + 1
    return text[:at] + token + text[at:]


any_text = st.one_of(
    st.text(st.characters(codec=None, exclude_categories=())),  # every code point: NUL, surrogates, ...
    st.lists(st.sampled_from(TOKENS), max_size=40).map("".join),
    st.lists(st.sampled_from(TOKENS) | st.characters(codec=None, exclude_categories=()), max_size=40).map("".join),
    st.builds(spliced, st.deferred(lambda: alphas()), st.sampled_from(TOKENS), st.integers(0, 1 << 16)),
)

HEADER = re.compile(r" *--> \d+:\d+")


@settings(SETTINGS, max_examples=500)
@given(any_text)
def test_any_text_gives_an_alpha_or_a_value_error(text):
    has_surrogate = any(0xD800 <= ord(c) <= 0xDFFF for c in text)
    try:
        alpha = core.parse(text)
    except UnicodeEncodeError as error:
        assert has_surrogate
        assert error.__notes__ == ["while processing 'input'"]
        return
    except ValueError as error:
        assert not has_surrogate
        assert type(error) is ValueError
        (display,) = error.args
        lines = display.split("\n")
        assert HEADER.fullmatch(lines[0]), display
        assert " = " in lines[-1], display
        assert not hasattr(error, "__notes__")
        return
    assert not has_surrogate
    read_back(alpha)


# ---- Alphas generated from the grammar ----------------------------------------------------------------

MATRIX, VECTOR, GROUP, NUMBER = "matrix", "vector", "group", "number"


@dataclass(frozen=True)
class Signature:
    """What the generator knows of an operator of the catalogue: the kind of each positional slot
    (NUMBER: a positive integer, literal or standing behind a variable), keyword values that fit,
    the keywords always given, and keywords of which exactly one is given."""

    slots: tuple[str, ...]
    keywords: dict[str, list[str]] = field(default_factory=dict)
    required: tuple[str, ...] = ()
    one_of: tuple[str, ...] = ()
    nary: bool = False
    result: str = MATRIX


SIGNATURES = {
    "abs": Signature((MATRIX,)),
    "log": Signature((MATRIX,)),
    "rank": Signature((MATRIX,), {"rate": ["0", "2"]}),
    "zscore": Signature((MATRIX,)),
    "winsorize": Signature((MATRIX,), {"std": ["4", "2.5"]}),
    "normalize": Signature((MATRIX,), {"useStd": ["true", "FALSE"], "limit": ["0", "3.5", "-1"]}),
    "quantile": Signature((MATRIX,), {"driver": ["'gaussian'", "'Cauchy'"], "sigma": ["0.5", "2"]}),
    "scale": Signature((MATRIX,), {"scale": ["1", "2"], "longscale": ["2"], "shortscale": ["0.5"]}),
    "clamp": Signature((MATRIX,), {"lower": ["-1", "0"], "upper": ["1", "2.5"], "inverse": ["true"],
                                   "mask": ["'mean'", "'nearest_bound'", "0.5"]}, required=("lower", "upper")),
    "tail": Signature((MATRIX,), {"lower": ["0"], "upper": ["0.5"], "newval": ["0", "-1"]},
                      required=("lower", "upper", "newval")),
    "filter": Signature((MATRIX,), {"h": ["'0.5,0.3'", "1"], "t": ["'0.1'"]}, required=("h", "t")),
    "ts_target_tvr_decay": Signature((MATRIX,), {"lambda_min": ["0"], "lambda_max": ["1"],
                                                 "target_tvr": ["0.2", "1"]}, required=("target_tvr",)),
    "ts_mean": Signature((MATRIX, NUMBER)),
    "ts_delta": Signature((MATRIX, NUMBER)),
    "ts_rank": Signature((MATRIX, NUMBER), {"constant": ["0", "0.5", "-1"]}),
    "ts_decay_linear": Signature((MATRIX, NUMBER), {"dense": ["true", "false"]}),
    "ts_quantile": Signature((MATRIX, NUMBER), {"driver": ["'uniform'"]}),
    "ts_returns": Signature((MATRIX, NUMBER), {"mode": ["1", "2"]}),
    "jump_decay": Signature((MATRIX, NUMBER), {"stddev": ["true"], "sensitivity": ["0.5"], "force": ["0.1"]},
                            required=("sensitivity", "force")),
    "ts_corr": Signature((MATRIX, MATRIX, NUMBER)),
    "ts_regression": Signature((MATRIX, MATRIX, NUMBER), {"lag": ["0", "5"], "rettype": ["0", "9"]}),
    "keep": Signature((MATRIX, MATRIX), {"period": ["5"]}),
    "power": Signature((MATRIX, MATRIX)),
    "trade_when": Signature((MATRIX, MATRIX, MATRIX)),
    "add": Signature((MATRIX,), {"filter": ["true"]}, nary=True),
    "max": Signature((MATRIX,), nary=True),
    "ts_rank_gmean_amean_diff": Signature((MATRIX,), {"lookback": ["20"]}, required=("lookback",), nary=True),
    "group_neutralize": Signature((MATRIX, GROUP)),
    "group_rank": Signature((MATRIX, GROUP)),
    "group_mean": Signature((MATRIX, MATRIX, GROUP)),
    "group_backfill": Signature((MATRIX, GROUP, NUMBER), {"std": ["4.0"]}),
    "vec_avg": Signature((VECTOR,)),
    "vec_sum": Signature((VECTOR,)),
    "bucket": Signature((MATRIX,), {"range": ["'0,1,0.1'", "' 0, 1, 0.25 '"], "buckets": ["'0.2,0.5,0.8'", "'-1,0,1'"],
                                    "skipBoth": ["true"], "NaNGroup": ["false"]}, one_of=("range", "buckets"),
                        result=GROUP),
    "densify": Signature((GROUP,), result=GROUP),
    "group_cartesian_product": Signature((GROUP, GROUP), result=GROUP),
}
OPERATORS_BY_RESULT = {kind: [name for name, s in SIGNATURES.items() if s.result == kind] for kind in (MATRIX, GROUP)}
UNKNOWN_OPERATORS = ["smooth", "my_signal", "Rank"]  # names no operator has: calls of them are not checked
LITERALS = ["1", "-1", "0.5", "1e-5", "true", "FALSE", "'usa'", '"x"', "'0,1,0.1'", "'1 2 3'", "'a(b'",
            "'it\\'s'", "'nan'"]
CONSTANTS = {"2": "PositiveIntegerConstant", "007": "PositiveIntegerConstant", "0": "NonNegativeIntegerConstant",
             "0.5": "RatioConstant", "1e-3": "RatioConstant", "1.5": "PositiveFloatConstant"}

VARIABLES = {MATRIX: ["close", "volume", "x", "y"], VECTOR: ["news", "x"], GROUP: ["sector", "g"], NUMBER: ["d", "x"]}
PLACEHOLDERS = ["<p/>", "<w/>", "<g1/>"]
ASSIGNED = ["x", "g", "z", "tmp"]  # some of them also used as data fields

# Text between tokens: white space, line ends and comments of every form.
separators = st.sampled_from([" ", " ", " ", "  ", "\n", "\t", "\r\n", " /* c */ ", " // c\n", " # c\n"])

# Infix operators: BinaryOp number and binding power. Prefixes (UnaryOp number) bind loosest.
INFIX = {"!=": (0, 40), "==": (1, 40), ">=": (2, 40), "<=": (3, 40), ">": (4, 40), "<": (5, 40),
         "+": (6, 50), "-": (7, 50), "*": (8, 60), "/": (9, 60), "||": (10, 20), "&&": (11, 30)}
PREFIX = {"+": 0, "-": 1, "!": 2}


INFIX_TEXTS = sorted(INFIX)
PREFIX_RUNS = [[p] for p in PREFIX] + [["-", "-"], ["!", "-"], ["+", "!"]]
CONSTANT_TEXTS = sorted(CONSTANTS)
T = TypeVar("T")


@functools.cache
def integers(low: int, high: int) -> st.SearchStrategy[int]:
    return st.integers(low, high)


@dataclass(frozen=True)
class Generated:
    text: str
    tree: tuple


def fold(atoms: list[tuple], ops: list[str], prefixes: list[list[str]]) -> tuple:
    """The tree of a chain `prefix* atom (op prefix* atom)*`: a prefix takes in the whole rest of
    the chain, and infix operators fold left by binding power."""
    for i, run in enumerate(prefixes):
        if run:
            rest = fold(atoms[i:], ops[i:], [[]] + prefixes[i + 1:])
            for prefix in reversed(run):
                rest = ("unary", PREFIX[prefix], rest)
            return fold(atoms[:i] + [rest], ops[:i], [[]] * (i + 1))
    values, pending = [atoms[0]], []

    def reduce() -> None:
        right, left = values.pop(), values.pop()
        values.append(("binary", INFIX[pending.pop()][0], left, right))

    for op, atom in zip(ops, atoms[1:]):
        while pending and INFIX[pending[-1]][1] >= INFIX[op][1]:
            reduce()
        pending.append(op)
        values.append(atom)
    while pending:
        reduce()
    return values[0]


def reads_as_keyword(text: str) -> bool:
    """Whether a text starts with an identifier followed, past white space and comments, by "=";
    as a call's argument it would read as a keyword argument."""
    return re.match(r"[A-Za-z]\w*(?:\s|/\*.*?\*/|//[^\n]*\n|#[^\n]*\n)*=", text, re.DOTALL) is not None


class Writer:
    """What the generator shares while it writes one alpha: the draw function, the separators it
    puts between tokens in turn, and how many more calls, groups and conditionals it may write,
    which keeps examples of realistic size."""

    def __init__(self, draw: Callable, spacing: list[str], budget: int) -> None:
        self.draw = draw
        self.spacing = cycle(spacing)
        self.budget = budget

    def sep(self) -> str:
        return next(self.spacing)

    def number(self, low: int, high: int) -> int:
        return self.draw(integers(low, high))

    def pick(self, items: Sequence[T]) -> T:
        return items[self.number(0, len(items) - 1)]

    def may_nest(self, depth: int) -> bool:
        return depth > 0 and self.budget > 0

    def nested(self) -> None:
        self.budget -= 1


def expression(w: Writer, kind: str, depth: int) -> Generated:
    """An expression whose value fits a parameter of `kind`, nested at most `depth` deep."""
    sep, pick = w.sep, w.pick

    def group(e: Generated) -> Generated:
        w.nested()
        return Generated(f"({sep()}{e.text}{sep()})", ("group", e.tree))

    def name_of(k: str) -> Generated:
        if w.number(0, 4) == 0:
            name = pick(PLACEHOLDERS)
            return Generated(name, ("ph", name))
        name = pick(VARIABLES[k])
        return Generated(name, ("var", name))

    def call(name: str) -> Generated:
        w.nested()
        signature = SIGNATURES.get(name)
        if signature is None:
            slots = [MATRIX] * w.number(1, 2)
            values = {k: LITERALS for k in "abcw"}
            optional, chosen = list(values), []
        else:
            slots = list(signature.slots) * (w.number(2, 3) if signature.nary else 1)
            values = signature.keywords
            optional = [k for k in values if k not in signature.required + signature.one_of]
            chosen = list(signature.required) + ([pick(signature.one_of)] if signature.one_of else [])
        given = w.number(0, (1 << len(optional)) - 1) if optional and w.number(0, 1) else 0
        chosen += [k for i, k in enumerate(optional) if given >> i & 1]
        if len(chosen) > 1:  # keywords in any order: rotated, now and then reversed
            turn = w.number(0, 2 * len(chosen) - 1)
            chosen = chosen[turn % len(chosen):] + chosen[:turn % len(chosen)]
            chosen = chosen[::-1] if turn >= len(chosen) else chosen
        keywords = {k: pick(values[k]) for k in chosen}
        args = [expression(w, slot, depth - 1) for slot in slots]
        args = [group(a) if reads_as_keyword(a.text) else a for a in args]
        parts = [a.text for a in args] + [f"{k}{sep()}={sep()}{v}" for k, v in keywords.items()]
        text = f"{name}{sep() if name == 'rank' else ''}({sep()}" + f"{sep()},{sep()}".join(parts) + f"{sep()})"
        return Generated(text, ("call", name, tuple(a.tree for a in args), tuple(sorted(keywords))))

    if kind == NUMBER:
        if w.number(0, 1):
            value = w.number(1, 500)
            return Generated(str(value), ("const", "PositiveIntegerConstant"))
        return name_of(NUMBER)

    if kind in (VECTOR, GROUP):
        choice = w.number(0, 4 if w.may_nest(depth) else 1)
        if choice <= 1:
            return name_of(kind)
        if choice == 2:
            return call(pick(UNKNOWN_OPERATORS))
        if choice == 3:
            return group(expression(w, kind, depth - 1))
        return call(pick(OPERATORS_BY_RESULT[GROUP])) if kind == GROUP else name_of(kind)

    # A matrix: a chain of one or more operands joined by infix operators, with prefixes here and
    # there, or a conditional.
    def operand() -> Generated:
        choice = w.number(0, 7 if w.may_nest(depth) else 1)
        if choice in (0, 6):
            return name_of(MATRIX)
        if choice in (1, 7):
            value = pick(CONSTANT_TEXTS)
            return Generated(value, ("const", CONSTANTS[value]))
        if choice <= 3:
            return call(pick(OPERATORS_BY_RESULT[MATRIX]))
        if choice == 4:
            return call(pick(UNKNOWN_OPERATORS))
        return group(expression(w, MATRIX, depth - 1))

    def chain() -> Generated:
        count = pick([1, 1, 1, 1, 2, 2, 3, 4])
        operands = [operand() for _ in range(count)]
        ops = [pick(INFIX_TEXTS) for _ in range(count - 1)]
        prefixes = [pick(PREFIX_RUNS) if w.number(0, 5) == 0 else [] for _ in range(count)]
        text = ""
        for i, e in enumerate(operands):
            if i > 0:
                text += f"{sep()}{ops[i - 1]}{sep()}"
            text += "".join(prefixes[i]) + e.text
        return Generated(text, fold([e.tree for e in operands], ops, prefixes))

    if w.may_nest(depth) and w.number(0, 5) == 0:
        w.nested()
        cond = chain()
        then_branch = expression(w, MATRIX, depth - 1)
        else_branch = expression(w, MATRIX, depth - 1)
        return Generated(f"{cond.text}{sep()}?{sep()}{then_branch.text}{sep()}:{sep()}{else_branch.text}",
                         ("ternary", cond.tree, then_branch.tree, else_branch.tree))
    return chain()


def expected_fields(trees: list[tuple], assigned: set[str]) -> dict[str, list[str]]:
    """The free names of trees filed by the kind expected where each is used: operands of operators
    and conditionals are matrices, a known operator's argument has its slot's kind, and groups
    pass the kind expected of them on to what they hold."""
    fields: dict[str, list[str]] = {MATRIX: [], VECTOR: [], GROUP: []}
    stack = [(tree, MATRIX) for tree in reversed(trees)]
    while stack:
        tree, kind = stack.pop()
        tag = tree[0]
        if tag in ("var", "ph"):
            names = fields[kind if kind in (VECTOR, GROUP) else MATRIX]
            if (tag == "ph" or tree[1] not in assigned) and tree[1] not in names:
                names.append(tree[1])
        elif tag == "group":
            stack.append((tree[1], kind))
        elif tag == "call":
            signature = SIGNATURES.get(tree[1])
            args = tree[2]
            for i in reversed(range(len(args))):
                slot = MATRIX if signature is None else signature.slots[0 if signature.nary else i]
                stack.append((args[i], slot))
        else:
            stack.extend((child, MATRIX) for child in reversed(children(tree)))
    return fields


@st.composite
def alphas(draw) -> tuple[str, list[tuple[str, tuple]], tuple]:
    """An alpha text, its assignments (name and tree) and its signal's tree."""
    w = Writer(draw, draw(st.lists(separators, min_size=1, max_size=8)), budget=draw(integers(0, 24)))
    text = w.pick(["", "", "// header\n", "  ", "/* a */ "])
    assignments = []
    for _ in range(w.number(0, 2)):
        name = w.pick(ASSIGNED)
        value = expression(w, w.pick([MATRIX, MATRIX, GROUP]), 2)
        assignments.append((name, value.tree))
        text += f"{name}{w.sep()}={w.sep()}{value.text}{w.sep()};{w.sep()}"
    signal = expression(w, MATRIX, 4)
    text += signal.text + w.pick(["", ";", " ;", "\n", " // end", ";\n\t\u00a0"])
    return text, assignments, signal.tree


@SETTINGS
@given(alphas())
def test_generated_alphas_are_accepted_and_read_back_as_generated(generated):
    text, assignments, signal = generated
    note(text)
    alpha = core.parse(text)
    assert [(a.variable, shape(a.value)) for a in alpha.assignments] == assignments
    assert shape(alpha.signal) == signal

    trees = [tree for _, tree in assignments] + [signal]
    assert alpha.fields == expected_fields(trees, {name for name, _ in assignments})
    calls = [node[1] for tree in trees for node in preorder(tree) if node[0] == "call"]
    assert alpha.operators == list(dict.fromkeys(calls))
    read_back(alpha)
