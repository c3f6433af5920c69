#!/bin/sh
# The forced command of a test sshd with a fake clock (sshd_fixture.py --fake-clock): records
# the client's command like recorder.py, then runs it in a shell whose PATH starts with the
# date and timedatectl stand-ins (fake_clock.py). Usage: clock_command.sh RECORD_FILE
printf '%s\n' "$SSH_ORIGINAL_COMMAND" >>"$1"
PATH="$SSHCLOCK_CLOCK_DIR/bin:/usr/sbin:/usr/bin:/sbin:/bin"
export PATH
exec /bin/sh -c "$SSH_ORIGINAL_COMMAND"
