#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit, store, screen, interop and
# hostile-server tests, then the same core tests under AddressSanitizer + UBSan, then each fuzz
# target for a short run, then the Debian package on a fresh Debian tree. Needs root for the
# test user, the private sshd and debootstrap (CI runs as root).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
scripts/build.sh
# The test user and /run/sshd for the private sshd and asyncssh peers (root; idempotent).
if [ "$(id -u)" -eq 0 ]; then scripts/setup-test-peers.sh; else sudo scripts/setup-test-peers.sh; fi
# The test command runs ctest inside a private D-Bus session with an unlocked keyring.
scripts/with-keyring.sh ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600
if [ -x scripts/test-sanitizers.sh ]; then scripts/test-sanitizers.sh; fi
if [ -x scripts/fuzz.sh ]; then scripts/fuzz.sh --short; fi
# The Debian package on a fresh debootstrap tree (about 5 min with its release build; needs root
# and Debian's mirror; docs/packaging.md).
if [ "$(id -u)" -eq 0 ]; then scripts/package-check.sh; else sudo scripts/package-check.sh; fi
echo "all tests passed"
