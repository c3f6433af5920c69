#!/usr/bin/env bash
# Installs what is missing, builds, installs into out/ and starts the app.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
cmake --install build --prefix "$PWD/out" >/dev/null
exec "$PWD/out/bin/sshclock"
