#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit, store, screen, interop and
# hostile-server tests, then the same tests under AddressSanitizer + UBSan, then each fuzz
# target for a short run, then the Debian package on a fresh Debian tree. The real-server tests
# need root: as root (CI) everything runs here;
# as an ordinary user they run through sudo, and the run fails rather than skip them
# (scripts/run-ctest.sh). Each ctest run ends with a line of what ran and what skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
# `sudo -n true` first: with a NOPASSWD rule beside a password one (the sudo group), `sudo -v`
# still asks, though every command would run without.
if [ "$(id -u)" -ne 0 ] && { ! command -v sudo >/dev/null || ! { sudo -n true 2>/dev/null || sudo -v; }; }; then
  echo "test.sh: needs root for the test user, the private sshd and the real-server tests;" \
       "run it as root or as a user with sudo." >&2
  exit 1
fi
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo -- "$@"; fi; }
scripts/install-deps.sh --test
scripts/build.sh
# The test user and /run/sshd for the private sshd and asyncssh peers (root; idempotent).
as_root scripts/setup-test-peers.sh
scripts/run-ctest.sh build
scripts/test-sanitizers.sh
scripts/fuzz.sh --short
# The Debian package on a fresh debootstrap tree (about 5 min with its release build; needs root
# and Debian's mirror; docs/packaging.md).
as_root scripts/package-check.sh
echo "all tests passed"
