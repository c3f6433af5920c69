#!/usr/bin/python3 -IS
"""Stand-ins for `date`, `timedatectl` and `hwclock` on a test server: a fake server clock that never
touches the machine's real one.

The fixture (sshd_fixture.py --fake-clock) copies this file as BIN/date and BIN/timedatectl
and puts BIN first on the forced command's PATH. The program looks at the name it was started
as. Its state is a folder (SSHCLOCK_CLOCK_DIR, or the parent of the folder this file is in);
one small file per setting, each re-read at every run, so a test changes them between calls:

  skew_ns   the server clock minus the real clock, in nanoseconds (integer text)
  mode      "gnu" (default), "busybox" (no %N: printed as is, no relative set forms; a set
            text must be one Debian's `busybox date -d TEXT` accepts: it is asked, never
            `busybox date -s`) or
            "refuse" (every set fails: "date: cannot set date: Operation not permitted") or
            "ignore" (every set exits 0 and leaves the clock alone: a broken server) or
            "stall" (every run waits 40 s, then fails: a date stuck on NFS or PAM while sshd
            stays alive) or "flood" (every run prints 1 GiB before its line: a broken wrapper)
  zone      "+HHMM"/"-HHMM" (a fixed UTC offset), "local" (this machine's zone) or an IANA
            name such as "America/New_York" (its daylight-saving rules on each date)
  kill_after_set  "yes": right after a set is applied and recorded, SIGKILL the session's sshd
            (the nearest ancestor named sshd running as this user): the connection is lost with
            the clock changed
  ntp       what `timedatectl show -p NTP --value` answers: "yes", "no" or "absent" (then it
            fails the way it does in a container without systemd)
  hwclock   "ok" (default: `hwclock --systohc` succeeds) or "fail" (it fails as in a VM
            without a real-time clock: "hwclock: Cannot access the Hardware Clock via any known
            method.")
  hwclock_runs  one JSON object a line per `hwclock --systohc`: {"ok": bool, "euid": the
            effective uid it started with (0 through sudo), "skew_ns": the skew it copied}
  sets      one JSON object a line per set: {"asked": TEXT, "utc": bool, "form": "absolute"|
            "epoch"|"relative", "target_ns": the server instant asked for, "real_ns": the real
            instant it ran, "skew_before_ns", "skew_after_ns", "ok": bool}

date reads: "+FORMAT" (%s, %N, %z, %:z and the strftime conversions, in the zone setting;
-u/--utc for UTC) and no argument. date sets (-s TEXT, -sTEXT, --set TEXT, --set=TEXT, with
-u/--utc, also clustered as -us TEXT): "@SECONDS[.FRACTION]", "YYYY-MM-DD HH:MM[:SS[.FRACTION]]"
(in the zone setting, or UTC with -u) and "[+-]N[.FRACTION] seconds" relative to the server
clock at that moment (GNU only). A set changes skew_ns and nothing else. Every other option,
the positional MMDDhhmm[[CC]YY][.ss] form and any other text are refused (exit 1): nothing is
ever handed to the real date. Each set's record also has "euid": the effective uid the
stand-in started with (0 when it came through sudo).

Through sudo the stand-ins run as root with the login user's SSHCLOCK_CLOCK_DIR (sudo keeps
it): the first thing they do is go back to that user (SUDO_UID/SUDO_GID), so a rule that lets
the test user run them as root gives it nothing it could not do itself.
"""

import calendar
import datetime
import json
import os
import re
import signal
import subprocess
import sys
import time
from zoneinfo import ZoneInfo

STATE = os.environ.get("SSHCLOCK_CLOCK_DIR") or os.path.dirname(
    os.path.dirname(os.path.abspath(__file__)))
START_EUID = os.geteuid()


def drop_sudo_privileges():
    """Started by sudo as root for another user: become that user before touching anything."""
    if START_EUID != 0 or "SUDO_UID" not in os.environ:
        return
    try:
        uid = int(os.environ["SUDO_UID"])
        gid = int(os.environ.get("SUDO_GID", uid))
    except ValueError:
        sys.stderr.write("fake_clock: bad SUDO_UID/SUDO_GID\n")
        sys.exit(1)
    os.setgroups([])
    os.setgid(gid)
    os.setuid(uid)


_CACHE = {}


def setting(name, default):
    """A setting, read once per run: all reads come before the clock is read, so nothing
    slow sits between the reading and its output (a real date prints right away)."""
    if name not in _CACHE:
        _CACHE[name] = _read_setting(name, default)
    return _CACHE[name]


def _read_setting(name, default):
    try:
        with open(os.path.join(STATE, name)) as f:
            value = f.read().strip()
            return value or default
    except FileNotFoundError:
        return default


def write_setting(name, value):
    _CACHE[name] = value
    path = os.path.join(STATE, name)
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "w") as f:
        f.write(value + "\n")
    os.chmod(tmp, 0o666)
    os.replace(tmp, path)


def fail(message, status=1):
    sys.stderr.write(message + "\n")
    sys.stderr.flush()
    sys.exit(status)


