"""zephlar.core.parse against ast.parse(text, mode="eval") on the same texts, in the same run.

    pip install .  &&  python bench/compare.py [--rounds N] [--number N]

The texts are the alphas of bench/corpus/python.txt, which are Python expressions too, and then
those of bench/corpus/realistic.txt, alphas in the shapes people submit (long field names, nested
group operators, keyword arguments, several assignments), which Python reads as statements when
they hold assignments (mode "exec") and as expressions otherwise. Each round
times `number` calls of each parser on each text, the two parsers back to back on the same text,
the one that goes first alternating from round to round; the figure for a text is the median over
the rounds of the time per call. The garbage collector is off while a loop is timed.

The last table is the cost of reading a parsed alpha back into Python objects, over every alpha
of the corpus (python.txt, realistic.txt and language.txt): the `signal` attribute alone, a recursive walk of every
node of every tree (signal and assignment values, positional and keyword arguments), `fields` and
`operators`, each as a median per alpha and as a multiple of the parse itself.
"""

from __future__ import annotations

import argparse
import ast
import gc
import statistics
import sys
from collections.abc import Callable
from itertools import repeat
from pathlib import Path
from time import perf_counter_ns

from zephlar import core

CORPUS = Path(__file__).resolve().parent / "corpus"


def read_corpus(name: str) -> list[str]:
    """One alpha per line; "#" lines and empty lines are skipped; the two characters "\\n" stand
    for a line feed."""
    lines = (CORPUS / name).read_text(encoding="utf-8").splitlines()
    return [line.replace("\\n", "\n") for line in lines if line and not line.startswith("#")]


def time_per_call(function: Callable[[str], object], text: str, number: int) -> float:
    """Nanoseconds per call of `function(text)`, over `number` calls."""
    start = perf_counter_ns()
    for _ in repeat(None, number):
        function(text)
    return (perf_counter_ns() - start) / number


def parse_with_ast(text: str) -> object:
    return ast.parse(text, mode="exec" if ";" in text else "eval")


def walk(node: object) -> int:
    """The number of nodes below and including `node`, reading every attribute of every node."""
    if isinstance(node, core.BinaryExpr):
        _ = node.op
        return 1 + walk(node.left) + walk(node.right)
    if isinstance(node, core.OperationExpr):
        _ = node.op
        return 1 + sum(walk(arg) for arg in node.pos_args) + len(node.kw_args)
    if isinstance(node, core.UnaryExpr):
        _ = node.op
        return 1 + walk(node.expr)
    if isinstance(node, core.GroupExpr):
        return 1 + walk(node.expr)
    if isinstance(node, core.TernaryExpr):
        return 1 + walk(node.cond) + walk(node.then_branch) + walk(node.else_branch)
    if isinstance(node, core.VariableExpr | core.PlaceholderExpr):
        _ = node.name
        return 1
    if isinstance(node, core.Constant):
        return 1
    raise TypeError(f"not a node: {node!r}")


def walk_alpha(alpha: core.Alpha) -> int:
    return walk(alpha.signal) + sum(walk(a.value) for a in alpha.assignments)


def format_ns(ns: float) -> str:
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} us"
    return f"{ns:.0f} ns"


def check_corpus(python_alphas: list[str], all_alphas: list[str]) -> None:
    """Both parsers must accept every text they are compared on, and zephlar every corpus alpha."""
    problems = []
    for text in all_alphas:
        try:
            core.parse(text)
        except ValueError as error:
            problems.append(f"zephlar rejects {text!r}:\n{error}")
    for text in python_alphas:
        try:
            parse_with_ast(text)
        except SyntaxError as error:
            problems.append(f"ast.parse rejects {text!r}: {error}")
    if problems:
        sys.exit("\n".join(problems))


