#!/usr/bin/env bash
# Tests the wheels that build_wheels.sh left in dist/ as a user gets them: each is installed, with
# its test extra, into a fresh virtual environment of its interpreter on a root where no compiler
# works, and the Python tests run against it from outside the source tree, so that only the
# installed package can be imported. Interpreters of this machine run with its compilers hidden;
# the others in the minimal Debian root, which has none (scripts/wheel_lib.sh).
#
#   bash scripts/test_wheels.sh [WHEEL...]     (default: every wheel in dist/)
#
# Each wheel gets the whole suite, unless $ZEPHLAR_WHEEL_FULL names the versions that do ("3.11
# 3.14", or "ends": the oldest and the newest of the wheels); the others then get the quick part:
# all but the integrations with other packages (Dask, Spark, the LSP server, the grammar's readers)
# and the corpus-wide batch run.
set -euo pipefail
source "$(dirname "$0")/wheel_lib.sh"
tests=$root/tests/python
quick=(--ignore="$tests/test_engines.py" --ignore="$tests/test_engines_spark.py" --ignore="$tests/test_lsp.py"
       --ignore="$tests/test_grammar_export.py"
       --deselect=tests/python/test_batch.py::test_the_corpus_on_several_chunks_and_threads)

if [ "${1:-}" = --inside ]; then
  # One wheel, on the root without a compiler: install it, check where it is imported from, test.
  wheel=$2 python=$3 venv=$4 part=$5
  assert_no_compiler
  rm -rf "$venv"
  "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel[test]"
  cd "$(mktemp -d)"
  "$venv/bin/python" - <<'EOF'
import sys

import zephlar.core

for module in (zephlar, zephlar.core):
    assert module.__file__.startswith(sys.prefix), f"{module.__name__} is imported from {module.__file__}"
print(f"zephlar {zephlar.__version__}, imported from {zephlar.core.__file__}")
EOF
  "$venv/bin/zephlar" --version
  selection=()
  [ "$part" = quick ] && selection=("${quick[@]}")
  exec "$venv/bin/python" -m pytest -q -p no:cacheprovider -c "$root/pyproject.toml" --rootdir "$root" \
    "${selection[@]}" "$tests"
fi

wheels=()
for wheel in "${@:-$root/dist/*.whl}"; do
  for match in $wheel; do wheels+=("$(readlink -f "$match")"); done
done
[ -f "${wheels[0]:-}" ] || { echo "no wheels: run scripts/build_wheels.sh first" >&2; exit 1; }
command -v java >/dev/null || apt_install openjdk-17-jre-headless  # PySpark's JVM, for the Spark tests
wheel_version() {  # 3.11 for zephlar-0.1.0-cp311-cp311-...whl
  local tag
  tag=$(basename "$1" | cut -d- -f3)
  echo "${tag:2:1}.${tag:3}"
}
full=${ZEPHLAR_WHEEL_FULL:-}
if [ "$full" = ends ]; then
  full=$(for wheel in "${wheels[@]}"; do wheel_version "$wheel"; done | sort -V | sed -n '1p;$p' | tr '\n' ' ')
fi
export PIP_CACHE_DIR=${PIP_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/pip}
mkdir -p "$wheel_build" "$PIP_CACHE_DIR"

status=0
results=()
for wheel in "${wheels[@]}"; do
  version=$(wheel_version "$wheel")
  venv=$wheel_build/test-$(wheel_tag "$version")
  part=full
  if [ -n "$full" ] && [[ " $full " != *" $version "* ]]; then part=quick; fi
  started=$SECONDS
  python=$(host_python "$version")
  if [ -n "$python" ]; then
    echo "== Python $version tests ($part) of $(basename "$wheel"), compilers hidden"
    where="this machine ($python)"
    without_compilers bash "$root/scripts/test_wheels.sh" --inside "$wheel" "$python" "$venv" "$part" && result=passed || result=FAILED
  else
    python=$(debian_python "$version")
    [ "$part" = quick ] || debian_root_install default-jre-headless >&2  # for the Spark tests
    echo "== Python $version tests ($part) of $(basename "$wheel"), in the Debian root"
    where="the Debian root ($python)"
    in_debian_root "$root" "$(dirname "$wheel")" "$PIP_CACHE_DIR" -- \
      bash "$root/scripts/test_wheels.sh" --inside "$wheel" "$python" "$venv" "$part" && result=passed || result=FAILED
  fi
  [ "$result" = passed ] || status=1
  results+=("$result: $(basename "$wheel"), $part tests on $where, $((SECONDS - started)) s")
done
echo "== Wheel tests"
printf '%s\n' "${results[@]}"
exit $status
