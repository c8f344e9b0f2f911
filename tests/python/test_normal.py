"""zephlar.normalize and zephlar.similarity from Python: arguments, results and errors."""

from __future__ import annotations

import re

import pytest

import zephlar
from zephlar import core


@pytest.mark.parametrize(
    ("text", "level", "canonical", "rewrites"),
    [
        ("b + a  // comment", 0, "b + a", []),
        ("b + a", 2, "a + b", ["sort-operands"]),
        ("x = ts_mean(close, 20.0); rank(x)", 1, "rank(ts_mean(close, 20))", ["respell-constant", "inline-single-use"]),
        ("x = rank(a); x * x", 1, "v0 = rank(a); v0 * v0", ["rename-variables"]),
        ("rank(x, rate=2)", 0, "rank(x)", ["drop-default-keyword"]),
        ("close * (2 + 3)", 3, "close * 5", ["fold-constants"]),
        ("close * (2 + 3)", 2, "close * (2 + 3)", []),
        # A literal's spelling is a rewrite too; comments and canonical spellings are not.
        ("x * 20.0 + 1e3", 0, "x * 20 + 1000", ["respell-constant"]),
        ('group_neutralize(x, bucket(rank(x), range="0,1,0.1"))', 0,
         "group_neutralize(x, bucket(rank(x), range='0,1,0.1'))", ["respell-constant"]),
        ("f(x, a=TRUE, b=-1)", 0, "f(x, a=true, b=-1)", ["respell-constant"]),
        ("ts_mean(x, 20) # 20.0", 0, "ts_mean(x, 20)", []),
    ],
)
def test_normalize_gives_canonical_text_and_rewrites(text, level, canonical, rewrites):
    form = zephlar.normalize(text, level)
    assert form.text == canonical
    assert form.rewrites == rewrites
    assert form.level == level
    assert re.fullmatch(r"[0-9a-f]{32}", form.fingerprint)
    assert zephlar.normalize(canonical, level=level).fingerprint == form.fingerprint


def test_default_level_is_2_and_an_alpha_gives_what_its_text_gives():
    text = "x = b > a; x + x"
    assert zephlar.normalize(text).level == 2
    by_text = zephlar.normalize(text)
    by_alpha = zephlar.normalize(core.parse(text))
    assert (by_alpha.text, by_alpha.fingerprint) == (by_text.text, by_text.fingerprint)
    assert by_text.text == "v0 = a < b; v0 + v0"
    assert zephlar.normalize(text_or_alpha=text, level=0).text == "x = b > a; x + x"


def test_results_are_read_only():
    form = zephlar.normalize("a + b")
    with pytest.raises(AttributeError):
        form.text = "c"  # type: ignore[misc]
    form.rewrites.append("mine")
    assert form.rewrites == []
    with pytest.raises(TypeError):
        type(form)()


@pytest.mark.parametrize("text", ["ts_mean(close)", "a +", "(a", "'abc'"])
def test_rejected_text_raises_what_parse_raises(text):
    with pytest.raises(ValueError) as expected:
        core.parse(text)
    with pytest.raises(ValueError) as raised:
        zephlar.normalize(text)
    assert type(raised.value) is ValueError
    assert raised.value.args == expected.value.args
    for attribute in ("line", "column", "end_line", "end_column", "message"):
        assert getattr(raised.value, attribute) == getattr(expected.value, attribute)


@pytest.mark.parametrize(
    ("call", "error", "pattern"),
    [
        (lambda: zephlar.normalize(5), TypeError, "str or Alpha, not 'int'"),
        (lambda: zephlar.normalize("a", 4), ValueError, "level must be 0, 1, 2 or 3, not 4"),
        (lambda: zephlar.normalize("a", -1), ValueError, "level must be"),
        (lambda: zephlar.normalize("a", True), TypeError, "level must be an int"),
        (lambda: zephlar.normalize("a", "2"), TypeError, "level must be an int"),
        (lambda: zephlar.normalize(), TypeError, "normalize() missing 1 required positional argument: 'text_or_alpha'"),
        (lambda: zephlar.normalize("a", 2, 3), TypeError, "normalize() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: zephlar.similarity(), TypeError, "similarity() missing 2 required positional arguments: 'alpha' and 'references'"),
        (lambda: zephlar.normalize("a", levle=2), TypeError, "unexpected keyword argument 'levle'"),
        (lambda: zephlar.normalize("a", 2, level=2), TypeError, "multiple values for argument 'level'"),
        (lambda: zephlar.similarity("a", 5), TypeError, "iterable of str or Alpha"),
        (lambda: zephlar.similarity("a", ["b", 5]), TypeError, "str or Alpha, not 'int'"),
    ],
)
def test_bad_arguments(call, error, pattern):
    with pytest.raises(error, match=re.escape(pattern)):
        call()


def test_similarity_finds_the_largest_shared_subtree():
    references = ["ts_mean(open, 20) + volume", core.parse("zscore(ts_mean(close, 20.0))")]
    shared = zephlar.similarity("rank(ts_mean(close, 20)) * volume", references)
    assert (shared.size, shared.subtree, shared.reference) == (3, "ts_mean(close, 20)", 1)
    # Equal up to the order of commutative operands, at the default level.
    shared = zephlar.similarity("rank(b + a + c)", ["zscore(c + b + a)"])
    assert (shared.size, shared.subtree) == (4, "a + b + c")
    assert zephlar.similarity("rank(b + a)", ["zscore(a + b)"], level=0).subtree == "b"


def test_one_text_or_alpha_is_one_reference():
    for reference in ["rank(close)", core.parse("rank(close)")]:
        shared = zephlar.similarity("rank(close)", reference)
        assert (shared.size, shared.subtree, shared.reference) == (2, "rank(close)", 0)


@pytest.mark.parametrize(
    ("references", "error", "index"),
    [(["x", "(a", "y"], ValueError, 1), ("(a", ValueError, 0), (["x", "y", 5], TypeError, 2), (["\ud800"], UnicodeEncodeError, 0)],
)
def test_a_bad_reference_says_which_it_is(references, error, index):
    with pytest.raises(error) as raised:
        zephlar.similarity("rank(x)", references)
    assert raised.value.__notes__[-1] == f"while processing references[{index}]"


def test_similarity_without_anything_shared():
    shared = zephlar.similarity("rank(close)", ["open", "zscore(volume)"])
    assert (shared.size, shared.subtree, shared.reference) == (0, None, None)
    assert zephlar.similarity("rank(close)", []).size == 0


def test_normalize_and_similarity_release_what_they_make():
    import sys
    import tracemalloc

    alpha = core.parse("x = rank(a); x * x + b")
    references = ["rank(a)", alpha]

    def run(times: int) -> None:
        for _ in range(times):
            zephlar.normalize(alpha).rewrites
            zephlar.similarity(alpha, references)
            try:
                zephlar.normalize("(a")
            except ValueError:
                pass
            else:
                raise AssertionError("a rejected text was normalized")

    run(200)
    count = sys.getrefcount(alpha)
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        run(3000)
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert sys.getrefcount(alpha) == count
    assert grown < 16 * 1024
