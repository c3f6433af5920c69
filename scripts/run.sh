#!/usr/bin/env bash
# Installs what is missing, builds the app (without the tests) into build-app/, installs it
# into out/ and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD_DIR=build-app scripts/build.sh -DSSHCLOCK_TESTS=OFF
cmake --install build-app --prefix "$PWD/out" >/dev/null
exec "$PWD/out/bin/sshclock"
