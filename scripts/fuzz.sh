#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 (ASan + UBSan) into build-fuzz/ and runs each one.
#   scripts/fuzz.sh --short        a few seconds per target (part of the test command)
#   scripts/fuzz.sh [SECONDS]      each target for SECONDS (default 300), corpus grows in place
# A crash leaves its input in fuzz/artifacts/; add it to the target's corpus once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=300
[ "${1:-}" = "--short" ] && secs=${FUZZ_SHORT_SECONDS:-4}
[[ "${1:-}" =~ ^[0-9]+$ ]] && secs=$1
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
GEN=()
# The generator and compiler can only be chosen when the tree is made; the options are passed
# every time, so a tree made with other options is brought in line.
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then GEN=(-G Ninja); fi
CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD_DIR" "${GEN[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSSHCLOCK_GUI=OFF -DSSHCLOCK_TESTS=OFF -DSSHCLOCK_FUZZ=ON \
  -DSSHCLOCK_SANITIZE=ON >/dev/null
# Only the fuzz targets and what they link: the Qt driver and tools are not needed here.
cmake --build "$BUILD_DIR" --target fuzz_all -j"$(nproc)"
mkdir -p fuzz/artifacts
status=0
ran=0
for bin in "$BUILD_DIR"/fuzz/fuzz_*; do
  [ -f "$bin" ] && [ -x "$bin" ] || continue
  name=$(basename "$bin"); name=${name#fuzz_}
  ran=$((ran + 1))
  seeds=fuzz/corpus/$name
  mkdir -p "$seeds"
  work=$(mktemp -d)
  echo "== fuzz $name for ${secs}s"
  # In --short runs the committed corpus is read but not written: new inputs go to a temp dir.
  if [ "${1:-}" = "--short" ]; then dirs=("$work" "$seeds"); else dirs=("$seeds"); fi
  if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
       "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix=fuzz/artifacts/"$name"- -print_final_stats=1 "${dirs[@]}" \
       >"$work/log" 2>&1; then
    tail -40 "$work/log"; status=1
  else
    grep -E 'stat::number_of_executed_units|Done' "$work/log" | tail -2 || true
  fi
  rm -rf "$work"
done
if [ "$ran" -eq 0 ]; then
  echo "fuzz: no fuzz target found in $BUILD_DIR/fuzz" >&2
  exit 1
fi
echo "== fuzz: $ran targets ran"
exit $status
