"""zephlar.normalize(text) against zephlar.parse(text) from Python, on the same texts in one run.

    pip install .  &&  python bench/normal_python.py [--rounds N] [--corpus typical|users]
    valgrind --tool=callgrind --callgrind-out-file=/dev/null python bench/normal_python.py --only parse 30

The texts are the accepted alphas of a corpus of bench/corpus: `typical` (python.txt and
language.txt, 92 alphas, the default) or `users` (users.txt, 1,186 accepted). `normalize(text)`
parses the text itself, then normalizes at level 2 and builds its result (canonical text,
fingerprint, rewrites); the target is at most twice `parse(text)`.

Without `--only`, each round times 20 passes over the typical corpus (one over users) with each
function, the one that goes first alternating from round to round, and the best round of each is
reported per alpha.
Timings on a shared machine are noise; for instruction counts, run the script under callgrind
with `--only parse N`, `--only normalize N` and `--only none N` (the same process without the
calls) and subtract the last from the others.
"""

from __future__ import annotations

import argparse
import gc
import time
from pathlib import Path

import zephlar
from zephlar.core import parse

CORPUS = Path(__file__).resolve().parent / "corpus"


CORPORA = {"typical": ("python.txt", "language.txt"), "users": ("users.txt",)}


def accepted_texts(corpus: str = "typical") -> list[str]:
    texts = []
    for name in CORPORA[corpus]:
        for line in (CORPUS / name).read_text(encoding="utf-8").splitlines():
            if line and not line.startswith("#"):
                texts.append(line.replace("\\n", "\n"))
    accepted = []
    for text in texts:
        try:
            parse(text)
        except ValueError:
            continue
        accepted.append(text)
    return accepted


FUNCTIONS = {"parse": parse, "normalize": zephlar.normalize, "none": None}


def run(function, texts: list[str], passes: int) -> None:
    if function is None:
        return
    for _ in range(passes):
        for text in texts:
            function(text)


def timed(function, texts: list[str], passes: int) -> float:
    start = time.perf_counter_ns()
    run(function, texts, passes)
    return (time.perf_counter_ns() - start) / (passes * len(texts))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--only", nargs=2, metavar=("FUNCTION", "PASSES"), help="parse, normalize or none")
    parser.add_argument("--corpus", choices=sorted(CORPORA), default="typical")
    options = parser.parse_args()
    texts = accepted_texts(options.corpus)
    if options.only:
        run(FUNCTIONS[options.only[0]], texts, int(options.only[1]))
        return
    gc.disable()
    best = {"parse": float("inf"), "normalize": float("inf")}
    for round_ in range(options.rounds):
        order = ["parse", "normalize"] if round_ % 2 == 0 else ["normalize", "parse"]
        for name in order:
            best[name] = min(best[name], timed(FUNCTIONS[name], texts, max(1, 1840 // len(texts))))
    print(f"{len(texts)} alphas ({options.corpus}), best of {options.rounds} rounds of "
          f"{max(1, 1840 // len(texts))} passes, per alpha:")
    print(f"  parse {best['parse']:.0f} ns, normalize {best['normalize']:.0f} ns: "
          f"{best['normalize'] / best['parse']:.2f}x")


if __name__ == "__main__":
    main()
