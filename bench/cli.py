"""Benchmark of `zephlar check` on N one-line alphas (the corpus of bench/corpus repeated): time and
peak resident memory of the command, against another version of its module given by --baseline.

    python bench/cli.py --count 1000000
    python bench/cli.py --count 1000000 --baseline /tmp/cli_old.py   # a cli.py of an earlier commit
    python bench/cli.py --count 1000000 --no-lint                      # every lint rule ignored

The baseline file is imported as a module of the installed package (zephlar._baseline_cli) so that
both run on the same native code. Each run is a fresh process under /usr/bin/time; the figures are
the median of --repeat runs of each, alternated: wall time, CPU time (user + system) and peak RSS.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import zephlar

sys.path.insert(0, str(Path(__file__).parent))
from batch import corpus  # noqa: E402


def measure(module: str, args: list[str]) -> tuple[float, float, int]:
    code = f"import sys; from zephlar.{module} import main; sys.exit(main({args!r}))"
    result = subprocess.run(
        ["/usr/bin/time", "-f", "%e %U %S %M", sys.executable, "-c", code],
        capture_output=True, text=True, check=False,
    )
    wall, user, system, rss = result.stderr.strip().splitlines()[-1].split()
    return float(wall), float(user) + float(system), int(rss)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=10**6)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--jobs", default="1")
    parser.add_argument("--baseline", type=Path, help="a cli.py to compare with")
    parser.add_argument("--no-lint", action="store_true", help="check with --ignore ALL (parse only)")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        alphas = Path(directory) / "alphas.txt"
        alphas.write_text("\n".join(corpus(options.count)) + "\n", encoding="utf-8")
        size = alphas.stat().st_size
        args = ["check", "-q", "-j", options.jobs, *(["--ignore", "ALL"] if options.no_lint else []), str(alphas)]
        modules = {"cli": "now"}
        package = Path(zephlar.__file__).parent
        if options.baseline:
            shutil.copy(options.baseline, package / "_baseline_cli.py")
            modules["_baseline_cli"] = "baseline"
        try:
            runs: dict[str, list[tuple[float, float, int]]] = {m: [] for m in modules}
            for _ in range(options.repeat):
                for module in modules:
                    runs[module].append(measure(module, args))
        finally:
            (package / "_baseline_cli.py").unlink(missing_ok=True)
    print(f"zephlar check {' '.join(args[1:-1])}: {options.count} one-line alphas, "
          f"{size} bytes; load average {os.getloadavg()[0]:.1f}")
    for module, name in modules.items():
        wall = statistics.median(r[0] for r in runs[module])
        cpu = statistics.median(r[1] for r in runs[module])
        rss = statistics.median(r[2] for r in runs[module])
        print(f"{name:9} wall {wall:7.2f} s  cpu {cpu:7.2f} s ({cpu / options.count * 1e6:.2f} us/alpha)  "
              f"peak RSS {rss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
