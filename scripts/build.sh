#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR) with every warning on. Options (-D...) go to
# cmake every time, so they also change a build tree that already exists.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
GEN=()
# The generator can only be chosen when the tree is made.
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ] && command -v ninja >/dev/null; then GEN=(-G Ninja); fi
cmake -S . -B "$BUILD_DIR" "${GEN[@]}" "$@"
cmake --build "$BUILD_DIR" -j"$(nproc)"
