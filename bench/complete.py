"""zephlar.complete and zephlar.next_token_mask from Python, beside parse on the same texts.

    python bench/complete.py

Prefixes are the first 100 bytes of the alphas of bench/corpus/{realistic,users}.txt that are at
least 120 bytes long and accepted; parse runs on the whole alphas. Figures are medians of five runs
of time.process_time, per prefix (per token for the mask).
"""

from __future__ import annotations

import statistics
import time
from pathlib import Path

import zephlar
from zephlar import core

CORPUS = Path(__file__).parent / "corpus"


def alphas() -> list[str]:
    found = []
    for name in ("realistic.txt", "users.txt"):
        for line in (CORPUS / name).read_text(encoding="utf-8").splitlines():
            if len(line) < 120 or line.startswith("#"):
                continue
            try:
                core.parse(line)
            except ValueError:
                continue
            found.append(line)
    return found


def per_item(run, items: int, repeat: int = 5, rounds: int = 200) -> float:
    times = []
    for _ in range(repeat):
        start = time.process_time()
        for _ in range(rounds):
            run()
        times.append((time.process_time() - start) / (rounds * items))
    return statistics.median(times) * 1e6


def main() -> None:
    texts = alphas()
    prefixes = [text[:100] for text in texts]
    vocabulary = [w + str(i) for i in range(50) for w in ("close", "ts_mean(", "rank(", "(", ")", ",", " ", "+", "5", "x")]
    vocabulary = vocabulary[:1000]
    rows = [
        ("parse, whole alpha", per_item(lambda: [core.parse(t) for t in texts], len(texts))),
        ("complete(prefix)", per_item(lambda: [zephlar.complete(p) for p in prefixes], len(prefixes))),
        ("complete(prefix).expected", per_item(lambda: [zephlar.complete(p).expected for p in prefixes], len(prefixes), rounds=20)),
        ("next_token_mask, 1000 tokens, per token", per_item(lambda: zephlar.next_token_mask(prefixes[0], vocabulary), len(vocabulary), rounds=5)),
    ]
    print(f"{len(prefixes)} prefixes of 100 bytes")
    for name, micros in rows:
        print(f"{name:45} {micros:8.2f} us")


if __name__ == "__main__":
    main()
