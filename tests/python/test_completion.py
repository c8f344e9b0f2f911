"""zephlar.complete and zephlar.next_token_mask: what may come next after the beginning of an
alpha, held to parse both ways on the corpora, on generated alphas and on random texts."""

from __future__ import annotations

import random
from functools import cache

import numpy
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import zephlar
from zephlar import core
from alpha_texts import PIECES, corpus_texts, generated_texts, mutate, verdict
from readme import section_snippet


def accepted(text: str) -> bool:
    return verdict(text) == "accepted"


@cache
def accepted_alphas() -> tuple[str, ...]:
    texts = [t for t in corpus_texts() if accepted(t)]
    texts += [t for t in generated_texts(600, seed=15) if accepted(t)]
    return tuple(texts)


def prefixes(text: str) -> list[str]:
    return [text[:i] for i in range(len(text) + 1)]


def kinds_and_texts(prefix: str) -> set[tuple[str, str]]:
    return {(e.kind, e.text) for e in zephlar.complete(prefix).expected}


# ---- Hand cases ------------------------------------------------------------------------------------

CASES = [
    # prefix, viable, expected items that must be listed, expected items that must not be
    ("", True, {("identifier", "x"), ("operator", "ts_mean"), ("token", "("), ("token", "-")}, {("token", ")")}),
    ("ts_mean(x, ", True, {("constant", "positive integer"), ("number", "1"), ("identifier", "x")},
     {("token", "-"), ("operator", "rank"), ("keyword", "k")}),
    ("ts_mean(x, -", False, set(), set()),
    ("ts_mean(x, 0.5", True, set(), set()),  # 0.5e1 is the positive integer 5
    ("ts_mean(x, 0.5e-", False, set(), set()),  # only ever 0.5 or less
    ("ts_mean(x, 5, ", False, set(), set()),  # a third argument, and ts_mean has no keywords
    ("rank(x, ", True, {("keyword", "rate")}, {("identifier", "x"), ("operator", "rank")}),
    ("rank(x, ra", True, {("keyword", "te")}, set()),
    ("rank(x, rate=", True, {("constant", "0 or 2")}, set()),
    ("rank(x, rate=0, ", False, set(), set()),  # no keyword left
    ("rank(x, rate=1)", False, set(), set()),  # the finished call failed its check
    ("rank(x, rate=0, rate", False, set(), set()),
    ("kth_element(x, 5, ", True, {("keyword", "k"), ("keyword", "ignore")}, set()),
    ("kth_element(x, 5, k=10", True, set(), set()),  # 10e-1 is 1
    ("kth_element(x, 5, k=9)", False, set(), set()),
    ("clamp(x, lower=5, upper=4", True, set(), set()),  # upper=41
    ("f(a =", False, set(), set()),  # a keyword argument cannot come first
    ("f(a, b", True, {("token", "="), ("token", ")"), ("token", ",")}, set()),
    ("group_neutralize(x, ", True, {("operator", "densify"), ("operator", "bucket")},
     {("operator", "rank"), ("token", "-")}),
    ("group_neutralize(x, group_rank(", False, set(), set()),  # a matrix where a group is asked for
    ("vec_sum(x + ", False, set(), set()),
    ("x = 1;", True, {("identifier", "x")}, set()),
    ("x = 1", True, {("token", ";")}, set()),
    ("x;", True, set(), {("identifier", "x"), ("token", ";")}),
    ("x;;", False, set(), set()),
    ("'abc';", False, set(), set()),  # the signal is a string
    ("'abc'", True, {("token", "+")}, set()),
    ("(a", True, {("token", ")")}, {("token", ";")}),
    ("a)", False, set(), set()),
    ("a # (", True, set(), set()),  # the pre-scan counts "(" in a "#" comment: close it there too
    ("a #)", False, set(), set()),
    ("'it''s", False, set(), set()),  # two strings side by side
    ("'it\\'s", True, set(), set()),
    ('"inside a \\" string', True, set(), set()),
    ("a /* open comment", True, set(), set()),
    ("a ? b", True, {("token", ":")}, set()),
    ("a ? b : c", True, {("token", "?"), ("token", "+")}, set()),
    ("<w", True, set(), set()),
    ("< w", False, set(), set()),
    ("x ==", True, set(), set()),
    ("x = =", False, set(), set()),
    ("1e", True, {("number", "1")}, set()),
    ("1ex", False, set(), set()),
    ("_x", False, set(), set()),
    ("x\u00a0", True, set(), set()),  # white space parse trims from the end
    ("x\u00a0+", False, set(), set()),
    ("ts_mean(x\u00a0", False, set(), set()),
    ("资金 = 1", False, set(), set()),  # names are ASCII; other letters only in strings and comments
    ("x = '资金", True, set(), set()),
    ("ts_me", True, {("operator", "an"), ("token", "(")}, set()),
    ("bucket(x", True, set(), set()),  # needs range or buckets, and + 1 as a signal
    ("bucket(x, buckets='0.5,0.2')", False, set(), set()),
]


@pytest.mark.parametrize(("prefix", "viable", "listed", "unlisted"), CASES)
def test_hand_cases(prefix: str, viable: bool, listed: set[tuple[str, str]], unlisted: set[tuple[str, str]]) -> None:
    result = zephlar.complete(prefix)
    assert result.viable is viable, result
    if viable:
        assert result.completion is not None and accepted(prefix + result.completion), result
        items = {(e.kind, e.text) for e in result.expected}
        assert listed <= items, listed - items
        assert not (unlisted & items), unlisted & items
    else:
        assert result.completion is None and result.expected == ()


