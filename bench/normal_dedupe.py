"""Normal form from Python: cost beside parse, and the duplicates each level finds.

    python bench/normal_dedupe.py

1. Time: parse(text) and normalize(text) (which parses, then normalizes at level 2) on every
   alpha of the typical corpus, alternated in one run, best of several rounds; the ratio is what
   the target (at most 2x) is about.
2. Duplicate groups at levels 0-3 in the corpus (bench/corpus plus examples/), and in a generated
   set: base alphas, each planted again in other spellings of a known kind (white space and
   comments, constant spellings, outlined assignments with other names, swapped commutative
   operands, folded arithmetic). Each planted copy should join its base's group from the level
   that covers its kind on.
"""

from __future__ import annotations

import random
import time
from collections import Counter
from pathlib import Path

import zephlar
from zephlar.core import parse

ROOT = Path(__file__).resolve().parent.parent


def corpus() -> list[str]:
    texts = []
    for name in ("python.txt", "language.txt"):
        for line in (ROOT / "bench" / "corpus" / name).read_text(encoding="utf-8").splitlines():
            if line and not line.startswith("#"):
                texts.append(line.replace("\\n", "\n"))
    for line in (ROOT / "examples" / "alphas.txt").read_text(encoding="utf-8").splitlines():
        if line.strip() and not line.lstrip().startswith("#"):
            texts.append(line)
    return texts


def accepted(texts: list[str]) -> list[str]:
    kept = []
    for text in texts:
        try:
            parse(text)
        except ValueError:
            continue
        kept.append(text)
    return kept


def timing(texts: list[str], rounds: int = 7) -> tuple[float, float]:
    best_parse = best_normalize = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(20):
            for text in texts:
                parse(text)
        best_parse = min(best_parse, time.perf_counter() - start)
        start = time.perf_counter()
        for _ in range(20):
            for text in texts:
                zephlar.normalize(text)
        best_normalize = min(best_normalize, time.perf_counter() - start)
    per = 20 * len(texts)
    return best_parse / per * 1e9, best_normalize / per * 1e9


def groups_by_level(texts: list[str]) -> list[int]:
    return [len({zephlar.normalize(text, level).fingerprint for text in texts}) for level in range(4)]


# ---- Planted duplicates ------------------------------------------------------------------------

FIELDS = ["close", "open", "volume", "vwap", "returns", "cap"]
UNARY = ["rank", "zscore", "abs", "sign", "log"]


def base_alpha(rng: random.Random) -> tuple[str, str, str, int]:
    """An alpha as (field a, field b, window) pieces that the variants below rewrite."""
    a, b = rng.sample(FIELDS, 2)
    return rng.choice(UNARY), a, b, rng.randint(2, 60)


def write(kind: str, pieces: tuple[str, str, str, int], rng: random.Random) -> str:
    f, a, b, d = pieces
    if kind == "plain":
        return f"{f}(ts_mean({a}, {d}) - {b}) * 2 + {a}"
    if kind == "format":  # level 0: white space, comments, parentheses, constant spellings
        return f"( {f}( ts_mean({a},{d}.0) - ({b}) ) ) * 2.0 /* note */ + {a}"
    if kind == "bindings":  # level 1: outlined under another name
        name = rng.choice(["m", "avg", "t1", "base"])
        return f"{name} = ts_mean({a}, {d}); {f}({name} - {b}) * 2 + {a}"
    if kind == "commutative":  # level 2: operands swapped
        return f"{a} + 2 * {f}(ts_mean({a}, {d}) - {b})"
    if kind == "folding":  # level 3: arithmetic on constants
        return f"{f}(ts_mean({a}, {d}) - {b}) * (1 + 1) + {a} * 1"
    raise ValueError(kind)


KINDS = ["format", "bindings", "commutative", "folding"]


def planted(count: int, seed: int = 7) -> tuple[list[str], Counter[str]]:
    rng = random.Random(seed)
    texts, planted_kinds = [], Counter()
    seen = set()
    while len(seen) < count:
        pieces = base_alpha(rng)
        if pieces in seen:
            continue
        seen.add(pieces)
        texts.append(write("plain", pieces, rng))
        for kind in rng.sample(KINDS, rng.randint(0, 3)):
            texts.append(write(kind, pieces, rng))
            planted_kinds[kind] += 1
    return texts, planted_kinds


def main() -> None:
    typical = accepted(corpus())
    parse_ns, normalize_ns = timing(typical)
    print(f"typical corpus: {len(typical)} alphas")
    print(f"  parse {parse_ns:.0f} ns, normalize (parse + level 2) {normalize_ns:.0f} ns per alpha: "
          f"{normalize_ns / parse_ns:.2f}x")
    print(f"  groups by level 0-3: {groups_by_level(typical)} (of {len(typical)} alphas)")
    texts, kinds = planted(300)
    print(f"generated: {len(texts)} alphas, 300 bases, planted copies by kind: {dict(kinds)}")
    groups = groups_by_level(texts)
    print(f"  groups by level 0-3: {groups}")
    expected = [300 + sum(n for k, n in kinds.items() if KINDS.index(k) > level) for level in range(4)]
    print(f"  expected if each kind is found from its level on: {expected}")


if __name__ == "__main__":
    main()
