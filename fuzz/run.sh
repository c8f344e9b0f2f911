#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, and runs
# them: parse, normal (the normal form), lint, complete (completion) and lines (the batch's line
# splitter).
#
#   fuzz/run.sh [seconds]            fuzz every target, one after the other, for that long in all
#                                    (default 60), each for its share
#   fuzz/run.sh TARGET [seconds]     fuzz one target for that long (default 60)
#   fuzz/run.sh TARGET FILE...       run the given inputs once each (reproduce a crash-*, leak-*, ...)
#   fuzz/run.sh FILE...              the same with the parse target
#
# The compiler is Debian's clang 16 with its libFuzzer runtime, installed here when missing. Each
# target's growing corpus is kept in fuzz/corpus-run/TARGET/ (seeded from fuzz/seeds/); failing
# inputs are written to fuzz/artifacts/TARGET-crash-... . Override the compiler with FUZZ_CXX=... .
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
  echo "building the fuzz targets failed; the whole log is $build/build.log" >&2
  exit 1
fi
targets=(parse normal lint complete lines)
# Shares of the time for a run of every target: the parser sees the most, the splitter the least.
shares=(4 3 3 3 1)
mkdir -p fuzz/corpus-run fuzz/artifacts

export ASAN_OPTIONS="${ASAN_OPTIONS:-handle_abort=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

is_target() {
  local t
  for t in "${targets[@]}"; do [ "$t" = "$1" ] && return 0; done
  return 1
}

fuzz() {  # fuzz TARGET SECONDS
  local target=$1 seconds=$2 max_len=8192
  # Completion checks each input through some hundred completions of its prefixes: shorter
  # inputs, many more of them.
  [ "$target" = complete ] && max_len=512
  mkdir -p "fuzz/corpus-run/$target"
  echo "== fuzzing $target for $seconds s with $cxx and libFuzzer"
  "$build/${target}_fuzzer" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -report_slow_units=1 \
    -use_value_profile=1 -print_final_stats=1 \
    -dict=fuzz/alpha.dict -artifact_prefix="fuzz/artifacts/$target-" "fuzz/corpus-run/$target" fuzz/seeds
}

if [ $# -gt 0 ] && is_target "$1"; then
  target=$1
  shift
  if [ $# -gt 0 ] && [ -f "$1" ]; then
    exec "$build/${target}_fuzzer" "$@"
  fi
  fuzz "$target" "${1:-60}"
  exit
fi

if [ $# -gt 0 ] && [ -f "$1" ]; then
  exec "$build/parse_fuzzer" "$@"
fi

seconds=${1:-60}
total_shares=0
for share in "${shares[@]}"; do total_shares=$((total_shares + share)); done
# Every target runs even when one before it fails; the run fails if any did.
failed=()
for i in "${!targets[@]}"; do
  fuzz "${targets[$i]}" $(( (seconds * shares[i] + total_shares - 1) / total_shares )) || failed+=("${targets[$i]}")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in fuzz/artifacts/)" >&2
  exit 1
fi