def compare_with_ast(title: str, texts: list[str], rounds: int, number: int) -> None:
    zephlar_ns: list[list[float]] = [[] for _ in texts]
    ast_ns: list[list[float]] = [[] for _ in texts]
    for round_ in range(rounds):
        gc.collect()
        gc.disable()
        try:
            for i, text in enumerate(texts):
                if round_ % 2 == 0:
                    zephlar_ns[i].append(time_per_call(core.parse, text, number))
                    ast_ns[i].append(time_per_call(parse_with_ast, text, number))
                else:
                    ast_ns[i].append(time_per_call(parse_with_ast, text, number))
                    zephlar_ns[i].append(time_per_call(core.parse, text, number))
        finally:
            gc.enable()

    z = [statistics.median(samples) for samples in zephlar_ns]
    a = [statistics.median(samples) for samples in ast_ns]
    ratios = [ast_time / zephlar_time for ast_time, zephlar_time in zip(a, z)]
    sizes = sorted(len(text.encode()) for text in texts)
    worst = min(range(len(texts)), key=ratios.__getitem__)

    print(f"zephlar.core.parse against ast.parse, {title}: {len(texts)} alphas of "
          f"{sizes[0]} to {sizes[-1]} bytes (median {statistics.median(sizes):.0f}), "
          f"{rounds} rounds of {number} calls, interleaved")
    print()
    print(f"{'':32}{'zephlar':>12}{'ast.parse':>12}{'ratio':>10}")
    print(f"{'median alpha':32}{format_ns(statistics.median(z)):>12}{format_ns(statistics.median(a)):>12}"
          f"{statistics.median(a) / statistics.median(z):>9.1f}x")
    print(f"{'whole corpus, once':32}{format_ns(sum(z)):>12}{format_ns(sum(a)):>12}{sum(a) / sum(z):>9.1f}x")
    print(f"{'per alpha: lowest ratio':32}{format_ns(z[worst]):>12}{format_ns(a[worst]):>12}{ratios[worst]:>9.1f}x")
    print(f"{'per alpha: median ratio':32}{'':24}{statistics.median(ratios):>9.1f}x")
    print(f"{'per alpha: highest ratio':32}{'':24}{max(ratios):>9.1f}x")
    print(f"  lowest ratio on: {texts[worst]}")


def reading_back(texts: list[str], rounds: int, number: int) -> None:
    alphas = [core.parse(text) for text in texts]
    operations: dict[str, list[tuple[Callable[[object], object], object]]] = {
        "parse": [(core.parse, text) for text in texts],
        "signal": [(lambda alpha: alpha.signal, alpha) for alpha in alphas],
        "walk of every node": [(walk_alpha, alpha) for alpha in alphas],
        "fields": [(lambda alpha: alpha.fields, alpha) for alpha in alphas],
        "operators": [(lambda alpha: alpha.operators, alpha) for alpha in alphas],
    }
    medians: dict[str, float] = {}
    for name, calls in operations.items():
        per_alpha: list[list[float]] = [[] for _ in calls]
        for _ in range(rounds):
            gc.collect()
            gc.disable()
            try:
                for i, (function, argument) in enumerate(calls):
                    per_alpha[i].append(time_per_call(function, argument, number))
            finally:
                gc.enable()
        medians[name] = statistics.median(statistics.median(samples) for samples in per_alpha)

    nodes = [walk_alpha(alpha) for alpha in alphas]
    print(f"Reading a parsed alpha back: {len(texts)} alphas, {statistics.median(nodes):.0f} nodes in the "
          f"median alpha, {rounds} rounds of {number} calls")
    print()
    print(f"{'':32}{'median alpha':>14}{'x parse':>10}")
    for name, ns in medians.items():
        print(f"{name:32}{format_ns(ns):>14}{ns / medians['parse']:>9.2f}x")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=25, help="rounds of timing (default 25)")
    parser.add_argument("--number", type=int, default=100, help="calls per timed loop (default 100)")
    args = parser.parse_args()

    python_alphas = read_corpus("python.txt")
    realistic_alphas = read_corpus("realistic.txt")
    compared = python_alphas + realistic_alphas
    all_alphas = compared + read_corpus("language.txt")
    check_corpus(compared, all_alphas)
    for text in all_alphas:  # warm up: the operator registry, caches, branch predictors
        core.parse(text)
        if text in compared:
            parse_with_ast(text)

    print(f"Python {sys.version.split()[0]}, zephlar {core.__file__}")
    print()
    compare_with_ast('typical alphas (python.txt, mode "eval")', python_alphas, args.rounds, args.number)
    print()
    compare_with_ast("real-world shapes (realistic.txt)", realistic_alphas, args.rounds, args.number)
    print()
    reading_back(all_alphas, args.rounds, args.number)


if __name__ == "__main__":
    main()
