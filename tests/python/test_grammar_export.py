"""The grammar exports, read by real readers: lark loads the Lark export and llguidance (a GBNF
engine, the one llama.cpp can use) the GBNF export; both must accept exactly what parse's grammar
stage accepts, on the corpora and on thousands of generated texts. Texts sampled from the typed
grammar must pass parse as a whole."""

from __future__ import annotations

import random
import re
import subprocess
import sys

import pytest

import zephlar
from zephlar import core

from alpha_texts import (
    WHITE_SPACE,
    LarkSampler,
    corpus_texts,
    generated_texts,
    verdict,
)
from readme import section_snippet

lark = pytest.importorskip("lark")
llguidance = pytest.importorskip("llguidance")

GENERATED = 3000

# A `#` comment holding a bracket or a quote: the bracket pre-scan before the grammar does not know
# `#` comments, so parse may reject what the grammar alone accepts (see the divergence test below).
HASH_COMMENT_WITH_BRACKETS = re.compile(r"#[^\n]*[()'\"]")


@pytest.fixture(scope="module")
def lark_parser() -> object:
    return lark.Lark(zephlar.grammar("lark"), parser="lalr")


class ByteTokenizer:
    """One token per byte, and an end token: a GBNF engine then checks text byte by byte."""

    eos_token_id = 256
    bos_token_id = None
    tokens = [bytes([i]) for i in range(256)] + [b"<end>"]
    special_token_ids = [256]

    def __call__(self, text: bytes | str) -> list[int]:
        return list(text.encode() if isinstance(text, str) else text)


@pytest.fixture(scope="module")
def gbnf_accepts() -> object:
    tokenizer = llguidance.LLTokenizer(llguidance.TokenizerWrapper(ByteTokenizer()), slices=[])
    grammar = llguidance.grammar_from("gbnf", zephlar.grammar("gbnf"))
    problems = llguidance.LLMatcher.validate_grammar(grammar, tokenizer)
    assert problems == "", problems

    def accepts(text: str) -> bool:
        matcher = llguidance.LLMatcher(tokenizer, grammar, log_level=0)
        return matcher.consume_tokens(list(text.encode())) and matcher.is_accepting()

    return accepts


def lark_accepts(parser: object, text: str) -> bool:
    try:
        parser.parse(text)  # type: ignore[attr-defined]
    except lark.exceptions.LarkError:
        return False
    return True


def grammar_accepts(text: str) -> bool:
    """Whether parse's grammar stage accepted the text (a later check may still reject it)."""
    return verdict(text) != "grammar"


def comparable(text: str) -> bool:
    return not HASH_COMMENT_WITH_BRACKETS.search(text)


def differences(texts: list[str], accepts: object) -> list[tuple[str, bool, bool]]:
    out = []
    for text in texts:
        if not comparable(text):
            continue
        # parse drops trailing White_Space before its grammar stage sees the text
        seen = text.rstrip(WHITE_SPACE)
        expected = grammar_accepts(text)
        got = accepts(seen)  # type: ignore[operator]
        if got != expected:
            out.append((text, expected, got))
    return out


@pytest.mark.parametrize("typed", [False, True])
def test_every_format_starts_at_the_start_rule(typed: bool) -> None:
    def body(fmt: str, pattern: str) -> str:
        found = re.findall(pattern, zephlar.grammar(fmt, typed=typed), re.M)
        assert len(found) == 1, (fmt, found)
        return found[0]

    start = body("lark", r"^start: (.*)$")
    assert body("ebnf", r"^start ::= (.*)$") == start
    # GBNF spells the start rule `root`, where every GBNF engine begins; white space may lead.
    assert body("gbnf", r"^root ::= ws (.*)$") == start
    assert not re.search(r"^start\b", zephlar.grammar("gbnf", typed=typed), re.M)


def test_the_formats_have_their_start_rule() -> None:
    assert not hasattr(core, "grammar")
    assert zephlar.grammar("lark", typed=True) != zephlar.grammar("lark")
    with pytest.raises(ValueError, match="'gbnf', 'lark' or 'ebnf'"):
        zephlar.grammar("bnf")
    with pytest.raises(TypeError):
        zephlar.grammar(3)  # type: ignore[arg-type]


def test_the_export_names_every_catalogue_operator_only_when_typed() -> None:
    typed = zephlar.grammar("gbnf", typed=True)
    assert '"ts_mean" ws "(" ws' in typed
    assert '"ts_mean"' not in zephlar.grammar("gbnf")


