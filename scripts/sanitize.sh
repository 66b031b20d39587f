#!/usr/bin/env bash
# Build every extension module with AddressSanitizer into a separate copy of
# the package and run the test suite (crash sweep included) against it.
#   scripts/sanitize.sh [pytest args]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# the venv and its tools; their build is shown only when it fails
if ! built=$("$root/scripts/setup.sh" build 2>&1); then
  echo "$built" >&2
  exit 1
fi
venv=$root/.venv
work=$root/build/asan-tree
build=$root/build/asan

# A copy of the sources, so the sanitized modules never replace the normal ones.
mkdir -p "$work"
rm -rf "$work/cpp" "$work/src" "$work/tests"
cp -a "$root/CMakeLists.txt" "$root/pyproject.toml" "$root/cpp" "$root/src" "$root/tests" "$work/"
find "$work/src" -name '*.so' -delete   # ninja relinks its own sanitized ones, libzvcore.so included
if [ ! -f "$build/build.ninja" ]; then
  "$venv/bin/cmake" -S "$work" -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_INPLACE=ON -DPython_EXECUTABLE="$venv/bin/python" \
    -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" \
    -DCMAKE_CXX_FLAGS="-fsanitize=address -fno-omit-frame-pointer" \
    -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address" >/dev/null
fi
"$venv/bin/cmake" --build "$build" -j "$(nproc 2>/dev/null || echo 2)"

# The interpreter is not instrumented: preload the runtime (and libstdc++, so
# the runtime finds the real __cxa_throw). Huge requests must fail as
# MemoryError, and the sweep's address-space cap cannot hold ASan's shadow.
cd "$work"
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1
export ZV_NO_MEMORY_LIMIT=1
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
exec "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
