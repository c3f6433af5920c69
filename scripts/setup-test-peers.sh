#!/usr/bin/env bash
# Prepares this machine for the interop tests' private SSH servers. Idempotent; needs root.
#  - the test user "sshclock-test" with the password "sshclock-pw-Ö1" (UTF-8; the "Ö" checks
#    that a non-ASCII password survives the client's encoding and the server's check),
#  - the user "sshclock-keys" (same password) for the dropbear key-login test: dropbear only
#    reads ~/.ssh/authorized_keys, and the shared test user's home is not for tests to write,
#  - /run/sshd, the privilege-separation directory that sshd insists on,
#  - users of their own for the login-shell and dotfile tests of the clock (same password):
#    sshclock-sh-{bash,dash,fish,tcsh,zsh} with that login shell, and sshclock-rc-{banner,
#    slow,number}, bash users whose ~/.bashrc prints a banner, sleeps 1.2 s before a line, or
#    prints a bare number (Debian's bash reads ~/.bashrc for ssh commands). Their dotfiles are
#    written anew on every run; sshclock-test's shell and dotfiles are never touched.
# It starts nothing: each test starts its own sshd on a free loopback port and stops it again.
set -euo pipefail

TEST_USER="sshclock-test"
TEST_PASSWORD="sshclock-pw-Ö1"

if [ "$(id -u)" -ne 0 ]; then
  echo "setup-test-peers.sh: needs root (creates the user $TEST_USER and /run/sshd)" >&2
  exit 1
fi

mkdir -p /run/sshd
chmod 755 /run/sshd

if ! id "$TEST_USER" >/dev/null 2>&1; then
  useradd --create-home --shell /bin/sh "$TEST_USER"
fi
# Set the password every time: cheap, and it repairs a user left with another password.
printf '%s:%s\n' "$TEST_USER" "$TEST_PASSWORD" | chpasswd
# A locked or expired account would make sshd refuse the right password too.
usermod --unlock "$TEST_USER" >/dev/null 2>&1 || true
chage --lastday "$(date +%F)" --maxdays -1 --expiredate -1 "$TEST_USER"

# dropbear refuses key logins to a locked account too, so this one has a password as well.
KEY_USER="sshclock-keys"
if ! id "$KEY_USER" >/dev/null 2>&1; then
  useradd --create-home --shell /bin/sh "$KEY_USER"
fi
printf '%s:%s\n' "$KEY_USER" "$TEST_PASSWORD" | chpasswd
usermod --unlock "$KEY_USER" >/dev/null 2>&1 || true
chage --lastday "$(date +%F)" --maxdays -1 --expiredate -1 "$KEY_USER"
install -d -m 700 -o "$KEY_USER" -g "$KEY_USER" "/home/$KEY_USER/.ssh"
# make_user NAME SHELL: the user with that login shell and the test password.
make_user() {
  if ! id "$1" >/dev/null 2>&1; then
    useradd --create-home --shell "$2" "$1"
  fi
  [ "$(getent passwd "$1" | cut -d: -f7)" = "$2" ] || usermod --shell "$2" "$1"
  printf '%s:%s\n' "$1" "$TEST_PASSWORD" | chpasswd
  usermod --unlock "$1" >/dev/null 2>&1 || true
  chage --lastday "$(date +%F)" --maxdays -1 --expiredate -1 "$1"
}
for shell in bash dash fish tcsh zsh; do
  path="$(command -v "$shell" || true)"
  if [ -z "$path" ]; then
    echo "setup-test-peers.sh: $shell is missing (scripts/install-deps.sh --test)" >&2
    exit 1
  fi
  make_user "sshclock-sh-$shell" "$path"
done
# A dotfile of its own for each dotfile user (root's, read-only to the user).
rc_user() {
  make_user "$1" /bin/bash
  home="$(getent passwd "$1" | cut -d: -f6)"
  printf '%s\n' "$2" >"$home/.bashrc"
  chown root:root "$home/.bashrc"
  chmod 644 "$home/.bashrc"
}
rc_user sshclock-rc-banner 'echo "Welcome to $(hostname): authorised use only. Last update 2026-12-01."'
rc_user sshclock-rc-slow 'sleep 1.2; echo "environment ready"'
rc_user sshclock-rc-number 'echo 3'
echo "test peers ready: user $TEST_USER and the shell and dotfile users, /run/sshd"
