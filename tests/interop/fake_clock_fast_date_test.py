#!/usr/bin/python3
"""The fake clock's compiled date (fake_clock_fast_date) against the Python stand-in it stands
in front of (peers/fake_clock.py). Usage: fake_clock_fast_date_test.py FAST_DATE

Set up as sshd_fixture.py --fast-date does (clock/bin/date the compiled one, clock/python-bin/
date the Python one), in a private folder, run as an unprivileged user (nobody when started as
root: as root every run is handed on, which the last case checks).

1. Routing: with a stub in python-bin/date that prints its arguments, each case of the table
   either answers itself (a plain read) or is handed on with its arguments unchanged.
2. Results: with the real Python stand-in, a handed-on case prints, fails and records exactly
   what the Python stand-in run directly does; a plain read prints the same text, its instant
   the real clock plus the same skew, within the run's own start and end.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_STANDIN = os.path.join(HERE, "peers", "fake_clock.py")
NOBODY = 65534

SKEW_NS = -1234567890123  # about 20 minutes slow, with nanoseconds that show

# (name, arguments, settings over the defaults, answered by the compiled date itself)
CASES = [
    ("probe reading", ["+sshclock=%s.%N"], {}, True),
    ("loop reading", ["+sshclock=%s.%N r12"], {}, True),
    ("seconds only", ["+%s"], {}, True),
    ("percent and a lone percent", ["+%%%s 100%"], {}, True),
    ("fixed zone with colon", ["+%s.%N"], {"zone": "-05:30"}, True),
    ("empty skew file", ["+%s"], {"skew_ns": ""}, True),
    ("blank-padded settings", ["+%s.%N"], {"skew_ns": "  %d \n" % SKEW_NS, "mode": "gnu\n"},
     True),
    ("the probe's zone, fixed", ["+sshclock-zone=%z"], {"zone": "+0800"}, True),
    ("the probe's zone, local", ["+sshclock-zone=%z"], {}, True),
    ("zone west with minutes, both forms", ["+%z %:z %s"], {"zone": "-03:30"}, True),
    ("zone by name for %z", ["+%z"], {"zone": "Asia/Kolkata"}, False),
    ("zone name conversion", ["+%Z"], {}, False),
    ("strftime conversion", ["+%Y"], {}, False),
    ("no argument", [], {}, False),
    ("utc option", ["-u", "+%s"], {}, False),
    ("two formats", ["+%s", "+%N"], {}, False),
    ("relative set", ["-s", "-1.5 seconds", "+sshclock-set=%s.%N"], {}, False),
    ("epoch set", ["-u", "-s", "@1700000000", "+sshclock-set=%s.%N"], {}, False),
    ("refused set", ["-s", "@1700000000"], {"mode": "refuse"}, False),
    ("unknown option", ["-d", "now"], {}, False),
    ("busybox mode", ["+%s.%N"], {"mode": "busybox"}, False),
    ("unknown mode", ["+%s"], {"mode": "gnu2"}, False),
    ("zone by name", ["+%s"], {"zone": "America/New_York"}, False),
    ("bad zone", ["+%s"], {"zone": "nowhere"}, False),
    ("skew Python reads its own way", ["+%s"], {"skew_ns": "1_000"}, False),
    ("unreadable skew", ["+%s"], {"skew_ns": "not a number"}, False),
    ("non-ASCII text", ["+\u65f6\u95f4 %s"], {}, False),
    ("stall mode", ["+%s"], {"mode": "stall"}, False),
]

# The same for the program installed as timedatectl.
TIMEDATECTL_CASES = [
    ("ntp off", ["show", "-p", "NTP", "--value"], {}, True),
    ("ntp on, long option", ["show", "--property=NTP", "--value"], {"ntp": "yes"}, True),
    ("ntp neither yes nor no", ["show", "-p", "NTP", "--value"], {"ntp": "maybe"}, True),
    ("ntp absent", ["show", "-p", "NTP", "--value"], {"ntp": "absent"}, False),
    ("another property", ["show", "-p", "Timezone", "--value"], {}, False),
    ("no arguments", [], {}, False),
    ("unreadable mode", ["show", "-p", "NTP", "--value"], {"mode": "gnu\x01"}, False),
]

DEFAULTS = {"skew_ns": str(SKEW_NS), "mode": "gnu", "zone": "local", "ntp": "no",
            "kill_after_set": "no", "sets": "", "hwclock_runs": ""}

FAILURES = []


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAIL: " + what)


def as_user():
    """setpriv's prefix to run as nobody when we are root."""
    if os.geteuid() != 0:
        return []
    return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"]