def test_result_is_immutable_and_typed() -> None:
    result = zephlar.complete("rank(")
    assert isinstance(result, zephlar.Completion)
    assert all(isinstance(e, zephlar.Expected) for e in result.expected)
    with pytest.raises(AttributeError):
        result.viable = False  # type: ignore[misc]
    with pytest.raises(TypeError):
        zephlar.complete(b"rank(")  # type: ignore[arg-type]


def test_nesting_limit_agrees_with_parse() -> None:
    # parse refuses nesting past its limit: the deepest prefix still viable is the one parse takes.
    depth = 1
    while accepted("(" * depth + "x" + ")" * depth):
        depth += 1
    assert zephlar.complete("(" * (depth - 1)).viable
    assert not zephlar.complete("(" * depth).viable


# ---- Properties -----------------------------------------------------------------------------------


def test_every_prefix_of_an_accepted_alpha_is_viable_and_completes() -> None:
    for text in accepted_alphas():
        for prefix in prefixes(text):
            result = zephlar.complete(prefix)
            assert result.viable, prefix
            assert result.completion is not None and accepted(prefix + result.completion), (prefix, result.completion)


def dead_prefixes(count: int, seed: int) -> list[str]:
    """Dead prefixes of mutated and cut alphas: the first dead prefix of each text."""
    rng = random.Random(seed)
    dead: list[str] = []
    texts = list(accepted_alphas())
    while len(dead) < count:
        text = mutate(rng, mutate(rng, rng.choice(texts)))
        for prefix in prefixes(text):
            if not zephlar.complete(prefix).viable:
                dead.append(prefix)
                break
    return dead


def test_random_continuations_of_dead_prefixes_are_rejected() -> None:
    rng = random.Random(7)
    texts = list(accepted_alphas())
    for prefix in dead_prefixes(300, seed=3):
        for _ in range(20):
            tail = "".join(rng.choice(PIECES) for _ in range(rng.randrange(0, 6)))
            if rng.random() < 0.5:  # the rest of a real alpha from a random place
                other = rng.choice(texts)
                tail += other[rng.randrange(len(other) + 1) :]
            assert not accepted(prefix + tail), (prefix, tail)
            assert not zephlar.complete(prefix + tail).viable, (prefix, tail)


def test_extending_a_viable_prefix_by_what_is_expected_keeps_it_viable() -> None:
    rng = random.Random(11)
    texts = list(accepted_alphas())
    for _ in range(400):
        text = rng.choice(texts)
        prefix = text[: rng.randrange(len(text) + 1)]
        for item in zephlar.complete(prefix).expected:
            if item.kind == "constant":
                continue
            extended = zephlar.complete(prefix + item.text)
            assert extended.viable, (prefix, item)
            assert accepted(prefix + item.text + extended.completion)  # type: ignore[operator]


ALPHABET = "ax_1.e5+-*/<>=!&|?:;,()'\"\\ \n#k<>" + "tsmean(,"


@settings(max_examples=300, deadline=None)
@given(st.text(alphabet=ALPHABET, max_size=30))
def test_random_texts_agree_with_parse(text: str) -> None:
    # Whatever the text: a dead prefix is never extended into an accepted alpha, a viable one
    # completes, and dead stays dead.
    dead_seen = False
    for prefix in prefixes(text):
        result = zephlar.complete(prefix)
        if dead_seen:
            assert not result.viable, prefix
        elif result.viable:
            assert accepted(prefix + result.completion), (prefix, result.completion)  # type: ignore[operator]
        else:
            dead_seen = True
    if dead_seen:
        assert not accepted(text)


@settings(max_examples=200, deadline=None)
@given(st.data())
def test_generated_texts_agree_with_parse(data: st.DataObject) -> None:
    seed = data.draw(st.integers(0, 10_000))
    for text in generated_texts(3, seed):
        test_random_texts_agree_with_parse.hypothesis.inner_test(text)  # type: ignore[attr-defined]


# ---- The mask ----------------------------------------------------------------------------------------

VOCABULARY = ["x", "close", "ts_mean", "ts_me", "an(", "(", ")", ",", ";", " ", "+", "-", "*", "/", "==", "=",
              "5", "0.5", "e", "'", "'5'", "rank(", "rate", "rate=", "rate=0", "k=", "?", ":", "<x/>", "<", "",
              "group_rank(", "densify(", "\u00a0", "资", "# note\n"]


@pytest.mark.parametrize("prefix", ["", "ts_mean(", "ts_mean(close, ", "rank(x, ", "x = 1; ", "a ? b", "(",
                                    "group_neutralize(x, ", "ts_me", "x;", "a # (", "rank(x, rate=0"])
def test_mask_is_complete_token_by_token(prefix: str) -> None:
    mask = zephlar.next_token_mask(prefix, VOCABULARY)
    assert mask.dtype == numpy.bool_ and mask.shape == (len(VOCABULARY),)
    assert mask.tolist() == [zephlar.complete(prefix + token).viable for token in VOCABULARY]


def test_mask_rejects_a_single_string_vocabulary() -> None:
    with pytest.raises(TypeError):
        zephlar.next_token_mask("", "abc")
    with pytest.raises(TypeError):
        zephlar.next_token_mask("", ["a", 1])  # type: ignore[list-item]


def test_readme_generator_loop_ends_with_an_accepted_alpha() -> None:
    namespace: dict[str, object] = {"__name__": "readme"}
    snippet = section_snippet("For alpha generators: what may come next", "alpha")
    exec(compile(snippet, "README.md (generator loop)", "exec"), namespace)
    alpha = namespace["alpha"]
    assert isinstance(alpha, str) and len(alpha) > 30  # the loop wrote tokens, not only the completion
    assert accepted(alpha)
