#!/usr/bin/python3
"""sshclock-exec and sshclock-time on a terminal: the password is asked for on the terminal
("USER@HOST's password: "), typed with echo off (it never appears in what the terminal shows),
and the terminal's echo is back on afterwards, also when the prompt is ended with Ctrl-C.
Played under a pseudo-terminal against tests/hostile/hostile_server.py ("normal").

usage: tool_password_prompt.py SSHCLOCK-EXEC SSHCLOCK-TIME HOSTILE_SERVER.PY"""

import json
import os
import pty
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time

USER, PASSWORD = "hostile-user", "Pw-9f3k2-hostile"  # as hostile_server.py has them
PROMPT = ("%s@127.0.0.1's password: " % USER).encode()


def read_until(fd, needle, seconds, seen):
    end = time.monotonic() + seconds
    while needle not in seen and time.monotonic() < end:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
    return seen


def drain(fd, proc, seconds, seen):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                chunk = b""
            seen += chunk
            if not chunk and proc.poll() is not None:
                break
        elif proc.poll() is not None:
            break
    return seen


def run(tool_args, tmp, interrupt):
    record = os.path.join(tmp, "record-%d.json" % time.monotonic_ns())
    server = subprocess.Popen(["/usr/bin/python3", sys.argv[3], "normal", record],
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    port = server.stdout.readline().decode().strip()
    master, slave = pty.openpty()
    # The tool's own session, the pseudo-terminal its controlling terminal (its /dev/tty).
    proc = subprocess.Popen(tool_args(port), stdin=slave, stdout=slave, stderr=slave,
                            start_new_session=True,
                            preexec_fn=lambda: __import__("fcntl").ioctl(0, termios.TIOCSCTTY, 0))
    seen = read_until(master, PROMPT, 20, b"")
    failures = []
    if PROMPT not in seen:
        failures.append("no prompt on the terminal: %r" % seen)
    elif interrupt:
        os.write(master, b"half-typ")
        time.sleep(0.3)
        os.write(master, b"\x03")  # Ctrl-C: SIGINT from the terminal
    else:
        os.write(master, PASSWORD.encode() + b"\r")  # Enter, as a terminal sends it
    seen = drain(master, proc, 20, seen)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        failures.append("the tool did not end")
    attrs = termios.tcgetattr(slave)
    if not attrs[3] & termios.ECHO:
        failures.append("echo left off on the terminal")
    if PASSWORD.encode() in seen or b"half-typ" in seen:
        failures.append("typed text echoed: %r" % seen)
    os.close(master)
    os.close(slave)
    try:
        server.wait(30)
    except subprocess.TimeoutExpired:
        server.kill()
    with open(record) as f:
        rec = json.load(f)
    return proc.returncode, seen, rec, failures


def main():
    exec_tool, time_tool = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        kh = os.path.join(tmp, "known_hosts")
        cases = [
            ("sshclock-exec", lambda port: [exec_tool, "--known-hosts", kh, "127.0.0.1", port, USER,
                                            'date -s "2024-01-02 03:04:05.000"']),
            ("sshclock-time", lambda port: [time_tool, "--known-hosts", kh, "127.0.0.1", port, USER,
                                            "show"]),
        ]
        for name, args in cases:
            code, seen, rec, fs = run(args, tmp, interrupt=False)
            auth = rec.get("userauth", [])
            if not auth or auth[0].get("method") != "password" or not auth[0].get("password_ok"):
                fs.append("the server did not get the typed password: %r" % auth)
            if name == "sshclock-exec" and code != 0:
                fs.append("exit status %r: %r" % (code, seen))
            failures += ["%s: %s" % (name, f) for f in fs]

            code, seen, rec, fs = run(args, tmp, interrupt=True)
            if code != -signal.SIGINT:
                fs.append("Ctrl-C did not end it by SIGINT (status %r): %r" % (code, seen))
            if rec.get("userauth"):
                fs.append("a password was sent after Ctrl-C: %r" % rec["userauth"])
            failures += ["%s, Ctrl-C: %s" % (name, f) for f in fs]
    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print("ok: prompt on the terminal, nothing echoed, echo restored (also after Ctrl-C)")


if __name__ == "__main__":
    main()