def make_clock(root, fast_date, python_date):
    clock = os.path.join(root, "clock")
    for d in (clock, os.path.join(clock, "bin"), os.path.join(clock, "python-bin")):
        os.makedirs(d)
        os.chmod(d, 0o777 if d == clock else 0o755)
    for name in ("date", "timedatectl"):
        shutil.copy(fast_date, os.path.join(clock, "bin", name))
        os.chmod(os.path.join(clock, "bin", name), 0o755)
        with open(os.path.join(clock, "python-bin", name), "w") as f:
            f.write(python_date)
        os.chmod(os.path.join(clock, "python-bin", name), 0o755)
    return clock


def write_settings(clock, settings):
    for name, value in dict(DEFAULTS, **settings).items():
        path = os.path.join(clock, name)
        with open(path, "w") as f:
            f.write(value)
        os.chmod(path, 0o666)


def run(program, args, clock, timeout=10):
    """(stdout, stderr, status, real ns before, real ns after); None on a timeout."""
    env = {"PATH": "/usr/bin:/bin", "SSHCLOCK_CLOCK_DIR": clock, "LANG": "C.UTF-8"}
    before = time.time_ns()
    try:
        done = subprocess.run(as_user() + [program] + args, capture_output=True, env=env,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    return done.stdout, done.stderr, done.returncode, before, time.time_ns()


def records(clock):
    """The set records with the instant the set ran masked (it differs from run to run)."""
    out = []
    with open(os.path.join(clock, "sets")) as f:
        for line in f:
            entry = json.loads(line)
            masked = ["real_ns", "skew_after_ns"]
            if entry.get("form") == "relative":
                masked.append("target_ns")
            out.append({k: v for k, v in entry.items() if k not in masked})
    return out


def reading_matches(name, out, args, before, after, skew_ns):
    """out is FORMAT with %s/%N filled in for an instant in [before, after] + skew."""
    fmt = args[0][1:]
    pattern = ""
    i = 0
    while i < len(fmt):
        if fmt.startswith("%s", i):
            pattern += r"(?P<s>-?\d+)"
            i += 2
        elif fmt.startswith("%N", i):
            pattern += r"(?P<n>\d{9})"
            i += 2
        elif fmt.startswith("%:z", i):
            pattern += r"(?P<zc>[+-]\d\d:\d\d)"
            i += 3
        elif fmt.startswith("%z", i):
            pattern += r"(?P<z>[+-]\d{4})"
            i += 2
        elif fmt.startswith("%%", i):
            pattern += "%"
            i += 2
        else:
            pattern += re.escape(fmt[i])
            i += 1
    m = re.fullmatch(pattern + "\n", out.decode())
    check(m is not None, "%s: %r does not have the form of %r" % (name, out, fmt))
    if not m:
        return None
    if "s" not in m.groupdict():
        return m  # a zone alone
    ns = int(m.group("s")) * 10**9 + (int(m.group("n")) if "n" in m.groupdict() else 0)
    low = before + skew_ns - (10**9 if "n" not in m.groupdict() else 0)
    check(low <= ns <= after + skew_ns,
          "%s: reading %d is not the real clock plus the skew (%d..%d)"
          % (name, ns, before + skew_ns, after + skew_ns))
    return m


def check_cases(program, cases, stub_clock, fast_clock, py_clock):
    """The table of one program's cases: routing through the stub, then results against the
    Python stand-in."""
    # 1. Routing.
    for name, args, settings, itself in cases:
        write_settings(stub_clock, settings)
        result = run(os.path.join(stub_clock, "bin", program), args, stub_clock)
        check(result is not None, "%s: the compiled date hung" % name)
        if result is None:
            continue
        handed = "handed on:" + "".join(" [%s]" % a for a in args) + "\n"
        got = result[0].decode(errors="replace")
        if itself:
            check(not got.startswith("handed on:") and result[2] == 0,
                  "%s: handed on, not answered: %r" % (name, got))
        else:
            check(got == handed, "%s: %r, not handed on as %r" % (name, got, handed))

    # 2. Results against the Python stand-in run directly.
    for name, args, settings, itself in cases:
        if dict(DEFAULTS, **settings)["mode"] == "stall":
            continue  # routing is enough: the Python one waits 40 s
        write_settings(fast_clock, settings)
        write_settings(py_clock, settings)
        a = run(os.path.join(fast_clock, "bin", program), args, fast_clock)
        b = run(os.path.join(py_clock, "python-bin", program), args, py_clock)
        # A traceback names the folder: the same in both but for its name.
        b = (b[0], b[1].replace(py_clock.encode(), fast_clock.encode())) + b[2:]
        if itself and program == "timedatectl":
            check(a[:3] == b[:3], "%s: %r differs from the Python one's %r" % (name, a[:3], b[:3]))
        elif itself:
            skew = int(dict(DEFAULTS, **settings)["skew_ns"].strip() or "0")
            check(a[2] == b[2] == 0 and a[1] == b[1] == b"",
                  "%s: status/stderr %r vs the Python one's %r" % (name, a[1:3], b[1:3]))
            ma = reading_matches(name, a[0], args, a[3], a[4], skew)
            mb = reading_matches(name + " (Python)", b[0], args, b[3], b[4], skew)
            # The zone does not tick: the Python one's to the byte.
            zones = [k for k in ("z", "zc") if ma and k in ma.groupdict()]
            check(ma and mb and all(ma.group(k) == mb.group(k) for k in zones),
                  "%s: zone %r differs from the Python one's %r" % (name, a[0], b[0]))
        else:
            # A reading shown to the second may tick between the two runs: then equal
            # but for its digits.
            same = a[:3] == b[:3] or (a[1:3] == b[1:3] and re.sub(rb"\d+", b"#", a[0]) ==
                                      re.sub(rb"\d+", b"#", b[0]))
            check(same, "%s: %r differs from the Python one's %r" % (name, a[:3], b[:3]))
            check(records(fast_clock) == records(py_clock),
                  "%s: set records differ" % name)
        if itself:
            with open(os.path.join(fast_clock, "skew_ns")) as f:
                check(f.read() == dict(DEFAULTS, **settings)["skew_ns"],
                      "%s: a read changed the skew" % name)


def main():
    if len(sys.argv) != 2 or not os.access(sys.argv[1], os.X_OK):
        raise SystemExit("usage: fake_clock_fast_date_test.py FAST_DATE")
    fast = sys.argv[1]
    with open(PYTHON_STANDIN) as f:
        standin = f.read()
    stub = '#!/bin/sh\nprintf "handed on:"; for a in "$@"; do printf " [%s]" "$a"; done; echo\n'
    work = tempfile.mkdtemp(prefix="sshclock-fast-date-")
    os.chmod(work, 0o755)
    try:
        stub_clock = make_clock(os.path.join(work, "stub"), fast, stub)
        fast_clock = make_clock(os.path.join(work, "fast"), fast, standin)
        py_clock = make_clock(os.path.join(work, "python"), fast, standin)
        for program, cases in (("date", CASES), ("timedatectl", TIMEDATECTL_CASES)):
            check_cases(program, cases, stub_clock, fast_clock, py_clock)

        # 3. As root (through sudo the Python one drops to SUDO_UID first): always handed on.
        if os.geteuid() == 0:
            write_settings(stub_clock, {})
            env = {"PATH": "/usr/bin:/bin", "SSHCLOCK_CLOCK_DIR": stub_clock,
                   "SUDO_UID": str(NOBODY), "SUDO_GID": str(NOBODY)}
            done = subprocess.run([os.path.join(stub_clock, "bin", "date"), "+%s.%N"],
                                  capture_output=True, env=env, timeout=10)
            check(done.stdout == b"handed on: [+%s.%N]\n",
                  "as root through sudo: %r, not handed on" % done.stdout)
    finally:
        shutil.rmtree(work)
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        sys.exit(1)
    print("ok: %d cases" % (len(CASES) + len(TIMEDATECTL_CASES)))


if __name__ == "__main__":
    main()
