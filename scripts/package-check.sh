#!/usr/bin/env bash
# Proves the Debian package on a clean system: a fresh Debian 12 tree made by debootstrap,
# the .deb installed there with apt-get (so a missing dependency fails), the app started
# offscreen for 5 s with no QML error, sshclock-exec --version; then desktop-file-validate,
# appstreamcli validate --no-net and lintian (no errors; the warnings that stay are listed with
# their reasons in docs/packaging.md). Needs root (debootstrap, chroot) and Debian's mirror.
#   scripts/package-check.sh [path/to/sshclock_VERSION_amd64.deb]
# Without an argument it builds the package with scripts/package.sh first.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "package-check: needs root (debootstrap, chroot)" >&2; exit 1; }
scripts/install-deps.sh --package
deb=${1:-$(scripts/package.sh | tail -1)}
deb=$(realpath "$deb")
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

root=$(mktemp -d /var/tmp/sshclock-package-check.XXXXXX)
chmod 755 "$root" # apt downloads as _apt inside the tree
cleanup() {
  for m in proc dev/pts; do
    if mountpoint -q "$root/$m"; then umount "$root/$m"; fi
  done
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT
step() { printf '== %s\n' "$*"; }

step "debootstrap bookworm (minbase) into $root"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
  { cat "$root.debootstrap.log" >&2; rm -f "$root.debootstrap.log"; exit 1; }
rm -f "$root.debootstrap.log"
cat >"$root/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb ${DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security} bookworm-security main
SOURCES
mount -t proc proc "$root/proc"
mkdir -p "$root/dev/pts" && mount -t devpts devpts "$root/dev/pts"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

step "apt-get install ./$(basename "$deb") (no recommends)"
cp "$deb" "$root/tmp/"
in_root apt-get update -q >/dev/null
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  "./tmp/$(basename "$deb")" >"$root/tmp/apt.log" 2>&1 || { cat "$root/tmp/apt.log" >&2; exit 1; }
grep -E 'newly installed|^Setting up sshclock' "$root/tmp/apt.log"
in_root dpkg-query -W -f='${Package} ${Version} ${Status}\n' sshclock

step "sshclock offscreen for 5 s"
mkdir -p "$root/tmp/run" && chmod 700 "$root/tmp/run"
status=0
in_root env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/tmp/run \
  sh -c 'cd /tmp && exec timeout 5 sshclock' >"$root/tmp/app.log" 2>&1 || status=$?
cat "$root/tmp/app.log"
if [ "$status" -ne 124 ]; then
  echo "package-check: sshclock ended with status $status before 5 s" >&2; exit 1
fi
if grep -v 'credential store (Secret Service) unavailable' "$root/tmp/app.log" |
   grep -Eiq 'qrc:|\.qml|is not installed|plugin|cannot|failed|error'; then
  echo "package-check: the app logged a QML or start-up error (above)" >&2; exit 1
fi

step "--version and --help"
in_root sshclock-exec --version
in_root sshclock --version
in_root sshclock-exec --help >/dev/null
in_root sshclock --help >/dev/null
if [ -x "$root/usr/bin/sshclock-time" ]; then in_root sshclock-time --version; fi
in_root sh -c 'for p in /usr/bin/sshclock*; do
  [ -f /usr/share/man/man1/$(basename "$p").1.gz ] || { echo "no man page for $p" >&2; exit 1; }
done'

step "desktop-file-validate"
desktop-file-validate "$root"/usr/share/applications/*.desktop
step "appstreamcli validate --no-net"
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml
step "lintian"
lintian --fail-on error --display-info "$deb"
echo "package-check: passed"