def zone_offset(utc, real_seconds):
    """The UTC offset in seconds that the reading uses."""
    if utc:
        return 0
    zone = setting("zone", "local")
    if zone == "local":
        return time.localtime(real_seconds).tm_gmtoff
    if "/" in zone:
        return int(datetime.datetime.fromtimestamp(real_seconds, ZoneInfo(zone))
                   .utcoffset().total_seconds())
    m = re.fullmatch(r"([+-])(\d\d):?(\d\d)", zone)
    if not m:
        fail("date: fake clock: bad zone setting %r" % zone)
    minutes = int(m.group(2)) * 60 + int(m.group(3))
    return (minutes if m.group(1) == "+" else -minutes) * 60


def zone_text(offset, colon=False):
    sign = "+" if offset >= 0 else "-"
    offset = abs(offset)
    return "%s%02d%s%02d" % (sign, offset // 3600, ":" if colon else "", offset % 3600 // 60)


def render(fmt, server_ns, utc):
    seconds, nanos = divmod(server_ns, 1_000_000_000)
    offset = zone_offset(utc, seconds)
    civil = time.gmtime(seconds + offset)
    busybox = setting("mode", "gnu") == "busybox"
    out = []
    i = 0
    while i < len(fmt):
        c = fmt[i]
        if c != "%" or i + 1 >= len(fmt):
            out.append(c)
            i += 1
            continue
        if fmt.startswith("%:z", i):
            out.append(zone_text(offset, colon=True))
            i += 3
            continue
        conv = fmt[i + 1]
        i += 2
        if conv == "s":
            out.append(str(seconds))
        elif conv == "N":
            # BusyBox's date has no %N: strftime leaves it as it is.
            out.append("%N" if busybox else "%09d" % nanos)
        elif conv == "z":
            out.append(zone_text(offset))
        elif conv == "%":
            out.append("%")
        elif conv == "Z":
            out.append("UTC" if offset == 0 else zone_text(offset))
        else:
            out.append(time.strftime("%" + conv, civil))
    return "".join(out)


def now_ns():
    return time.time_ns() + int(setting("skew_ns", "0"))


CIVIL = re.compile(r"(\d{4})-(\d\d)-(\d\d)[ T](\d\d):(\d\d)(?::(\d\d)(?:\.(\d{1,9}))?)?")
EPOCH = re.compile(r"@(-?\d+)(?:\.(\d{1,9}))?")
RELATIVE = re.compile(r"([+-]?)(\d+)(?:\.(\d{1,9}))? ?(?:seconds?|secs?)")


def fraction_ns(digits):
    return int((digits or "").ljust(9, "0")) if digits else 0


def set_clock(text, utc):
    """Applies one set; returns the new server instant (ns) and the record of the set (written
    by the caller after the output, as date prints right after it sets)."""
    mode = setting("mode", "gnu")
    skew = int(setting("skew_ns", "0"))
    stripped = text.strip()
    target = None
    form = None
    m = EPOCH.fullmatch(stripped)
    if m:
        form = "epoch"
        whole = int(m.group(1))
        frac = fraction_ns(m.group(2))
        target = whole * 1_000_000_000 + (-frac if whole < 0 else frac)
    if target is None:
        m = CIVIL.fullmatch(stripped)
        if m:
            form = "absolute"
            y, mo, d, h, mi = (int(m.group(k)) for k in range(1, 6))
            s = int(m.group(6) or 0)
            try:
                datetime.datetime(y, mo, d, h, mi, s)  # checks the date
            except ValueError:
                fail("date: invalid date %s" % json.dumps(text, ensure_ascii=False))
            local_seconds = calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0))
            zone = setting("zone", "local")
            if not utc and "/" in zone:
                # The zone's own rules on that date (daylight saving included).
                utc_seconds = int(datetime.datetime(y, mo, d, h, mi, s,
                                                    tzinfo=ZoneInfo(zone)).timestamp())
            else:
                utc_seconds = local_seconds - zone_offset(utc, local_seconds)
            target = utc_seconds * 1_000_000_000 + fraction_ns(m.group(7))
    real = None
    if target is None and mode != "busybox":
        m = RELATIVE.fullmatch(stripped)
        if m:
            form = "relative"
            amount = int(m.group(2)) * 1_000_000_000 + fraction_ns(m.group(3))
            # Relative to the server's clock at this moment, like date's own parse.
            real = time.time_ns()
            target = real + skew + (-amount if m.group(1) == "-" else amount)
    if target is None:
        fail("date: invalid date %s" % json.dumps(text, ensure_ascii=False))
    if mode == "busybox" and not busybox_parses(text):
        fail("date: invalid date '%s'" % text)
    if real is None:
        real = time.time_ns()
    entry = {"asked": text, "utc": utc, "form": form, "target_ns": target, "real_ns": real,
             "skew_before_ns": skew, "euid": START_EUID}
    if mode == "refuse":
        entry.update({"skew_after_ns": skew, "ok": False})
        record_set(entry)
        fail("date: cannot set date: Operation not permitted")
    if mode == "ignore":
        entry.update({"skew_after_ns": skew, "ok": True})
        return target, entry
    new_skew = target - real
    write_setting("skew_ns", str(new_skew))
    entry.update({"skew_after_ns": new_skew, "ok": True})
    return target, entry


