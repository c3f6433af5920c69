#!/usr/bin/env bash
# Builds the whole tree and its tests (unit, settings store, screens offscreen, hostile-server,
# interop, the end-to-end flow) with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ and runs them like scripts/test.sh does (scripts/run-ctest.sh: real-server tests
# through sudo when not root, no unexpected skips).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${ASAN_BUILD_DIR:-build-asan}
GEN=()
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ] && command -v ninja >/dev/null; then GEN=(-G Ninja); fi
# Options every time, so a build tree made with other options is brought in line.
cmake -S . -B "$BUILD_DIR" "${GEN[@]}" -DCMAKE_BUILD_TYPE=Debug -DSSHCLOCK_GUI=ON \
  -DSSHCLOCK_TESTS=ON -DSSHCLOCK_SANITIZE=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
# The point of this run is the SSH code under real and hostile servers and the screens'
# coroutines: fail rather than pass quietly when a configuration change has dropped them.
count() { ctest --test-dir "$BUILD_DIR" -N "$@" | sed -n 's/^Total Tests: //p'; }
interop=$(count -L 'interop|slow'); hostile=$(count -R '^Table/HostileServer[.]')
screens=$(count -R '^(SSHPage|DateTimes|HomePageView|SSHPageView|AppFlow|config_manager[.])')
all=$(count)
echo "sanitizer run: $all tests ($interop interop, $hostile hostile-server, $screens store/screens)"
if [ "${interop:-0}" -eq 0 ] || [ "${hostile:-0}" -eq 0 ] || [ "${screens:-0}" -eq 0 ]; then
  echo "interop, hostile-server or store/screen tests missing from $BUILD_DIR" >&2; exit 1
fi
scripts/run-ctest.sh "$BUILD_DIR" \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  LSAN_OPTIONS=suppressions="$PWD/scripts/lsan.supp":print_suppressions=0
