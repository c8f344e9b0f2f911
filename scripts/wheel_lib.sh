# Sourced by build_wheels.sh and test_wheels.sh: the build tools, the interpreters of each CPython
# version, and the minimal Debian root (a chroot of Debian's unstable suite) that supplies the
# versions this machine lacks and serves as a root with no compiler installed.
# Needs root: chroot, and mounts inside a mount namespace of each command's own.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
wheel_build=$root/build/wheels
tools=$root/build/wheel-tools      # a venv of pinned build tools: zig, ccache, auditwheel, build
debian_root=$root/build/debian-root
wheel_versions=(3.11 3.12 3.13 3.14)
if [ -n "${ZEPHLAR_WHEEL_PYTHONS:-}" ]; then
  read -r -a wheel_versions <<<"$ZEPHLAR_WHEEL_PYTHONS"
fi

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

apt_install() {  # installs the Debian packages among the arguments that are missing on this machine
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

setup_tools() {
  if [ ! -x "$tools/bin/python" ]; then
    python3 -m venv "$tools"
  fi
  "$tools/bin/python" -m pip install -q --disable-pip-version-check -r "$root/scripts/wheel-tools.txt" \
    >"$wheel_build/tools.log" 2>&1 || { tail -n 30 "$wheel_build/tools.log"; return 1; }
  ZIG=$("$tools/bin/python" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')
  export ZIG
}

# The CPython X.Y of this machine (pyenv's or the system's), with its headers and venv; or nothing.
host_python() {
  local version=$1 candidate
  for candidate in $(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*/bin/python"$version" 2>/dev/null | sort -rV) \
                   /usr/local/bin/python"$version" /usr/bin/python"$version"; do
    [ -x "$candidate" ] || continue
    if "$candidate" - <<'EOF'
import ensurepip, os, sys, sysconfig
usable = (sys.implementation.name == "cpython" and not sysconfig.get_config_var("Py_GIL_DISABLED")
          and os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))
sys.exit(0 if usable else 1)
EOF
    then
      echo "$candidate"
      return
    fi
  done 2>/dev/null
}

# The Debian root: a minimal unstable system with no compiler, made once by debootstrap.
make_debian_root() {
  [ -f "$debian_root/.ready" ] && return
  apt_install debootstrap
  echo "== Making a minimal Debian root in $debian_root" >&2
  rm -rf "$debian_root"
  as_root debootstrap --variant=minbase --include=ca-certificates sid "$debian_root" >"$wheel_build/debootstrap.log" 2>&1 ||
    { tail -n 20 "$wheel_build/debootstrap.log"; return 1; }
  # Unstable's Release files are valid for a week; a mirror that is a little behind is still good.
  echo 'Acquire::Check-Valid-Until "false";' >"$debian_root/etc/apt/apt.conf.d/99zephlar"
  touch "$debian_root/.ready"
}

# Runs a command in the Debian root, with the given host directories mounted at the same paths:
#   in_debian_root DIR... -- COMMAND...
# The mounts live in a mount namespace of the command's own and vanish with it.
in_debian_root() {
  local binds=()
  while [ "$1" != "--" ]; do binds+=("$1"); shift; done
  shift
  as_root unshare --mount --propagation private -- bash -c '
    set -e
    root=$1; shift
    binds=()
    while [ "$1" != "--" ]; do binds+=("$1"); shift; done
    shift
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    # The network as the host has it: its host names, name servers and certificate authorities.
    for file in /etc/hosts /etc/resolv.conf /etc/ssl/certs/ca-certificates.crt; do
      [ -e "$root$file" ] || touch "$root$file"
      mount --bind "$(readlink -f "$file")" "$root$file"
    done
    for dir in "${binds[@]}"; do
      mkdir -p "$root$dir"
      mount --rbind "$dir" "$root$dir"
    done
    exec chroot "$root" /usr/bin/env -u PYTHONPATH -u PYTHONHOME -u VIRTUAL_ENV \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
  ' bash "$debian_root" "${binds[@]}" -- "$@"
}

# Installs Debian packages in the Debian root.
debian_root_install() {
  local missing=() package
  for package in "$@"; do
    chroot "$debian_root" dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return
  in_debian_root -- sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null' \
    sh "${missing[@]}"
}

# The CPython X.Y of the Debian root, installed there with its headers and venv.
debian_python() {
  local version=$1
  make_debian_root
  debian_root_install "python$version" "python$version-venv" "python$version-dev" >&2
  echo "/usr/bin/python$version"
}

wheel_tag() {  # cp311 for 3.11
  echo "cp${1/./}"
}

# Runs a command on this machine with its compilers hidden: in a mount namespace of the command's
# own, empty file systems lie over GCC's and LLVM's programs, zig and ccache (the tools' venv)
# and Rust's toolchains, so that nothing the command installs can be compiled.
without_compilers() {
  as_root unshare --mount --propagation private -- bash -c '
    set -e
    hidden=(/usr/lib/gcc /usr/libexec/gcc /usr/lib/llvm-* "$1" "${CARGO_HOME:-$HOME/.cargo}" "${RUSTUP_HOME:-$HOME/.rustup}")
    shift
    for dir in "${hidden[@]}"; do
      [ -d "$dir" ] && mount -t tmpfs -o ro,size=4k hidden "$dir"
    done
    exec "$@"
  ' bash "$tools" "$@"
}

# Fails when a C or C++ compiler, zig or Rust's works here.
assert_no_compiler() {
  local compiler
  for compiler in cc c++ gcc g++ clang clang++; do
    if command -v "$compiler" >/dev/null &&
       echo 'int main(void) { return 0; }' | "$compiler" -x c - -o /dev/null >/dev/null 2>&1; then
      echo "a compiler works here: $(command -v "$compiler")" >&2
      return 1
    fi
  done
  for compiler in "zig version" "rustc --version" "cargo --version"; do
    if $compiler >/dev/null 2>&1; then
      echo "a compiler works here: $compiler" >&2
      return 1
    fi
  done
}
