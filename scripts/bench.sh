#!/usr/bin/env bash
# Builds a release tree with the benchmarks into build-bench/ and runs bench/run_bench.py:
# sshclock-exec vs OpenSSH's ssh on one private sshd, bulk throughput, crypto micro-benchmarks,
# the app's first frame, memory and idle CPU. Writes docs/performance.md.generated and
# docs/performance.png (docs/performance.md is the reviewed copy). Needs root for the sshd.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --bench
[ "$(id -u)" -eq 0 ] && scripts/setup-test-peers.sh || sudo scripts/setup-test-peers.sh
BUILD_DIR=${BUILD_DIR:-build-bench}
GEN=(); command -v ninja >/dev/null && GEN=(-G Ninja)
[ -f "$BUILD_DIR/CMakeCache.txt" ] || cmake -S . -B "$BUILD_DIR" "${GEN[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DSSHCLOCK_BENCH=ON -DSSHCLOCK_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
exec /usr/bin/python3 bench/run_bench.py --build "$BUILD_DIR" "$@"