@pytest.mark.parametrize(
    "text, accepted",
    [
        ("a", True),
        ("ts_mean(close, 20)", True),
        ("x = 1; x;", True),
        ("f(x, k=1)", True),
        ("f(x, k = -1)", True),
        ("true(x)", True),
        ("f(true)", True),
        ("a<<b/>", True),
        ("a /*c*/ + b // d", True),
        ("a # c\n + b", True),
        ("'\\''", True),
        ("1.e5 + 1e+5 - 1e-5", True),
        ("a ? b : c ? d : e", True),
        ("f(a == b)", False),  # a positional argument may not start like a keyword argument
        ("f(true == b)", False),
        ("f(a /* */ = 1)", False),
        ("f(x, k==1)", False),
        ("f(k=1)", False),
        ("f(x, k=1, y)", False),
        ("f(x, k=- 1)", False),
        ("f(x, k=truex)", False),
        ("'\\'", False),
        ("a <b/>", False),
        ("a/*b", False),
        ("1e", False),
        ("x = 1", False),
        ("a b", False),
        ("a ;;", False),
    ],
)
def test_cases_at_the_edges_of_the_grammar(lark_parser: object, gbnf_accepts: object, text: str, accepted: bool) -> None:
    assert grammar_accepts(text) is accepted
    assert lark_accepts(lark_parser, text) is accepted
    assert gbnf_accepts(text) is accepted  # type: ignore[operator]


def test_lark_agrees_with_the_grammar_stage_on_the_corpora(lark_parser: object) -> None:
    texts = corpus_texts()
    assert len(texts) > 100
    assert differences(texts, lambda t: lark_accepts(lark_parser, t)) == []


def test_lark_agrees_with_the_grammar_stage_on_generated_texts(lark_parser: object) -> None:
    texts = list(generated_texts(GENERATED, seed=15))
    outcomes = {grammar_accepts(t) for t in texts}
    assert outcomes == {True, False}
    assert differences(texts, lambda t: lark_accepts(lark_parser, t)) == []


def test_a_scannerless_reader_also_takes_a_slash_before_a_comment() -> None:
    # The export is exact for readers that cut tokens longest-first (Lark's LALR lexer, llguidance).
    # A reader without a lexer (Lark's Earley "dynamic" lexer, a character-level GBNF engine) may
    # also read "/" followed directly by a "//" or "/*" comment as a division; the parser reads a
    # comment there. This is the one such text shape.
    text = "a ///\n b"
    earley = lark.Lark(zephlar.grammar("lark"), parser="earley")
    assert lark_accepts(earley, text)
    assert verdict(text) == "grammar"


def test_the_gbnf_engine_agrees_with_the_grammar_stage(gbnf_accepts: object) -> None:
    texts = corpus_texts() + list(generated_texts(GENERATED, seed=16))
    assert differences(texts, gbnf_accepts) == []


@pytest.mark.parametrize(
    "text",
    [
        "a # (",  # the pre-scan counts the bracket in the comment
        "f(a # it's\n)",  # ... and reads a string from the quote on
    ],
)
def test_the_documented_divergence_hash_comments_and_the_bracket_prescan(lark_parser: object, text: str) -> None:
    assert lark_accepts(lark_parser, text)
    assert verdict(text) == "grammar"


def test_nesting_beyond_the_limit_is_left_to_parse(lark_parser: object) -> None:
    deep = "(" * 300 + "a" + ")" * 300
    assert verdict(deep) == "grammar"
    assert lark.Lark(zephlar.grammar("lark"), parser="lalr").parse(deep) is not None
    assert lark_accepts(lark_parser, "(" * 200 + "a" + ")" * 200)


@pytest.fixture(scope="module")
def typed_lark_parser() -> object:
    return lark.Lark(zephlar.grammar("lark", typed=True), parser="lalr")


@pytest.fixture(scope="module")
def typed_gbnf_accepts() -> object:
    tokenizer = llguidance.LLTokenizer(llguidance.TokenizerWrapper(ByteTokenizer()), slices=[])
    grammar = llguidance.grammar_from("gbnf", zephlar.grammar("gbnf", typed=True))
    assert llguidance.LLMatcher.validate_grammar(grammar, tokenizer) == ""

    def accepts(text: str) -> bool:
        matcher = llguidance.LLMatcher(tokenizer, grammar, log_level=0)
        return matcher.consume_tokens(list(text.encode())) and matcher.is_accepting()

    return accepts


