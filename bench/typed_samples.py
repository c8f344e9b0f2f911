"""How many texts sampled at random from the typed grammar pass parse.

    python bench/typed_samples.py [count per seed] [seed ...]

Samples the typed Lark export with the tests' sampler (random expansions, nesting bounded, tokens
drawn from their regular expressions), checks that lark itself accepts each text, and parses it.
Whole alphas (rule `start`) hold few calls, so as many texts again are drawn from `call_matrix`:
each is a call of one of the operators, its arguments drawn the same way. Prints, per seed and in
total, the share accepted, how many calls and keyword arguments the texts held, and the first
messages of the rejected ones.
"""

from __future__ import annotations

import random
import sys
from collections import Counter
from pathlib import Path

import lark

import zephlar

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from alpha_texts import LarkSampler, message_of  # noqa: E402

from zephlar.core import parse  # noqa: E402


def main() -> None:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    seeds = [int(s) for s in sys.argv[2:]] or [1, 2, 3, 4]
    parser = lark.Lark(zephlar.grammar("lark", typed=True), parser="lalr")
    reasons: Counter[str] = Counter()
    for start in ("start", "call_matrix"):
        total = passed = calls = keywords = 0
        operators: set[str] = set()
        for seed in seeds:
            sampler = LarkSampler(parser, random.Random(seed))
            ok = 0
            for _ in range(count):
                text = sampler.text(start)
                for token in parser.parse(text).scan_values(lambda v: isinstance(v, lark.Token)):
                    if token.type.endswith("_LPAR"):
                        calls += 1
                        operators.add(token.type)
                    keywords += token.type.endswith("_EQUAL")
                try:
                    parse(text)
                    ok += 1
                except ValueError as error:
                    reasons[message_of(error)[:80]] += 1
            print(f"{start}, seed {seed}: {ok} of {count} pass parse ({ok / count:.2%})")
            total += count
            passed += ok
        print(f"{start}, all: {passed} of {total} pass parse ({passed / total:.3%}); "
              f"{calls} calls of {len(operators)} operators, {keywords} keyword arguments")
    for reason, n in reasons.most_common(10):
        print(f"  {n:6d}  {reason}")


if __name__ == "__main__":
    main()
