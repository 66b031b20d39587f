#!/usr/bin/env bash
# Set-up from nothing: find CPython 3.12, make .venv, install the pinned
# dependencies and build the extension modules.
#
#   scripts/setup.sh run [STRATEGY_FILE] [run options]
#                                         in-place build, write the sample bundle
#                                         (data/sample) if missing, back-test the
#                                         strategy file (the sample strategy when
#                                         none is given) over it
#   scripts/setup.sh test [pytest args]   in-place build, then run the tests
#   scripts/setup.sh install              build a wheel and install it into .venv
#   scripts/setup.sh build                in-place build only (edit/test loop)
#
# Set-up and build output goes to standard error: standard output holds only
# the command's own results (the run's summary, pytest's report).
set -euo pipefail

caller=$PWD
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
venv=$root/.venv
mode=${1:-build}
shift || true

find_python() {
  local c
  for c in "${ZV_PYTHON:-}" python3.12 \
           "$(command -v pyenv >/dev/null 2>&1 && pyenv root 2>/dev/null)"/versions/3.12*/bin/python3.12 \
           "$HOME"/.pyenv/versions/3.12*/bin/python3.12 /usr/local/bin/python3.12 /usr/bin/python3.12; do
    [ -n "$c" ] || continue
    if command -v "$c" >/dev/null 2>&1 && \
       "$c" -c 'import sys, venv; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
      command -v "$c"; return 0
    fi
  done
  return 1
}

if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))'; then
  py=$(find_python) || { echo "CPython 3.12 not found (set ZV_PYTHON)" >&2; exit 1; }
  echo "using $py" >&2
  rm -rf "$venv"
  "$py" -m venv "$venv" >&2
fi

# Install the pinned tools once per change of the requirement files.
stamp=$venv/.requirements.sha
want=$(cat requirements.txt requirements-dev.txt | sha256sum | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip >&2
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r requirements-dev.txt 2>&1 | { grep -v "^WARNING: Location" || true; } >&2
  echo "$want" > "$stamp"
fi

jobs=$(nproc 2>/dev/null || echo 2)

# ZV_BUILD_DIR picks another build tree and ZV_TARGETS (CMake target names,
# such as zenvora_utils_repr) limits the build to some modules.
inplace_build() {
  local build=${ZV_BUILD_DIR:-$root/build/dev}
  if [ ! -f "$build/build.ninja" ]; then
    "$venv/bin/cmake" -S "$root" -B "$build" -G Ninja \
      -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
      -DCMAKE_BUILD_TYPE=Release -DZV_INPLACE=ON \
      -DPython_EXECUTABLE="$venv/bin/python" \
      -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" >/dev/null
  fi
  # shellcheck disable=SC2086
  "$venv/bin/cmake" --build "$build" -j "$jobs" ${ZV_TARGETS:+--target $ZV_TARGETS} >&2
}

case "$mode" in
  build)
    inplace_build ;;
  run)
    inplace_build
    export PYTHONPATH="$root/src${PYTHONPATH:+:$PYTHONPATH}"
    data=${ZV_SAMPLE_BUNDLE:-$root/data/sample}
    case $data in /*) ;; *) data=$caller/$data ;; esac
    # written again when the bundle writers changed since it was written
    writer=$(sha256sum src/zenvora/backtest/sample_bundle.py | cut -d' ' -f1)
    if [ "$(cat "$data/.complete" 2>/dev/null)" != "$writer" ]; then
      "$venv/bin/python" -m zenvora make-sample-bundle "$data" >&2
      echo "$writer" > "$data/.complete"
    fi
    strategy=$root/src/zenvora/backtest/sample_strategy.py
    if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then strategy=$1; shift; fi
    # Paths given on the command line name files from where it was typed.
    cd "$caller"
    exec "$venv/bin/python" -m zenvora run "$strategy" --bundle "$data" \
      --start 2005-01-04 --end 2012-09-03 --benchmark 000300.XSHG "$@" ;;
  test)
    inplace_build
    exec "$venv/bin/python" -m pytest -q "$@" ;;
  install)
    CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$venv/bin/python" -m pip install -q --disable-pip-version-check \
      --no-build-isolation --no-deps --force-reinstall \
      --config-settings=build-dir="$root/build/wheel" "$root" >&2
    echo "zenvora installed into $venv" ;;
  *)
    echo "usage: scripts/setup.sh {run [STRATEGY_FILE]|test|install|build} [args]" >&2; exit 2 ;;
esac
