"""Memory and references stay flat under repetition, threads agree with serial runs, and trees of any
depth can be walked. Tests that could take the interpreter down if they failed run in a child process."""

from __future__ import annotations

import gc
import resource
import subprocess
import sys
import textwrap
import threading
import tracemalloc

import pytest
from conftest import dump

from zephlar import core

CORPUS = [
    "close",
    "x = ts_mean(close, 20); y = rank(x, rate=0); group_neutralize(y - x, industry)",
    "a > 0 ? -ts_delta(a, 5) : (b + <p/>) * 2.5",
    "bucket(rank(x), range='0,1,0.1') == 1 || !foo(x, s='1 2 3', d='gaussian', m='mean', t=true)",
    "probe(x, a=-7, b=0, c='1,2', d='nan', e=18446744073709551616, f='USA', g='0,1,0.25', h=0.5)",
    "clamp(x, lower=0, upper=1, mask='mean') + kth_element(x, 20, k=2, ignore='0 1')",
    "vec_sum(v) + vec_avg((w))",
    "ts_mean(x)",
    "a b",
    "(a",
    "f(x, w=1, w=2)",
    "'abc'",
    "x = 1;\n  y = ;",
]


def summary(text: str) -> object:
    """Everything the Python API shows of one parse, as plain values."""
    try:
        alpha = core.parse(text)
    except ValueError as error:
        return ("error", error.args)
    return (
        [(a.variable, dump(a.value)) for a in alpha.assignments],
        dump(alpha.signal),
        alpha.fields,
        alpha.operators,
    )


def failing_calls() -> None:
    for call in (lambda: core.parse(5), lambda: core.parse(), lambda: core.parse("a", input="b"),
                 lambda: core.parse("a\ud800"), lambda: core.parse(None)):
        try:
            call()
        except (TypeError, UnicodeEncodeError):
            pass


def workload(rounds: int) -> None:
    for _ in range(rounds):
        for text in CORPUS:
            summary(text)
        failing_calls()


def references() -> list[int]:
    objects = [getattr(core, name) for name in core.__all__]
    objects += [core.BinaryOp.Add, core.BinaryOp.Multiply, core.UnaryOp.Negative, core.UnaryOp.Not,
                core.Driver.Gaussian, core.Mask.Mean]
    return [sys.getrefcount(obj) for obj in objects]


def test_repetition_keeps_memory_and_references_flat():
    workload(300)  # warm-up: caches, free lists, the operator registry
    gc.collect()
    before_refs = references()
    tracemalloc.start()
    try:
        workload(100)
        gc.collect()
        traced_before, _ = tracemalloc.get_traced_memory()
        rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        workload(3000)
        gc.collect()
        traced_after, _ = tracemalloc.get_traced_memory()
        rss_after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    finally:
        tracemalloc.stop()
    assert references() == before_refs
    # 3000 rounds make about a million Python objects: a leak of one small object per round
    # shows up as ~100 KB here, a native leak of one tree per parse as tens of MB of RSS.
    assert traced_after - traced_before < 64 * 1024
    assert rss_after - rss_before < 8 * 1024  # KiB


def test_parse_from_eight_threads_matches_serial_results():
    expected = [summary(text) for text in CORPUS]
    threads_count = 8
    barrier = threading.Barrier(threads_count)
    results: list[list[object]] = [[] for _ in range(threads_count)]
    errors: list[BaseException] = []

    def run(slot: int) -> None:
        try:
            barrier.wait()
            for _ in range(50):
                results[slot].append([summary(text) for text in CORPUS])
        except BaseException as error:  # reported below; a thread cannot fail the test itself
            errors.append(error)

    threads = [threading.Thread(target=run, args=(slot,)) for slot in range(threads_count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    for per_thread in results:
        assert len(per_thread) == 50
        assert all(run == expected for run in per_thread)


def run_child(script: str) -> str:
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_walk_of_a_hundred_thousand_term_sum():
    out = run_child(
        """
        import gc
        from zephlar import core

        N = 100_000
        alpha = core.parse(" + ".join(f"x{i}" for i in range(N)))
        names, binaries, deepest = [], 0, None
        stack = [alpha.signal]
        while stack:
            node = stack.pop()
            if type(node) is core.BinaryExpr:
                binaries += 1
                assert node.op is core.BinaryOp.Add
                stack.append(node.right)
                stack.append(node.left)
                deepest = node
            else:
                names.append(node.name)
        assert binaries == N - 1
        assert names == [f"x{i}" for i in range(N)]
        assert alpha.operators == []
        del alpha, stack
        gc.collect()
        assert (deepest.left.name, deepest.right.name) == ("x0", "x1")

        same = core.parse(" * ".join(["x"] * N) + "; ")
        assert same.fields == {"matrix": ["x"], "vector": [], "group": []}
        print("walked", binaries + len(names))
        """
    )
    assert out.split() == ["walked", str(2 * 100_000 - 1)]


def test_deep_nesting_never_crashes():
    out = run_child(
        """
        from zephlar import core

        N = 100_000
        texts = {
            "groups": "(" * N + "a" + ")" * N,
            "calls": "f(" * N + "a" + ")" * N,
            "prefixes": "-" * N + "a",
            "conditionals": "a ? " * N + "b" + " : c" * N,
        }
        for name, text in texts.items():
            try:
                alpha = core.parse(text)
            except ValueError as error:
                assert error.args[0].startswith(" --> "), error.args
                print(name, "rejected")
                continue
            stack, count = [alpha.signal], 0
            while stack:
                node = stack.pop()
                count += 1
                for attribute in ("expr", "cond", "then_branch", "else_branch"):
                    if hasattr(node, attribute):
                        stack.append(getattr(node, attribute))
                if type(node) is core.OperationExpr:
                    stack.extend(node.pos_args)
            print(name, "accepted", count)
        """
    )
    outcomes = dict(line.split(" ", 1) for line in out.splitlines())
    assert set(outcomes) == {"groups", "calls", "prefixes", "conditionals"}
    # Parenthesised groups and calls nest in the grammar itself, which bounds its depth.
    assert outcomes["groups"] == "rejected"
    assert outcomes["calls"] == "rejected"
    for name, count in [("prefixes", 100_001), ("conditionals", 300_001)]:
        assert outcomes[name] in ("rejected", f"accepted {count}")
