#!/usr/bin/env bash
# Builds the parse fuzzer with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, and runs it.
#
#   fuzz/run.sh [seconds]      fuzz for that long (default 60), one job
#   fuzz/run.sh FILE...        run the given inputs once each (reproduce a crash-*, leak-*, ...)
#
# The compiler is Debian's clang 16 with its libFuzzer runtime, installed here when missing. The
# growing corpus is kept in fuzz/corpus-run/ (seeded from fuzz/seeds/); failing inputs are written
# to fuzz/artifacts/. Override the compiler with FUZZ_CXX=... .
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

cxx=${FUZZ_CXX:-clang++-16}
if ! command -v "$cxx" >/dev/null || ! ls /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  if [ -z "${FUZZ_CXX:-}" ]; then
    echo "installing clang 16 and its libFuzzer runtime"
    sudo=()
    [ "$(id -u)" = 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-16 libclang-rt-16-dev >/dev/null
  fi
fi

# clang 16 implements what libstdc++ 12's <expected> needs but still reports the older concepts
# level, which hides the header's contents; it is told the level it supports.
extra_flags="-D__cpp_concepts=202002L -Wno-macro-redefined"

build="$root/build-fuzz/libfuzzer"
mkdir -p "$build"
if ! { cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$extra_flags" &&
       cmake --build "$build" -j2; } >"$build/build.log" 2>&1; then
  tail -n 40 "$build/build.log"
  echo "building the fuzzer failed; the whole log is $build/build.log" >&2
  exit 1
fi
fuzzer="$build/parse_fuzzer"
mkdir -p fuzz/corpus-run fuzz/artifacts

export ASAN_OPTIONS="${ASAN_OPTIONS:-handle_abort=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

if [ $# -gt 0 ] && [ -f "$1" ]; then
  exec "$fuzzer" "$@"
fi

seconds=${1:-60}
echo "fuzzing for $seconds s with $cxx and libFuzzer"
exec "$fuzzer" -max_total_time="$seconds" -max_len=8192 -timeout=10 -report_slow_units=1 \
  -use_value_profile=1 -print_final_stats=1 \
  -dict=fuzz/alpha.dict -artifact_prefix=fuzz/artifacts/ fuzz/corpus-run fuzz/seeds
