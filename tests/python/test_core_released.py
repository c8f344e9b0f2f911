"""Work the module runs with the interpreter released: it ends in a Python exception, never in a
crash, and it stops soon after Ctrl-C. Each case runs in a child process, which it may starve of
memory or interrupt."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="uses POSIX resource limits and signals")


def child(code: str) -> subprocess.Popen[str]:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


# A call that needs a few copies of a 200 MiB token, under a 900 MB address space.
@pytest.mark.parametrize("call", [
    "zephlar.next_token_mask('rank(', [token])",
    "zephlar.next_token_mask('rank(', ['x', token, 'y'])",
    "zephlar.complete('rank(' + token)",
])
def test_running_out_of_memory_raises_memory_error(call: str) -> None:
    process = child(f"""
        import resource
        import numpy  # imported by next_token_mask on first use: here, before the limit
        import zephlar
        token = "a" * (200 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (900 << 20, 900 << 20))
        try:
            {call}
        except MemoryError:
            print("MemoryError")
        else:
            print("no error")
    """)
    out, err = process.communicate(timeout=120)
    assert (process.returncode, out.strip()) == (0, "MemoryError"), err


# The batch takes a minute or more; Ctrl-C half a second in must end it within a few seconds.
@pytest.mark.parametrize("call", [
    "zephlar.check_batch(texts, threads=1)",
    "zephlar.check_batch(texts, threads=2)",
    "next(zephlar.check_stream(iter(texts), chunk_size=len(texts), threads=1))",
])
def test_ctrl_c_stops_a_long_batch(call: str) -> None:
    process = child(f"""
        import signal
        import time
        import zephlar
        signal.signal(signal.SIGINT, signal.default_int_handler)  # even when started with SIGINT ignored
        text = " + ".join(f"ts_mean(rank(close * {{i}}), {{i + 2}})" for i in range(40))
        zephlar.check_batch([text] * 100, threads=1)  # the first call pays for tables built once
        start = time.monotonic()
        zephlar.check_batch([text] * 2000, threads=1)
        per_text = (time.monotonic() - start) / 2000
        texts = [text] * int(90 / per_text)  # about 90 s on one thread
        print(len(texts) * per_text, flush=True)
        start = time.monotonic()
        try:
            {call}
        except KeyboardInterrupt:
            print(time.monotonic() - start, flush=True)
    """)
    assert process.stdout is not None
    whole = float(process.stdout.readline())  # the seconds the whole batch would take
    time.sleep(0.5)
    process.send_signal(signal.SIGINT)
    try:
        out, err = process.communicate(timeout=30)
    finally:
        process.kill()
    assert process.returncode == 0, err
    assert float(out) < min(10.0, whole / 4)
