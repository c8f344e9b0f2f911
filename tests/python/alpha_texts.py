"""Texts for the grammar-export and completion tests: the corpora, random alphas of every
construct, their mutations, a sampler of Lark grammars, and how parse judged a text."""

from __future__ import annotations

import random
import string
import re
import re._parser as sre  # type: ignore[import-not-found]
from collections.abc import Iterator
from pathlib import Path

from zephlar import core

ROOT = Path(__file__).resolve().parents[2]

# Characters of the Unicode White_Space property: parse drops them from the end of a text before
# matching, so the grammar stage sees the text without them.
WHITE_SPACE = (
    "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008"
    "\u2009\u200a\u2028\u2029\u202f\u205f\u3000"
)

# Messages of the stages before and in the grammar: the bracket pre-scan, the grammar itself, the
# nesting limit and the size limit. Every other rejection comes from a check after the grammar.
GRAMMAR_STAGE = re.compile(
    r"^(expected |unexpected |缺少右括号|多余的右括号|expression nested too deeply|alpha text too long)"
)


def message_of(error: ValueError) -> str:
    message = getattr(error, "message", None)
    if isinstance(message, str):
        return message
    # The display text's last line is "  = message", its gutter as wide as the line numbers.
    return str(error).rsplit("\n", 1)[-1].lstrip(" ").removeprefix("= ")


def verdict(text: str) -> str:
    """'accepted', 'grammar' (rejected up to the grammar stage) or 'check' (rejected after it)."""
    try:
        core.parse(text)
    except ValueError as error:
        return "grammar" if GRAMMAR_STAGE.match(message_of(error)) else "check"
    return "accepted"


def corpus_texts() -> list[str]:
    texts = []
    for path in sorted((ROOT / "bench" / "corpus").glob("*.txt")) + [ROOT / "examples" / "alphas.txt"]:
        for line in path.read_text(encoding="utf-8").splitlines():
            if line.strip() and not line.startswith("#"):
                texts.append(line)
    texts.append((ROOT / "examples" / "momentum.alpha").read_text(encoding="utf-8"))
    return texts


# ---- random alphas --------------------------------------------------------------------------------

NAMES = ["close", "x", "returns", "sector", "ts_mean", "rank", "true", "False", "a1", "vwap_2", "group_rank"]
OPERATORS = ["+", "-", "*", "/", "<", ">", "<=", ">=", "==", "!=", "&&", "||"]
CONSTANTS = ["1", "20", "0.5", "1e5", "1.", "-3", "+2", "2e-3", "1E+2", "true", "FALSE", '"mean"', "'a b'", '"x\\"y"', "nan"]
GAPS = ["", "", "", " ", " ", "  ", "\n", "\t", " /* c */ ", "// line\n", "# note\n", "\r\n"]


class AlphaWriter:
    """Random alphas over every construct of the language, nesting bounded by `depth`."""

    def __init__(self, rng: random.Random, depth: int = 4) -> None:
        self.rng = rng
        self.depth = depth

    def gap(self) -> str:
        return self.rng.choice(GAPS)

    def operand(self, depth: int) -> str:
        r = self.rng.random()
        if depth <= 0 or r < 0.35:
            return self.rng.choice(NAMES + CONSTANTS[:12] + ["<slot/>"])
        if r < 0.7:
            return self.call(depth - 1)
        if r < 0.8:
            return "(" + self.gap() + self.expression(depth - 1) + self.gap() + ")"
        return self.rng.choice(["-", "!", "+", "- "]) + self.operand(depth - 1)

    def expression(self, depth: int) -> str:
        parts = [self.operand(depth)]
        for _ in range(self.rng.choice([0, 0, 1, 1, 2])):
            parts.append(self.gap() + self.rng.choice(OPERATORS) + self.gap() + self.operand(depth))
        text = "".join(parts)
        if depth > 0 and self.rng.random() < 0.1:
            text += " ? " + self.expression(depth - 1) + " : " + self.expression(depth - 1)
        return text

    def call(self, depth: int) -> str:
        name = self.rng.choice(["ts_mean", "rank", "group_neutralize", "add", "f", "winsorize", "ts_delay"])
        args = [self.expression(depth) for _ in range(self.rng.choice([1, 1, 2, 2, 3]))]
        for _ in range(self.rng.choice([0, 0, 0, 1, 2])):
            args.append(self.rng.choice(["k", "std", "filter", "lag"]) + self.gap() + "=" + self.gap() + self.rng.choice(CONSTANTS))
        return name + "(" + ("," + self.gap()).join(args) + ")"

    def alpha(self) -> str:
        out = self.gap()
        for _ in range(self.rng.choice([0, 0, 1, 2])):
            out += self.rng.choice(["x", "y2", "v"]) + self.gap() + "=" + self.gap() + self.expression(self.depth) + ";" + self.gap()
        out += self.expression(self.depth)
        if self.rng.random() < 0.2:
            out += ";"
        return out + self.gap()


PIECES = ["(", ")", ",", "=", "==", ";", "?", ":", "<", "/>", "/", "*", "-", "!", "x", "1", "'", '"', "/*", "*/", "//", " ", "e", ".", "k=", "<a/>", "&", "|", "\\"]


