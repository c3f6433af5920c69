"""What the test servers do with a command: record it, then answer it without side effects.

Both peers share this. sshd runs it as its forced command (the client's command arrives in
$SSH_ORIGINAL_COMMAND); the asyncssh server imports `plan()` and plays the steps itself.

A command is one or more parts joined by "; ". Each part is one of:
  sudo -S -p '' date -s "TEXT"
                    the same date -s after reading one line of standard input (the
                    password, as sudo -S would; never checked, never kept). sudo's own
                    behaviour is tested against real sudo on the fake clock (fake_clock.py).
  date -s "TEXT"    checked with `date -d "TEXT"`, never run: prints what `date -d` prints and
                    exits 0, or prints date's error and exits 1. With date_fails, always fails
                    the way `date -s` does for a user who may not set the clock; with
                    date_rejects, always refuses the text the way `date` does an invalid date.
  echo WORDS        prints the words (shell-style quoting is honoured, no options)
  sleep N           waits N seconds (a float)
  write-bytes N     writes N bytes ("0123456789abcdef" repeated) to standard output
  write-stderr WORDS  prints the words to standard error
  exit N            stops here with status N
  cat               copies the command's standard input, read to its end, to standard output
Anything else prints "recorder: unsupported command: PART" to standard error and exits 127.
The record file gets the whole command text, one line per command, appended.
"""

import os
import shlex
import subprocess
import sys
import time

DATE_PREFIX = 'date -s "'
SUDO_PREFIX = "sudo -S -p '' "
PATTERN = b"0123456789abcdef"


def _date_steps(text, date_fails, date_rejects=False):
    if date_fails:
        return [("err", b"date: cannot set date: Operation not permitted\n"), ("exit", 1)]
    if date_rejects:
        return [("err", ("date: invalid date \u2018%s\u2019\n" % text).encode()), ("exit", 1)]
    checked = subprocess.run(["date", "-d", text], executable="/bin/date", capture_output=True)
    if checked.returncode == 0:
        return [("out", checked.stdout), ("exit", 0)]
    return [("err", checked.stderr), ("exit", 1)]


def plan(command, date_fails=False, date_rejects=False):
    """The steps that answer `command` (str): ("out"|"err", bytes), ("sleep", s), ("exit", n),
    ("cat", None)."""
    steps = []
    for part in command.split("; "):
        part = part.strip()
        if part.startswith(SUDO_PREFIX + DATE_PREFIX):
            steps.append(("readline", None))
            part = part[len(SUDO_PREFIX):]
        try:
            if part.startswith(DATE_PREFIX) and part.endswith('"') and len(part) > len(DATE_PREFIX):
                steps += _date_steps(part[len(DATE_PREFIX):-1], date_fails, date_rejects)
                return steps
            words = shlex.split(part)
            verb, args = (words[0], words[1:]) if words else ("", [])
            if verb == "echo":
                steps.append(("out", (" ".join(args) + "\n").encode()))
            elif verb == "write-stderr":
                steps.append(("err", (" ".join(args) + "\n").encode()))
            elif verb == "sleep" and len(args) == 1:
                steps.append(("sleep", float(args[0])))
            elif verb == "write-bytes" and len(args) == 1:
                n = int(args[0])
                steps.append(("out", (PATTERN * (n // len(PATTERN) + 1))[:n]))
            elif verb == "cat" and not args:
                steps.append(("cat", None))
            elif verb == "exit" and len(args) == 1:
                steps.append(("exit", int(args[0])))
                return steps
            else:
                raise ValueError(part)
        except ValueError:
            steps += [("err", ("recorder: unsupported command: %s\n" % part).encode()), ("exit", 127)]
            return steps
    steps.append(("exit", 0))
    return steps


def record(path, command):
    with open(path, "ab") as f:
        f.write(command.encode("utf-8", "surrogateescape") + b"\n")


def main():
    # recorder.py RECORD_FILE [--date-fails] [--date-rejects]
    record_path = sys.argv[1]
    date_fails = "--date-fails" in sys.argv[2:]
    date_rejects = "--date-rejects" in sys.argv[2:]
    raw = os.environb.get(b"SSH_ORIGINAL_COMMAND", b"")
    command = raw.decode("utf-8", "surrogateescape")
    record(record_path, command)
    for kind, value in plan(command, date_fails, date_rejects):
        if kind == "out":
            sys.stdout.buffer.write(value)
            sys.stdout.buffer.flush()
        elif kind == "err":
            sys.stderr.buffer.write(value)
            sys.stderr.buffer.flush()
        elif kind == "sleep":
            time.sleep(value)
        elif kind == "cat":
            sys.stdout.buffer.write(sys.stdin.buffer.read())
            sys.stdout.buffer.flush()
        elif kind == "readline":
            sys.stdin.buffer.readline()
        elif kind == "exit":
            sys.exit(value)


if __name__ == "__main__":
    main()
