#!/usr/bin/env bash
# Builds the parse fuzzer with AddressSanitizer and UndefinedBehaviorSanitizer and runs it.
#
#   fuzz/run.sh [seconds]      fuzz for that long (default 60), one job
#   fuzz/run.sh FILE...        run the given inputs once each (reproduce a crash-*, leak-*, ...)
#
# With a clang that can compile libstdc++ 12's <expected> (clang 16 or later; apt-get install
# clang-16 libclang-rt-16-dev) the target links with libFuzzer. clang 14 cannot (it lacks
# conditionally trivial special members), so without a newer clang the target is built with g++
# and the standalone driver of fuzz/driver.cpp, which takes the same command line.
#
# The growing corpus is kept in fuzz/corpus-run/ (seeded from fuzz/seeds/); failing inputs are
# written to fuzz/artifacts/. Override the compiler with FUZZ_CXX=... .
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
cat >"$probe/expected.cpp" <<'CPP'
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t size) {
  std::expected<std::size_t, std::string> e = size;
  return e.has_value() ? 0 : 1;
}
CPP
# clang 16 implements what libstdc++ 12's <expected> needs but still reports the older concepts
# level, which hides the header's contents; it is told the level it supports.
CONCEPTS_FLAGS="-D__cpp_concepts=202002L -Wno-macro-redefined"
works() { "$1" -std=c++2b $2 -fsanitize=fuzzer,address "$probe/expected.cpp" -o "$probe/a.out" >/dev/null 2>&1; }

cxx=g++
libfuzzer=OFF
extra_flags=
candidates=(clang++ clang++-19 clang++-18 clang++-17 clang++-16)
[ -n "${FUZZ_CXX:-}" ] && candidates=("$FUZZ_CXX")
for candidate in "${candidates[@]}"; do
  command -v "$candidate" >/dev/null || continue
  for flags in "" "$CONCEPTS_FLAGS"; do
    if works "$candidate" "$flags"; then
      cxx=$candidate libfuzzer=ON extra_flags=$flags
      break 2
    fi
  done
done
[ -n "${FUZZ_CXX:-}" ] && [ "$libfuzzer" = OFF ] && cxx=$FUZZ_CXX

build="$root/build-fuzz/$([ "$libfuzzer" = ON ] && echo libfuzzer || echo driver)"
mkdir -p "$build"
if ! { cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$extra_flags" \
         -DZEPHLAR_LIBFUZZER="$libfuzzer" &&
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
echo "fuzzing for $seconds s with $cxx ($([ "$libfuzzer" = ON ] && echo libFuzzer || echo standalone driver))"
extra=()
[ "$libfuzzer" = ON ] && extra=(-use_value_profile=1 -print_final_stats=1)
exec "$fuzzer" -max_total_time="$seconds" -max_len=8192 -timeout=10 -report_slow_units=1 \
  -dict=fuzz/alpha.dict -artifact_prefix=fuzz/artifacts/ "${extra[@]}" fuzz/corpus-run fuzz/seeds
