#!/usr/bin/env bash
# Prepares this machine for the interop tests' private SSH servers. Idempotent; needs root.
#  - the test user "sshclock-test" with the password "sshclock-pw-Ö1" (UTF-8; the "Ö" checks
#    that a non-ASCII password survives the client's encoding and the server's check),
#  - the user "sshclock-keys" (same password) for the dropbear key-login test: dropbear only
#    reads ~/.ssh/authorized_keys, and the shared test user's home is not for tests to write,
#  - /run/sshd, the privilege-separation directory that sshd insists on.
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
echo "test peers ready: users $TEST_USER and $KEY_USER, /run/sshd"
