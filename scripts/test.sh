#!/usr/bin/env bash
# Installs everything the tests need and runs every test: the C++ unit tests (plainly, under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the batch's under ThreadSanitizer), then the
# Python tests on the default Python and on the newest Python 3 of the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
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
cmake -S . -B build/tests -DZEPHLAR_TESTS=ON -DZEPHLAR_PYTHON=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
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

# The Python package, in a fresh virtual environment per interpreter.
pythons=(python3)
newest=$(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.* 2>/dev/null | sort -V | tail -n 1 || true)
if [ -n "$newest" ] && [ -x "$newest/bin/python3" ]; then
  if [ "$("$newest/bin/python3" -c 'import sys; print(sys.version_info >= (3, 11))')" = True ] &&
     [ "$("$newest/bin/python3" -c 'import sys; print(sys.version)')" != "$(python3 -c 'import sys; print(sys.version)')" ]; then
    pythons+=("$newest/bin/python3")
  fi
fi
for python in "${pythons[@]}"; do
  version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  echo "== Python $version tests"
  venv="$root/build/venv-$version"
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q "$root[test]"
  (cd "$root" && "$venv/bin/python" -m pytest -q tests/python)
done