@pytest.mark.parametrize(
    "text, accepted",
    [
        ("ts_mean(close, 20)", True),
        ("rank(close) + 1", True),
        ("rank + 1", True),  # an operator's name not followed by "(" is a variable
        ("ts_mean = close; ts_mean", True),
        ("ts_mean /* c */ (close, 20)", True),
        ("ts_mean // (\n(close, 20)", True),  # the "(" in the comment is no call
        ("ts_mean //(close, 20)\n)", False),
        ("add(a, b, filter=true)", True),
        ("add(a, b, filter // =\n= true)", True),
        ("add(a, b, filter)", True),
        ("add(a, b, filter #=\n)", True),
        ("add(a, b, filter(a, h=1, t=2))", True),
        ("ts_step(8)", True),
        ("ts_step(-8)", False),  # a sign makes the argument an expression, not an integer
        ("ts_mean(close, 0.5)", False),
        ("ts_mean(close)", False),
        ("group_rank(close, sector)", True),
        ("group_rank(close, a + b)", False),  # a sum is a matrix, the second argument a group
        ("winsorize(close, std=4.5)", True),
        ("rank(close, rate=0.5)", False),
        ("f(close)", False),
        ("rank(close) # a note\n", True),
        ("rank(close) // (a note\n", True),
        ("rank(close) # (a note\n", False),  # the bracket pre-scan does not know "#" comments
        ("rank(close) # a note", False),  # a "#" comment ends with its line
    ],
)
def test_the_typed_readers_agree(typed_lark_parser: object, typed_gbnf_accepts: object, text: str, accepted: bool) -> None:
    assert lark_accepts(typed_lark_parser, text) is accepted
    assert typed_gbnf_accepts(text) is accepted  # type: ignore[operator]
    if accepted:
        assert verdict(text) == "accepted"


@pytest.fixture(scope="module")
def typed_samples(typed_lark_parser: object) -> list[str]:
    # Whole alphas hold few calls (about 0.6 each), so a third of the texts are single calls.
    sampler = LarkSampler(typed_lark_parser, random.Random(1515))
    return [sampler.text() for _ in range(2000)] + [sampler.text("call_matrix") for _ in range(1000)]


def test_texts_sampled_from_the_typed_grammar_pass_parse(typed_lark_parser: object, typed_samples: list[str]) -> None:
    assert [t for t in typed_samples if not lark_accepts(typed_lark_parser, t)] == []
    failed = [t for t in typed_samples if verdict(t) != "accepted"]
    rate = 1 - len(failed) / len(typed_samples)
    print(f"typed grammar: {rate:.2%} of {len(typed_samples)} sampled texts pass parse")
    assert rate >= 0.99, failed[:5]


def test_the_typed_gbnf_accepts_the_typed_samples(typed_gbnf_accepts: object, typed_samples: list[str]) -> None:
    assert [t for t in typed_samples[:500] if not typed_gbnf_accepts(t)] == []  # type: ignore[operator]


def test_the_untyped_samples_pass_the_grammar_stage() -> None:
    parser = lark.Lark(zephlar.grammar("lark"), parser="lalr")
    sampler = LarkSampler(parser, random.Random(99))
    texts = [sampler.text() for _ in range(1000)]
    assert [t for t in texts if comparable(t) and not grammar_accepts(t)] == []


def test_the_command_prints_the_grammar() -> None:
    for fmt in ("gbnf", "lark", "ebnf"):
        out = subprocess.run(
            [sys.executable, "-m", "zephlar", "grammar", "--format", fmt],
            capture_output=True, text=True, check=True,
        ).stdout
        assert out == zephlar.grammar(fmt)
        typed = subprocess.run(
            [sys.executable, "-m", "zephlar", "grammar", "--format", fmt, "--typed"],
            capture_output=True, text=True, check=True,
        ).stdout
        assert typed == zephlar.grammar(fmt, typed=True)


def test_the_readme_decoding_example_writes_accepted_alphas() -> None:
    snippet = section_snippet("For alpha generators: the grammar", "generate")
    namespace: dict[str, object] = {"__name__": "readme"}
    exec(compile(snippet, "README.md (grammar)", "exec"), namespace)
    shown = re.search(r"^text = generate\((\d+)\)  # '(.*)'$", snippet, re.M)
    assert shown is not None and namespace["text"] == shown[2]
    generate = namespace["generate"]
    texts = [generate(seed) for seed in range(100)]  # type: ignore[operator]
    assert [t for t in texts if verdict(t) != "accepted"] == []
    assert sum("(" in t for t in texts) > 30  # calls, not only lone operands
