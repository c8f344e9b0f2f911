"""How many alphas of the corpora each lint rule flags, with a sample of each to read by hand.

    python bench/lint_counts.py [--samples N]

users.txt is linted against its field catalogue fields.csv; the hand-written corpora
(python.txt, language.txt, realistic.txt) without one, since their fields are not catalogued.
"""

from __future__ import annotations

import argparse
from collections import Counter, defaultdict
from pathlib import Path

import zephlar

CORPUS = Path(__file__).resolve().parent / "corpus"


def alphas(name: str) -> list[str]:
    """The alphas of a corpus file, one per line, "\\n" standing for a line break (as the C++
    benchmarks read them)."""
    lines = (CORPUS / name).read_text(encoding="utf-8").splitlines()
    return [line.replace("\\n", "\n") for line in lines if line.strip() and not line.startswith("#")]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--samples", type=int, default=3)
    options = parser.parse_args()
    runs = [
        ("users.txt", alphas("users.txt"), CORPUS / "fields.csv"),
        ("hand-written", alphas("python.txt") + alphas("language.txt") + alphas("realistic.txt"), None),
    ]
    for title, texts, fields in runs:
        flagged: Counter[str] = Counter()
        samples: dict[str, list[str]] = defaultdict(list)
        for text in texts:
            found = zephlar.lint(text, fields=fields)
            for code in dict.fromkeys(d.code for d in found):
                flagged[code] += 1
                if len(samples[code]) < options.samples:
                    message = next(d.message for d in found if d.code == code)
                    samples[code].append(f"{text}    -> {message}")
        clean = sum(1 for text in texts if not zephlar.lint(text, fields=fields))
        print(f"== {title}: {len(texts)} alphas, {clean} without findings")
        print("| rule | alphas flagged |")
        print("| --- | --- |")
        for rule in zephlar.rules():
            if rule.measure is None:
                print(f"| {rule.code} {rule.name} | {flagged[rule.code]} |")
        for code, lines in sorted(samples.items()):
            print(f"-- {code}")
            for line in lines:
                print(f"   {line}")
        print()


if __name__ == "__main__":
    main()
