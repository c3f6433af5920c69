#!/usr/bin/env bash
# Writes docs/screenshots/<shot>.png from the real window under Xvfb (offscreen draws no
# Material shadows or backgrounds). Usage: scripts/screenshots.sh [shot...]; no argument takes
# every shot below. To add a screen: give it a name in the `shots` table of
# tests/main/screenshot_tool.cpp (a function that puts the window in that state, and one that
# tidies up after), then add the name to SHOTS here. Builds into $BUILD_DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
# history before home-servers: that shot's summing notice would still cover the record.
SHOTS=(home date-picker time-picker ssh home-500x500 home-400x300 servers history home-servers)
[ $# -gt 0 ] && SHOTS=("$@")
cmake --build "$BUILD_DIR" --target sshclock_screenshots >/dev/null
mkdir -p docs/screenshots
tool="$BUILD_DIR/tests/main/sshclock_screenshots"
# Run from a scratch directory so the settings screen finds no real ssh_config.json.
work=$(mktemp -d /tmp/sshclock-shots.XXXXXX)
trap 'rm -rf "$work"' EXIT
out=$(pwd)/docs/screenshots
(cd "$work" && LANG=en_US.UTF-8 xvfb-run -a -s "-screen 0 1280x1024x24" "$OLDPWD/$tool" "$out" "${SHOTS[@]}")
ls -1 "${SHOTS[@]/#/docs/screenshots/}" 2>/dev/null | sed 's/$/.png/' >/dev/null || true
echo "wrote: ${SHOTS[*]/%/.png} in docs/screenshots/"
