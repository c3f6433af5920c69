#!/usr/bin/env bash
# Builds the SSH library and its tests (unit, hostile-server, interop) with AddressSanitizer
# and UndefinedBehaviorSanitizer into build-asan/ and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${ASAN_BUILD_DIR:-build-asan}
GEN=(); command -v ninja >/dev/null && GEN=(-G Ninja)
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" "${GEN[@]}" -DCMAKE_BUILD_TYPE=Debug -DSSHCLOCK_GUI=OFF \
    -DSSHCLOCK_SANITIZE=ON >/dev/null
fi
cmake --build "$BUILD_DIR" -j"$(nproc)"
# The point of this run is the SSH code under real and hostile servers: fail rather than pass
# quietly when a configuration change has dropped those tests from the build.
count() { ctest --test-dir "$BUILD_DIR" -N "$@" | sed -n 's/^Total Tests: //p'; }
interop=$(count -L 'interop|slow'); hostile=$(count -R '^Table/HostileServer[.]'); all=$(count)
echo "sanitizer run: $all tests ($interop interop, $hostile hostile-server)"
if [ "${interop:-0}" -eq 0 ] || [ "${hostile:-0}" -eq 0 ]; then
  echo "interop or hostile-server tests missing from $BUILD_DIR" >&2; exit 1
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" --timeout 600
