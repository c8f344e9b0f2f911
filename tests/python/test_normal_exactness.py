"""The normal form over many generated alphas: one fingerprint exactly for one canonical text, and
level 3 keeps every value.

The alphas come from a seeded generator with small pools of fields, constants and assigned names,
so that many of them have the same normal form and assignments of one value are common.
"""

from __future__ import annotations

import math
import random
import re

import numpy as np
import pytest

import zephlar

FIELDS = ["close", "open", "volume"]
NAMES = ["a", "b", "c"]
# Powers of two, zeros and ones: with the special values of the panel below every sum and
# product of these is exact, so a rewrite that moves a value moves it visibly.
CONSTANTS = ["0", "1", "2", "0.5", "4", "(-0)", "(-1)", "(+0)"]
ARITHMETIC = ["+", "-", "*", "/"]
OTHERS = ["<", ">", "<=", ">=", "==", "!=", "&&", "||"]
SHARED = ["rank(close)", "close * open", "open * close"]  # values two assignments often share


def expression(rng: random.Random, depth: int, names: list[str], calls: bool) -> str:
    if depth == 0 or rng.random() < 0.25:
        pick = rng.random()
        if names and pick < 0.6:
            return rng.choice(names)
        return rng.choice(FIELDS) if pick < 0.7 else rng.choice(CONSTANTS)
    def sub() -> str:
        return expression(rng, depth - 1, names, calls)
    kind = rng.random()
    if kind < 0.45:
        return f"({sub()} {rng.choice(ARITHMETIC)} {sub()})"
    if kind < 0.6:
        return f"({sub()} {rng.choice(OTHERS)} {sub()})"
    if kind < 0.7:
        return f"{rng.choice('-+!')}({sub()})"
    if kind < 0.8:
        return f"({sub()} ? {sub()} : {sub()})"
    if calls and kind < 0.9:
        return rng.choice(names or FIELDS)
    if calls:
        return rng.choice([f"rank({sub()})", f"max({sub()}, {sub()})", f"ts_mean({sub()}, 3)"])
    return f"({sub()} {rng.choice(ARITHMETIC)} {sub()})"


def alpha(rng: random.Random, depth: int, calls: bool) -> str:
    lines, assigned = [], []
    for _ in range(rng.randrange(5)):
        name = rng.choice(NAMES)
        value = rng.choice(SHARED) if calls and rng.random() < 0.7 else expression(rng, depth - 2, assigned, calls)
        lines.append(f"{name} = {value};")
        assigned.append(name)
    return " ".join(lines + [expression(rng, depth, assigned, calls)])


def alphas(seed: int, count: int, depth: int, calls: bool) -> list[str]:
    rng = random.Random(seed)
    return [alpha(rng, depth, calls) for _ in range(count)]


def variants(rng: random.Random, text: str, count: int) -> list[str]:
    """The text with one read of an assigned name (or a field) replaced by another, `count` times:
    near neighbours, among which equal fingerprints for different texts show up."""
    words = re.split(r"(\b[a-z]+\b(?! =)(?!\())", text)
    places = [i for i, w in enumerate(words) if w in NAMES or w in FIELDS]
    found = []
    for _ in range(count if places else 0):
        at = rng.choice(places)
        changed = list(words)
        changed[at] = rng.choice([w for w in NAMES + FIELDS if w in text])
        found.append("".join(changed))
    return found


# Fingerprints and texts that disagreed before: reads of two kept assignments of one value were
# hashed alike but printed under two names, and sorting could not order them.
def test_kept_assignments_of_one_value_give_one_text():
    pairs = [
        ("a = rank(x); b = rank(x); a / b - b / a", "a = rank(x); b = rank(x); a / b - a / b"),
        ("a = rank(x); b = rank(x); a - b + b * a", "a = rank(x); b = rank(x); a - b + a * b"),
    ]
    for first, second in pairs:
        for level in (1, 2, 3):
            one, two = zephlar.normalize(first, level), zephlar.normalize(second, level)
            assert (one.text == two.text) == (one.fingerprint == two.fingerprint), (level, one.text, two.text)
    assert zephlar.normalize(pairs[0][0]).text == "v0 = rank(x); v0 / v0 - v0 / v0"


@pytest.mark.parametrize("level", range(4))
def test_fingerprints_are_equal_exactly_when_canonical_texts_are(level):
    texts: dict[str, set[str]] = {}
    fingerprints: dict[str, set[str]] = {}
    rng = random.Random(level)
    inputs = [v for text in alphas(21 + level, 2000, depth=3, calls=True) for v in [text, *variants(rng, text, 4)]]
    for text in inputs:
        form = zephlar.normalize(text, level)
        texts.setdefault(form.fingerprint, set()).add(form.text)
        fingerprints.setdefault(form.text, set()).add(form.fingerprint)
        again = zephlar.normalize(form.text, level)
        assert (again.text, again.fingerprint) == (form.text, form.fingerprint), text
    assert [t for t in texts.values() if len(t) > 1] == []
    assert [f for f in fingerprints.values() if len(f) > 1] == []
    # The generator makes alphas alike often enough for the equalities to be exercised.
    assert len(texts) < 0.9 * len(inputs)


SPECIAL = [-0.0, 0.0, math.inf, -math.inf, math.nan, 1.0, -1.0]


def special_panel() -> zephlar.Panel:
    """Every pair of special values on each date, for close and open; volume one per date."""
    n = len(SPECIAL)
    values = np.array(SPECIAL)
    columns = np.arange(n * n)
    close = np.tile(values[columns % n], (n, 1))
    open_ = np.tile(values[columns // n], (n, 1))
    volume = np.repeat(values[:, None], n * n, axis=1)
    return zephlar.Panel(np.arange(n), columns, matrices={"close": close, "open": open_, "volume": volume})


def same_values(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """Per cell: equal values with equal signs (a zero's too), or both NaN."""
    both_nan = np.isnan(a) & np.isnan(b)
    return both_nan | ((a == b) & (np.signbit(a) == np.signbit(b)))


def test_level_3_keeps_every_value_signed_zeros_infinities_and_nan_included():
    panel = special_panel()
    inputs = alphas(3, 1500, depth=3, calls=False)
    inputs += ["1 / (close + 0) + 1 / close", "1 / (close * 0 * -1)", "1 / (close + -0)", "1 / (close * 1)"]
    plain = [zephlar.normalize(text, 0).text for text in inputs]
    folded = [zephlar.normalize(text, 3).text for text in inputs]
    assert sum(p != f for p, f in zip(plain, folded)) > len(inputs) // 4  # level 3 rewrites many
    before = zephlar.evaluate_batch(plain, panel)
    after = zephlar.evaluate_batch(folded, panel)
    changed = []
    for text, one, two in zip(inputs, before, after):
        assert one.ok and two.ok, (text, one.error, two.error)
        if not same_values(one.values, two.values).all():
            changed.append(text)
    assert changed == []
