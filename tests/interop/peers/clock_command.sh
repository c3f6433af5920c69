#!/bin/sh
# The forced command of a test sshd with a fake clock (sshd_fixture.py --fake-clock): records
# the client's command like recorder.py, then runs it in a shell whose PATH starts with the
# date, timedatectl and hwclock stand-ins (fake_clock.py). Usage: clock_command.sh RECORD_FILE
printf '%s\n' "$SSH_ORIGINAL_COMMAND" >>"$1"
# SSHCLOCK_NO_SUDO (sshd_fixture.py --no-sudo-on-path): a server without sudo, the stand-ins
# alone on PATH (/bin is /usr/bin on Debian, so it cannot stay).
if [ -n "$SSHCLOCK_NO_SUDO" ]; then
  PATH="$SSHCLOCK_CLOCK_DIR/bin"
else
  PATH="$SSHCLOCK_CLOCK_DIR/bin:/usr/sbin:/usr/bin:/sbin:/bin"
fi
export PATH
# SSHCLOCK_LOGIN_SHELL (sshd_fixture.py --login-shell): the command goes to the user's own
# login shell, as sshd hands it over without a forced command (SHLVL unset, so that bash reads
# ~/.bashrc for it as it does under sshd).
if [ -n "$SSHCLOCK_LOGIN_SHELL" ]; then
  unset SHLVL
  exec "$SHELL" -c "$SSH_ORIGINAL_COMMAND"
fi
exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"