def busybox_parses(text):
    """Whether BusyBox's date takes the text: Debian's busybox is asked with -d (a read, in
    UTC), never with -s, which would set this machine's clock."""
    try:
        done = subprocess.run(["busybox", "date", "-u", "-d", text], capture_output=True,
                              env={"PATH": "/usr/bin:/bin", "TZ": "UTC"}, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        fail("date: fake clock: cannot ask busybox")
    return done.returncode == 0


def kill_session():
    """SIGKILL the nearest ancestor named sshd that runs as this user: the session's sshd."""
    pid = os.getppid()
    while pid > 1:
        try:
            with open("/proc/%d/stat" % pid) as f:
                stat = f.read()
            st = os.stat("/proc/%d" % pid)
        except OSError:
            return
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        if name == "sshd" and st.st_uid == os.getuid():
            os.kill(pid, signal.SIGKILL)
            # kill() returns before the process has ended; wait (bounded) until it has, so its
            # end of the output pipe is closed before the script goes on, every time.
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                try:
                    with open("/proc/%d/stat" % pid) as f:
                        state = f.read().rsplit(")", 1)[1].split()[0]
                except OSError:
                    return
                if state in ("Z", "X"):
                    return
                time.sleep(0.002)
            return
        pid = parent


def record_set(entry):
    with open(os.path.join(STATE, "sets"), "a") as f:
        f.write(json.dumps(entry, sort_keys=True) + "\n")


def date_main(args):
    utc = False
    set_text = None
    fmt = None
    i = 0
    while i < len(args):
        a = args[i]
        i += 1
        if a in ("-u", "--utc", "--universal"):
            utc = True
        elif a in ("-s", "--set", "-us", "-su"):
            if a in ("-us", "-su"):
                utc = True
            if i >= len(args):
                fail("date: option requires an argument -- 's'")
            set_text = args[i]
            i += 1
        elif a.startswith("--set="):
            set_text = a[len("--set="):]
        elif a.startswith("-us") or (a.startswith("-s") and len(a) > 2):
            if a.startswith("-us"):
                utc = True
                set_text = a[3:]
            else:
                set_text = a[2:]
        elif a.startswith("+"):
            if fmt is not None:
                fail("date: extra operand %s" % json.dumps(a))
            fmt = a[1:]
        elif a.startswith("-"):
            # Never passed on: anything unknown could be a set in disguise.
            fail("date: fake clock: unsupported option %s" % json.dumps(a))
        else:
            fail("date: fake clock: positional set form refused: %s" % json.dumps(a))
    mode = setting("mode", "gnu")
    if mode == "stall":
        time.sleep(40)
        fail("date: fake clock: stalled")
    if mode == "flood":
        chunk = b"9" * (1 << 20)
        try:
            for _ in range(1024):
                sys.stdout.buffer.write(chunk)
        except BrokenPipeError:
            os._exit(1)
    entry = None
    if set_text is not None:
        shown, entry = set_clock(set_text, utc)
    else:
        shown = now_ns()
    if fmt is None:
        fmt = "%a %b %e %H:%M:%S %Z %Y"
    sys.stdout.write(render(fmt, shown, utc) + "\n")
    sys.stdout.flush()
    if entry:
        record_set(entry)
        if setting("kill_after_set", "no") == "yes":
            kill_session()


def timedatectl_main(args):
    if args != ["show", "-p", "NTP", "--value"] and args != ["show", "--property=NTP", "--value"]:
        fail("timedatectl: fake clock: only `show -p NTP --value` is served")
    ntp = setting("ntp", "no")
    if ntp == "absent":
        fail("System has not been booted with systemd as init system (PID 1). Can't operate.\n"
             "Failed to connect to bus: Host is down")
    sys.stdout.write(("yes" if ntp == "yes" else "no") + "\n")
    sys.stdout.flush()


def hwclock_main(args):
    if args != ["--systohc"]:
        fail("hwclock: fake clock: only --systohc is served")
    ok = setting("hwclock", "ok") != "fail"
    with open(os.path.join(STATE, "hwclock_runs"), "a") as f:
        f.write(json.dumps({"ok": ok, "euid": START_EUID,
                            "skew_ns": int(setting("skew_ns", "0"))}, sort_keys=True) + "\n")
    if not ok:
        fail("hwclock: Cannot access the Hardware Clock via any known method.\n"
             "hwclock: Use the --verbose option to see the details of our search for an access "
             "method.")


def main():
    drop_sudo_privileges()
    name = os.path.basename(sys.argv[0])
    for key, default in (("skew_ns", "0"), ("mode", "gnu"), ("zone", "local"), ("ntp", "no"),
                         ("kill_after_set", "no")):
        setting(key, default)
    if name == "hwclock":
        hwclock_main(sys.argv[1:])
    elif name == "timedatectl":
        timedatectl_main(sys.argv[1:])
    elif name == "date":
        date_main(sys.argv[1:])
    else:
        fail("fake_clock: start me as date, timedatectl or hwclock, not %s" % name)


if __name__ == "__main__":
    main()
