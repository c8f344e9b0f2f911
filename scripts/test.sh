#!/usr/bin/env bash
# Installs everything the tests need and runs every test: the C++ unit tests (plainly, under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the batch's under ThreadSanitizer), then
# builds the release and runs the Python tests against its wheels. Runs as root (the wheels are
# tested in a chroot and a mount namespace).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

# System packages: a C++ compiler, CMake, GoogleTest, Java for Spark and a browser for the report.
need=()
command -v g++ >/dev/null || need+=(g++)
command -v cmake >/dev/null || need+=(cmake)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
command -v java >/dev/null || need+=(openjdk-17-jre-headless)  # PySpark's JVM, for the Spark tests
command -v chromium >/dev/null || need+=(chromium)  # a real browser opens the simulation report
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
  else
    sudo apt-get update -qq && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
  fi
fi

echo "== C++ unit tests"
# The extension module too: the wheels are compiled by zig, a source install by this compiler.
cmake -S . -B build/tests -DZEPHLAR_TESTS=ON -DZEPHLAR_PYTHON=ON -DPython_EXECUTABLE="$(command -v python3)" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/tests -j"$jobs"
ctest --test-dir build/tests --output-on-failure -j"$jobs"

echo "== C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/sanitize -DZEPHLAR_TESTS=ON -DZEPHLAR_PYTHON=OFF -DZEPHLAR_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build/sanitize --output-on-failure -j"$jobs"

echo "== Batch and thread pool tests under ThreadSanitizer"
cmake -S . -B build/tsan -DZEPHLAR_TESTS=ON -DZEPHLAR_PYTHON=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build build/tsan -j"$jobs" --target zephlar_tests
TSAN_OPTIONS=halt_on_error=1 build/tsan/zephlar_tests --gtest_filter='Batch*:Pool*'

echo "== Lint and types: ruff and mypy over the package"
# In their own environment with the test extra (zephlar's own extras expanded), so that mypy
# sees the libraries the package is written against.
mapfile -t checkers < <(python3 - <<'EOF'
import re, tomllib
extras = tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]
def expand(extra):
    for requirement in extras[extra]:
        own = re.fullmatch(r"zephlar\[(.*)\]", requirement)
        yield from (r for name in own.group(1).split(",") for r in expand(name)) if own else [requirement]
print("\n".join(sorted(set(expand("test")))))
EOF
)
python3 -m venv build/checkers
build/checkers/bin/python -m pip install -q --disable-pip-version-check "${checkers[@]}"
build/checkers/bin/ruff check python/zephlar
build/checkers/bin/mypy

# The Python package as users get it: the release built (the sdist, and from it a wheel per
# CPython 3.11 to 3.14), and each wheel tested in a fresh virtual environment with no compiler:
# the whole Python suite on the oldest and the newest version, the quick part on the others.
echo "== Release: sdist and wheels"
bash scripts/build_wheels.sh
echo "== Python tests of the wheels"
ZEPHLAR_WHEEL_FULL=${ZEPHLAR_WHEEL_FULL:-ends} bash scripts/test_wheels.sh
