#!/usr/bin/env bash
# Builds the release in dist/: the sdist, and from it one wheel per CPython version (3.11 to 3.14)
# for x86_64 Linux with glibc 2.17 or newer (manylinux2014). zig compiles them for glibc 2.17 with
# its own libc++ linked in statically (scripts/zig/toolchain.cmake), so no compiler or C++ runtime
# of the target machine is needed; auditwheel must place each wheel in manylinux_2_17. Versions
# this machine has no interpreter of come from a minimal Debian root (scripts/wheel_lib.sh).
#
#   bash scripts/build_wheels.sh [VERSION...]     (default: 3.11 3.12 3.13 3.14, or $ZEPHLAR_WHEEL_PYTHONS)
#
# Runs as root (for the Debian root). scripts/test_wheels.sh tests what this builds.
set -euo pipefail
source "$(dirname "$0")/wheel_lib.sh"
[ $# -gt 0 ] && wheel_versions=("$@")
expected_policy=manylinux_2_17_x86_64
dist=$root/dist
started=$SECONDS

mkdir -p "$wheel_build"
setup_tools
apt_install ca-certificates  # for the Debian root's network, mounted from here

echo "== sdist"
rm -rf "$dist" "$wheel_build/raw" "$wheel_build/src"
"$tools/bin/python" -m build --sdist --outdir "$dist" "$root" >"$wheel_build/sdist.log" 2>&1 ||
  { tail -n 30 "$wheel_build/sdist.log"; exit 1; }
sdist=$(ls "$dist"/zephlar-*.tar.gz)
# The wheels are built from the unpacked sdist, which proves it holds everything a build needs.
mkdir -p "$wheel_build/src"
tar -xzf "$sdist" -C "$wheel_build/src"
src=$(ls -d "$wheel_build"/src/zephlar-*)
echo "$(basename "$sdist") ($(du -k "$sdist" | cut -f1) KiB)"

export CMAKE_TOOLCHAIN_FILE=$src/scripts/zig/toolchain.cmake
export CMAKE_C_COMPILER_LAUNCHER=$tools/bin/ccache CMAKE_CXX_COMPILER_LAUNCHER=$tools/bin/ccache
export CMAKE_BUILD_PARALLEL_LEVEL=${ZEPHLAR_JOBS:-2}
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zephlar-wheels-ccache}
export CCACHE_COMPILERCHECK="string:zig $("$ZIG" version)"
export ZIG_GLOBAL_CACHE_DIR=${ZIG_GLOBAL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zig}
export PIP_CACHE_DIR=${PIP_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/pip}
mkdir -p "$CCACHE_DIR" "$ZIG_GLOBAL_CACHE_DIR" "$PIP_CACHE_DIR"
# Debian's pyconfig.h includes <x86_64-linux-gnu/python3.X/pyconfig.h> from the system's include
# path, which zig, with its own libc headers, does not search: a directory that holds only that
# prefix, searched last.
multiarch=$wheel_build/multiarch-include
mkdir -p "$multiarch"
ln -sfn /usr/include/x86_64-linux-gnu "$multiarch/x86_64-linux-gnu"
export CFLAGS="-idirafter $multiarch" CXXFLAGS="-idirafter $multiarch"
"$tools/bin/ccache" --zero-stats >/dev/null

for version in "${wheel_versions[@]}"; do
  tag=$(wheel_tag "$version")
  venv=$wheel_build/build-$tag
  log=$wheel_build/build-$tag.log
  rm -rf "$venv"
  python=$(host_python "$version")
  if [ -n "$python" ]; then
    echo "== Wheel for CPython $version ($python)"
    run=()
  else
    python=$(debian_python "$version")
    echo "== Wheel for CPython $version (the Debian root's $python)"
    run=(in_debian_root "$root" "$CCACHE_DIR" "$ZIG_GLOBAL_CACHE_DIR" "$PIP_CACHE_DIR" --)
  fi
  step_started=$SECONDS
  if ! "${run[@]}" "$python" -m venv "$venv" >"$log" 2>&1 ||
     ! "${run[@]}" "$venv/bin/python" -m pip wheel -v --no-deps --disable-pip-version-check \
         --wheel-dir "$wheel_build/raw" "$src" >>"$log" 2>&1; then
    tail -n 40 "$log"
    exit 1
  fi
  echo "built in $((SECONDS - step_started)) s"
done
"$tools/bin/ccache" --show-stats | grep -E "Hits|Misses" | head -n 2

echo "== auditwheel"
for wheel in "$wheel_build"/raw/*.whl; do
  # With nothing to graft (the C++ runtime is inside the module), repair only retags the wheel.
  PATH=$tools/bin:$PATH "$tools/bin/auditwheel" repair --plat "$expected_policy" --wheel-dir "$dist" "$wheel" >"$wheel_build/repair.log" 2>&1 ||
    { cat "$wheel_build/repair.log"; exit 1; }
done
status=0
for wheel in "$dist"/*.whl; do
  "$tools/bin/auditwheel" show "$wheel"
done
"$tools/bin/python" "$root/scripts/check_wheels.py" --policy "$expected_policy" --pyproject "$root/pyproject.toml" \
  "$dist"/*.whl || status=1
"$tools/bin/twine" check --strict "$dist"/* || status=1

echo "== dist/ ($((SECONDS - started)) s)"
ls -l "$dist"
exit $status
