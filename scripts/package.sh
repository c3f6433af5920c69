#!/usr/bin/env bash
# Builds the Debian package sshclock_VERSION_amd64.deb (CPack) in its own release tree,
# build-package/ (or $PACKAGE_BUILD_DIR), without the tests, and prints the path of the .deb.
# scripts/package-check.sh then proves it installs and starts on a fresh Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD_DIR=${PACKAGE_BUILD_DIR:-build-package}
GEN=()
command -v ninja >/dev/null && GEN=(-G Ninja)
[ -f "$BUILD_DIR/CMakeCache.txt" ] && GEN=()
# Debian's hardening flags (lintian checks them): fortified libc calls, stack protector,
# read-only relocations bound at start.
cmake -S . -B "$BUILD_DIR" "${GEN[@]}" -DCMAKE_BUILD_TYPE=Release -DSSHCLOCK_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="-D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection -fcf-protection" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro,-z,now" >/dev/null
cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}"
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
deb=$(ls -t "$BUILD_DIR"/sshclock_*_amd64.deb | head -1)
echo "$(pwd)/$deb"