def mutate(rng: random.Random, text: str) -> str:
    """A small random edit: a deletion, an insertion of a piece of syntax, or a cut."""
    if not text:
        return rng.choice(PIECES)
    at = rng.randrange(len(text) + 1)
    r = rng.random()
    if r < 0.35:
        return text[:at] + text[at + 1 :]
    if r < 0.8:
        return text[:at] + rng.choice(PIECES) + text[at:]
    return text[:at]


def generated_texts(count: int, seed: int) -> Iterator[str]:
    rng = random.Random(seed)
    writer = AlphaWriter(rng)
    for i in range(count):
        text = writer.alpha()
        for _ in range(i % 3):
            text = mutate(rng, text)
        yield text


# ---- sampling a Lark grammar ----------------------------------------------------------------------


class LarkSampler:
    """Random texts of a Lark grammar: random expansions, the shortest ones below a depth, and
    terminals drawn from their regular expressions."""

    def __init__(self, parser: object, rng: random.Random, depth: int = 7) -> None:
        self.rng = rng
        self.depth = depth
        self.rules: dict[str, list[list[object]]] = {}
        for rule in parser.rules:  # type: ignore[attr-defined]
            self.rules.setdefault(rule.origin.name, []).append(list(rule.expansion))
        self.terminals = {t.name: t.pattern for t in parser.terminals}  # type: ignore[attr-defined]
        self.height = self._heights()

    def _heights(self) -> dict[str, int]:
        height: dict[str, int] = {}
        changed = True
        while changed:
            changed = False
            for name, expansions in self.rules.items():
                for expansion in expansions:
                    parts = [height.get(s.name, None) if not s.is_term else 0 for s in expansion]  # type: ignore[attr-defined]
                    if None in parts:
                        continue
                    h = 1 + max(parts, default=0)  # type: ignore[type-var]
                    if h < height.get(name, 1 << 30):
                        height[name] = h
                        changed = True
        return height

    def text(self, start: str = "start") -> str:
        out: list[str] = []
        self._expand(start, 0, out)
        return " ".join(out)

    def _expand(self, name: str, depth: int, out: list[str]) -> None:
        expansions = self.rules[name]
        if depth >= self.depth:
            def size(e: list[object]) -> int:
                return max((0 if s.is_term else self.height[s.name] for s in e), default=0)  # type: ignore[attr-defined]
            least = min(size(e) for e in expansions)
            expansions = [e for e in expansions if size(e) == least]
        for symbol in self.rng.choice(expansions):
            if symbol.is_term:  # type: ignore[attr-defined]
                out.append(self._terminal(symbol.name))  # type: ignore[attr-defined]
            else:
                self._expand(symbol.name, depth + 1, out)  # type: ignore[attr-defined]

    def _terminal(self, name: str) -> str:
        pattern = self.terminals[name]
        if pattern.type == "str":
            return pattern.value
        return "".join(self._regex(sre.parse(pattern.to_regexp())))

    def _regex(self, parsed: object) -> list[str]:
        out: list[str] = []
        for op, arg in parsed:  # type: ignore[attr-defined]
            name = str(op)
            if name == "LITERAL":
                out.append(chr(arg))
            elif name == "NOT_LITERAL":
                out.append(self._char(lambda c: ord(c) != arg))
            elif name == "ANY":
                out.append(self._char(lambda c: True))
            elif name == "IN":
                out.append(self._char(lambda c: _in_class(c, arg)))
            elif name == "BRANCH":
                out.extend(self._regex(self.rng.choice(arg[1])))
            elif name == "SUBPATTERN":
                out.extend(self._regex(arg[-1]))
            elif name in ("MAX_REPEAT", "MIN_REPEAT", "POSSESSIVE_REPEAT"):
                low, high, item = arg
                count = low
                while count < min(high, low + 6) and self.rng.random() < 0.5:
                    count += 1
                for _ in range(count):
                    out.extend(self._regex(item))
            elif name == "AT":
                continue
            else:
                raise AssertionError(f"regular expression element {name} not sampled")
        return out

    def _char(self, allowed: object) -> str:
        choices = [c for c in string.ascii_letters + string.digits + "_ .,;:'\"()/*+-=<>!?\\" if allowed(c)]  # type: ignore[operator]
        return self.rng.choice(choices)


def _in_class(c: str, items: list[tuple[object, object]]) -> bool:
    negate = False
    hit = False
    for op, arg in items:
        name = str(op)
        if name == "NEGATE":
            negate = True
        elif name == "LITERAL":
            hit = hit or ord(c) == arg
        elif name == "RANGE":
            hit = hit or arg[0] <= ord(c) <= arg[1]  # type: ignore[index, operator]
        elif name == "CATEGORY":
            hit = hit or {"CATEGORY_SPACE": c.isspace(), "CATEGORY_NOT_SPACE": not c.isspace(),
                          "CATEGORY_DIGIT": c.isdigit(), "CATEGORY_WORD": c.isalnum() or c == "_"}.get(str(arg), False)
    return hit != negate
