#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing sshclock need.
# Idempotent: packages already present are skipped; apt-get only, through sudo when not root.
set -euo pipefail

BUILD_PKGS=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-declarative-dev qt6-tools-dev qcoro-qt6-dev qtkeychain-qt6-dev libssl-dev
  libgl-dev libxkbcommon-dev file
)
RUN_PKGS=(
  qml6-module-qtqml qml6-module-qtqml-workerscript qml6-module-qtquick
  qml6-module-qtquick-controls qml6-module-qtquick-templates qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-dialogs qt6-translations-l10n qt6-qpa-plugins
  fonts-wqy-microhei fonts-material-design-icons-iconfont
  libsecret-1-0 gnome-keyring dbus dbus-x11
)
TEST_PKGS=(
  libgtest-dev libgmock-dev qml6-module-qttest libbenchmark-dev
  openssh-server openssh-client sshpass sudo python3 python3-asyncssh python3-cryptography
  dropbear-bin
  fish tcsh zsh busybox
  libsecret-tools xvfb xauth openbox imagemagick x11-utils
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
  at-spi2-core python3-pyatspi python3-gi gir1.2-atspi-2.0 xdotool
  desktop-file-utils appstream
  ansible-core
)

# scripts/package-check.sh: a fresh Debian tree and the package validators.
PACKAGE_PKGS=(
  debootstrap lintian desktop-file-utils appstream
)

BENCH_PKGS=(
  "${TEST_PKGS[@]}" time tshark python3-matplotlib vde-switch vde-wirefilter
)

want=("${BUILD_PKGS[@]}" "${RUN_PKGS[@]}")
if [ "${1:-}" = "--test" ]; then want+=("${TEST_PKGS[@]}"); fi
if [ "${1:-}" = "--bench" ]; then want+=("${BENCH_PKGS[@]}"); fi
if [ "${1:-}" = "--package" ]; then want+=("${PACKAGE_PKGS[@]}"); fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

# The bench's reference, chrony's one-shot query: its package is unpacked, never installed (the
# package's service would run chronyd as root with CAP_SYS_TIME, able to set this machine's
# clock). bench/delayed_link_bench.py runs the unpacked chronyd with every capability dropped.
CHRONY_ROOT=/opt/sshclock-bench/chrony
unpack_chrony() {
  [ -x "$CHRONY_ROOT/usr/sbin/chronyd" ] && return 0
  local tmp
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  (cd "$tmp" && $SUDO apt-get download -q chrony)
  $SUDO mkdir -p "$CHRONY_ROOT"
  $SUDO dpkg-deb -x "$tmp"/chrony_*.deb "$CHRONY_ROOT"
  rm -rf "$tmp"
}

if [ ${#missing[@]} -eq 0 ]; then
  if [ "${1:-}" = "--bench" ]; then unpack_chrony; fi
  exit 0
fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
if [ "${1:-}" = "--bench" ]; then unpack_chrony; fi
