#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring Secret Service,
# and a throwaway HOME so the real keyring is never touched. Exits with the command's status.
set -euo pipefail
tmp_home=$(mktemp -d /tmp/sshclock-keyring.XXXXXX)
# Not exec'd below, so that this trap runs and the throwaway HOME goes away.
trap 'rm -rf "$tmp_home"' EXIT
export HOME="$tmp_home"
export XDG_DATA_HOME="$tmp_home/.local/share" XDG_CONFIG_HOME="$tmp_home/.config"
export XDG_RUNTIME_DIR="$tmp_home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
status=0
dbus-run-session -- bash -c '
  set -euo pipefail
  printf %s "sshclock-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # The bus would otherwise start a second, locked daemon on the first request that comes
  # before this one has taken its name.
  for _ in $(seq 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
         grep -q "boolean true"; then
      exec "$@"
    fi
    sleep 0.1
  done
  echo "with-keyring: the Secret Service did not come up" >&2
  exit 1' _ "$@" || status=$?
exit "$status"
