#!/usr/bin/python3
"""A private OpenSSH sshd on a free loopback port, for the interop tests.

It runs /usr/sbin/sshd -D with its own sshd_config and host keys, password login for the test
user only (scripts/setup-test-peers.sh makes the user), no PAM and no public keys. Every
command goes to recorder.py as a forced command, which records it and answers it without side
effects (`date -s` is checked with `date -d`, never run).

When sshd listens, one JSON line goes to standard output:
  {"port": N, "pid": SSHD_PID, "fixture_pid": PID, "dir": WORKDIR, "record": FILE,
   "log": SSHD_LOG, "user": ..., "password": ..., "host_keys": {"ed25519": FILE, ...}}
then the fixture stays in the foreground until SIGTERM/SIGINT (or, with --exit-on-stdin-eof,
until its standard input closes), stops sshd and removes its work directory.

Lists default to every name of the client's profile that OpenSSH 9.2 implements (the legacy
names enabled explicitly). Each --kex/--host-key-algorithms/--ciphers/--macs replaces its list.
"""

import argparse
import fcntl
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_common as pc  # noqa: E402

SSHD = "/usr/sbin/sshd"
HERE = os.path.dirname(os.path.abspath(__file__))

# sudo for the test user (--sudo). The rule lets the user run, as root, only the stand-ins in
# SUDO_BIN, by absolute path, and secure_path puts SUDO_BIN first, so `sudo date` is the
# stand-in and the real date and hwclock are refused. SUDO_BIN is root's alone (/run and every
# folder below it root-owned, not writable by others): the test user cannot swap what the rule
# allows. The clock's state stays in each server's own 0777 folder (SSHCLOCK_CLOCK_DIR, kept
# through sudo); the stand-ins drop back to the user before touching it (fake_clock.py).
# Every server with a rule holds LOCK: shared for the plain "password" rule (the same file for
# all of them), exclusive for the other variants; the last one out removes the rule.
# Each login user (--user) has its own rule, folder and lock, so the shell and dotfile users'
# servers never wait for sshclock-test's.
USER = pc.TEST_USER
SUDO_DIR = "/run/sshclock-test-sudo"
SUDO_BIN = os.path.join(SUDO_DIR, "bin")
SUDO_DROP_IN = "/etc/sudoers.d/sshclock-test"
SUDO_LOCK = "/run/sshclock-test-sudo.lock"
SUDO_VARIANTS = ("password", "nopasswd", "requiretty", "targetpw", "norule", "stig", "none")
# Users the fixture may log in as: the shared test user, and the ones made for the login-shell
# and dotfile tests (scripts/setup-test-peers.sh).
EXTRA_USERS = tuple("sshclock-sh-" + s for s in ("bash", "dash", "fish", "tcsh", "zsh")) + tuple(
    "sshclock-rc-" + s for s in ("banner", "slow", "number"))


def use_user(name):
    """Points the sudo rule's files at NAME's own (sshclock-test keeps the names it had)."""
    global USER, SUDO_DIR, SUDO_BIN, SUDO_DROP_IN, SUDO_LOCK
    USER = name
    SUDO_DIR = "/run/%s-sudo" % name
    SUDO_BIN = os.path.join(SUDO_DIR, "bin")
    SUDO_DROP_IN = "/etc/sudoers.d/%s" % name
    SUDO_LOCK = "/run/%s-sudo.lock" % name
SUDO_LOCK_WAIT_S = 240


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--kex", help="comma-separated KexAlgorithms")
    p.add_argument("--host-key-algorithms", help="comma-separated HostKeyAlgorithms")
    p.add_argument("--host-keys", help="comma-separated key names to load (%s); default: the "
                   "keys the host-key algorithms need" % ",".join(pc.KEY_TYPES))
    p.add_argument("--ciphers", help="comma-separated Ciphers")
    p.add_argument("--macs", help="comma-separated MACs")
    p.add_argument("--rekey-limit", help='RekeyLimit value, e.g. "1K" or "default 1"')
    p.add_argument("--date-fails", action="store_true", help="every date -s fails (exit 1)")
    p.add_argument("--date-rejects", action="store_true",
                   help="every date -s refuses its text as an invalid date (exit 1)")
    p.add_argument("--fake-clock", action="store_true",
                   help="run commands in a shell with the date/timedatectl stand-ins "
                   "(fake_clock.py) first on PATH instead of recorder.py")
    p.add_argument("--fast-date", default=os.environ.get("SSHCLOCK_FAST_DATE") or None,
                   help="with --fake-clock: the compiled date for plain reads "
                   "(fake_clock_fast_date, built by CMake), installed as BIN/date with the "
                   "Python stand-in beside it for everything else; default $SSHCLOCK_FAST_DATE, "
                   "else the Python stand-in alone")
    p.add_argument("--clock-skew", type=float, default=0.0,
                   help="with --fake-clock: server clock minus real clock, seconds")
    p.add_argument("--clock-mode", choices=["gnu", "busybox", "refuse", "ignore", "stall", "flood"],
                   default="gnu",
                   help="with --fake-clock: a GNU date, one without %%N, or one that may not set")
    p.add_argument("--clock-zone", default="local",
                   help='with --fake-clock: the server\'s zone, "+HHMM" or "local"')
    p.add_argument("--clock-ntp", choices=["yes", "no", "absent"], default="no",
                   help="with --fake-clock: what timedatectl says about NTP")
    p.add_argument("--clock-kill-after-set", action="store_true",
                   help="with --fake-clock: right after a set, the stand-in kills the session's "
                   "sshd (the connection is lost after the clock changed)")
    p.add_argument("--clock-hwclock", choices=["ok", "fail"], default="ok",
                   help="with --fake-clock: whether hwclock --systohc succeeds")
    p.add_argument("--sudo", choices=SUDO_VARIANTS,
                   help="the test user's sudo rule for the stand-ins: password (default with "
                   "--fake-clock), nopasswd, requiretty, targetpw (asks root's password, which "
                   "no login password matches), norule (in no rule), none (no rule file)")
    p.add_argument("--sibling-holds-shared-lock", action="store_true",
                   help="another server of the same test holds the sudo rule's lock shared and "
                   "keeps it while this one starts (peer_fixture.cpp passes it)")
    p.add_argument("--user", default=pc.TEST_USER, choices=(pc.TEST_USER,) + EXTRA_USERS,
                   help="the login user (default %s)" % pc.TEST_USER)
    p.add_argument("--login-shell", action="store_true",
                   help="with --fake-clock: the command runs in the user's own login shell, as "
                   "sshd runs it, dotfiles and all, instead of /bin/sh")
    p.add_argument("--no-sudo-on-path", action="store_true",
                   help="with --fake-clock: the command's PATH holds the stand-ins only, no sudo")
    p.add_argument("--sudo-cleanup", action="store_true",
                   help="remove the sudo rules left behind, every user's (waits for every "
                   "server using them) and exit")
    p.add_argument("--log-level", default="DEBUG1", help="sshd LogLevel (default DEBUG1)")
    p.add_argument("-o", dest="options", action="append", default=[],
                   help="extra sshd_config line KEY=VALUE (comes first, so it wins); %%PORT%% "
                        "in VALUE is the port the fixture picked")
    p.add_argument("--cache-dir", default=pc.default_cache_dir(), help="host-key cache")
    p.add_argument("--port", type=int, default=0, help="port (default: a free one)")
    p.add_argument("--exit-on-stdin-eof", action="store_true",
                   help="stop when standard input closes (the starting test has gone)")
    return p.parse_args()


def profile_default(names, excluded=()):
    return ",".join(n for n in names if n not in excluded)


def build_config(args, workdir, keys, port, record):
    hostkey_algs = pc.split_list(args.host_key_algorithms) or pc.HOST_KEY_ALGORITHMS
    if args.host_keys:
        key_names = pc.split_list(args.host_keys)
    else:
        key_names = sorted({pc.KEY_FOR_ALGORITHM[a] for a in hostkey_algs if a in pc.KEY_FOR_ALGORITHM})
    for name in key_names:
        if name not in keys:
            raise SystemExit("sshd_fixture: unknown host key %r" % name)
    forced = "/usr/bin/python3 -I -S %s %s%s%s" % (
        os.path.join(workdir, "recorder.py"), record, " --date-fails" if args.date_fails else "",
        " --date-rejects" if args.date_rejects else "")
    setenv = []
    if args.fake_clock:
        forced = "/bin/sh %s %s" % (os.path.join(workdir, "clock_command.sh"), record)
        setenv = ["SetEnv SSHCLOCK_CLOCK_DIR=%s%s%s" % (
            os.path.join(workdir, "clock"), " SSHCLOCK_NO_SUDO=1" if args.no_sudo_on_path else "",
            " SSHCLOCK_LOGIN_SHELL=1" if args.login_shell else "")]
    lines = []
    # sshd keeps the first value of a keyword: the caller's extra lines go first.
    for option in args.options:
        key, _, value = option.partition("=")
        lines.append("%s %s" % (key, value.replace("%PORT%", str(port))))
    lines += [
        "ListenAddress 127.0.0.1:%d" % port,
        "PidFile none",
        "LogLevel %s" % args.log_level,
    ]
    lines += ["HostKey %s" % keys[name] for name in key_names]
    lines += [
        "KexAlgorithms %s" % (args.kex or profile_default(pc.KEX)),
        "HostKeyAlgorithms %s" % ",".join(hostkey_algs),
        "Ciphers %s" % (args.ciphers or profile_default(pc.CIPHERS)),
        "MACs %s" % (args.macs or profile_default(pc.MACS, pc.MACS_NOT_IN_OPENSSH)),
    ]
    if args.rekey_limit:
        lines.append("RekeyLimit %s" % args.rekey_limit)
    lines += [
        "UsePAM no",
        "PasswordAuthentication yes",
        "PermitEmptyPasswords no",
        "PubkeyAuthentication no",
        "KbdInteractiveAuthentication no",
        "HostbasedAuthentication no",
        "AuthorizedKeysFile none",
        "PermitRootLogin no",
        "AllowUsers %s" % USER,
        "StrictModes no",
        "UseDNS no",
        "MaxAuthTries 6",
        "MaxStartups 200:30:400",
        "MaxSessions 10",
        "LoginGraceTime 60",
        "ClientAliveInterval 0",
        "AllowTcpForwarding no",
        "AllowAgentForwarding no",
        "X11Forwarding no",
        "PermitTunnel no",
        "PrintMotd no",
        "PrintLastLog no",
        "PermitUserEnvironment no",
        "ForceCommand %s" % forced,
    ] + setenv
    return "\n".join(lines) + "\n", key_names


def make_fake_clock(workdir, args):
    """The stand-ins' folder: WORKDIR/clock/{bin/date, bin/timedatectl, skew_ns, mode, zone,
    ntp, sets}. Plain 0777 (not sticky), so a stand-in run as root and as the test user can
    both replace the setting files. With --fast-date, bin/date and bin/timedatectl are that
    program and the Python ones it hands everything but a plain read (and the NTP question) to
    are python-bin/date and python-bin/timedatectl (their state folder is still the parent of
    their own folder: the same one)."""
    shutil.copy(os.path.join(HERE, "clock_command.sh"), os.path.join(workdir, "clock_command.sh"))
    os.chmod(os.path.join(workdir, "clock_command.sh"), 0o755)
    clock = os.path.join(workdir, "clock")
    bindir = os.path.join(clock, "bin")
    os.makedirs(bindir)
    os.chmod(clock, 0o777)
    os.chmod(bindir, 0o755)
    for name in ("date", "timedatectl", "hwclock"):
        target = os.path.join(bindir, name)
        shutil.copy(os.path.join(HERE, "fake_clock.py"), target)
        os.chmod(target, 0o755)
    if args.fast_date:
        if not os.path.isfile(args.fast_date) or not os.access(args.fast_date, os.X_OK):
            raise SystemExit("sshd_fixture: --fast-date %s is not a program" % args.fast_date)
        python_bin = os.path.join(clock, "python-bin")
        os.makedirs(python_bin)
        os.chmod(python_bin, 0o755)
        for name in ("date", "timedatectl"):
            os.replace(os.path.join(bindir, name), os.path.join(python_bin, name))
            target = os.path.join(bindir, name)
            shutil.copy(args.fast_date, target)
            os.chmod(target, 0o755)
    settings = {"skew_ns": str(int(round(args.clock_skew * 1e9))), "mode": args.clock_mode,
                "zone": args.clock_zone, "ntp": args.clock_ntp, "hwclock": args.clock_hwclock,
                "kill_after_set": "yes" if args.clock_kill_after_set else "no",
                "sets": None, "hwclock_runs": None}
    for name, value in settings.items():
        path = os.path.join(clock, name)
        with open(path, "w") as f:
            if value is not None:
                f.write(value + "\n")
        os.chmod(path, 0o666)
    return clock


class SudoRule:
    """The test user's sudoers drop-in for one server; see SUDO_DIR above."""

    def __init__(self, variant, sibling_holds_shared=False):
        self.variant = variant
        self.sibling_holds_shared = sibling_holds_shared
        self.fd = None

    def _lock(self, kind):
        """LOCK for this server's life. A turnstile in front keeps a stream of servers sharing
        the rule from starving one that needs it alone: whoever waits for LOCK holds the
        turnstile, so servers that come later queue behind it."""
        deadline = time.monotonic() + SUDO_LOCK_WAIT_S

        def take(fd, how):
            while True:
                try:
                    fcntl.flock(fd, how | fcntl.LOCK_NB)
                    return
                except BlockingIOError:
                    if time.monotonic() > deadline:
                        raise SystemExit("sshd_fixture: other test servers held %s for %d s"
                                         % (SUDO_LOCK, SUDO_LOCK_WAIT_S))
                    time.sleep(0.02)

        if kind == fcntl.LOCK_SH and self.sibling_holds_shared:
            # Another server of the same test already holds LOCK shared, so no one can hold it
            # alone now: take it at once. Queueing at the turnstile here would deadlock behind a
            # server that waits for LOCK alone, which waits for that sibling, which the test
            # keeps until this server has started.
            self.fd = os.open(SUDO_LOCK, os.O_RDWR | os.O_CREAT, 0o600)
            take(self.fd, kind)
            return
        turnstile = os.open(SUDO_LOCK + ".turnstile", os.O_RDWR | os.O_CREAT, 0o600)
        try:
            take(turnstile, fcntl.LOCK_EX)
            self.fd = os.open(SUDO_LOCK, os.O_RDWR | os.O_CREAT, 0o600)
            take(self.fd, kind)
        finally:
            os.close(turnstile)  # releases it

    def text(self):
        user = USER
        date, hwclock = os.path.join(SUDO_BIN, "date"), os.path.join(SUDO_BIN, "hwclock")
        lines = [
            "# sshclock tests (tests/interop/peers/sshd_fixture.py): removed when the test",
            "# servers stop. Only the fake-clock stand-ins, by absolute path.",
            'Defaults:%s secure_path="%s:/usr/sbin:/usr/bin:/sbin:/bin"' % (user, SUDO_BIN),
            'Defaults:%s env_keep += "SSHCLOCK_CLOCK_DIR"' % user,
            "Defaults:%s !mail_badpass, !lecture" % user,
        ]
        if self.variant == "requiretty":
            lines.append("Defaults:%s requiretty" % user)
        if self.variant == "targetpw":
            lines.append("Defaults:%s targetpw" % user)
        if self.variant == "stig":
            # DISA STIG: sudo remembers no password, every sudo asks again.
            lines.append("Defaults:%s timestamp_timeout=0" % user)
        tag = "NOPASSWD: " if self.variant == "nopasswd" else ""
        if self.variant != "norule":
            lines.append("%s ALL=(root) %s%s, %s" % (user, tag, date, hwclock))
        return "\n".join(lines) + "\n"

    def install(self):
        self._lock(fcntl.LOCK_SH if self.variant == "password" else fcntl.LOCK_EX)
        if not shutil.which("sudo") or not shutil.which("visudo"):
            raise SystemExit("sshd_fixture: --sudo needs sudo (scripts/install-deps.sh --test)")
        os.makedirs(SUDO_BIN, mode=0o755, exist_ok=True)
        for d in ("/run", SUDO_DIR, SUDO_BIN):
            st = os.lstat(d)
            if st.st_uid != 0 or st.st_mode & 0o022 or not os.path.isdir(d) or os.path.islink(d):
                raise SystemExit("sshd_fixture: %s must be a root-owned folder that only root "
                                 "can write" % d)
        with open(os.path.join(HERE, "fake_clock.py"), "rb") as f:
            standin = f.read()
        for name in ("date", "hwclock"):
            # Left alone when it is already this stand-in: sudo checks the file it resolved
            # against the rule by inode too, so replacing it under another server's running
            # sudo would refuse that one.
            target = os.path.join(SUDO_BIN, name)
            try:
                st = os.lstat(target)
                with open(target, "rb") as f:
                    if (f.read() == standin and st.st_uid == 0 and st.st_mode & 0o7777 == 0o755
                            and not os.path.islink(target)):
                        continue
            except FileNotFoundError:
                pass
            tmp = os.path.join(SUDO_BIN, ".%s.%d" % (name, os.getpid()))
            shutil.copy(os.path.join(HERE, "fake_clock.py"), tmp)
            os.chown(tmp, 0, 0)
            os.chmod(tmp, 0o755)
            os.replace(tmp, target)
        if self.variant != "none":
            # sudo skips files in sudoers.d whose names hold a ".": the draft is never read.
            tmp = "/etc/sudoers.d/.%s.%d" % (USER, os.getpid())
            with open(tmp, "w") as f:
                f.write(self.text())
            os.chmod(tmp, 0o440)
            check = subprocess.run(["visudo", "-cf", tmp], capture_output=True, text=True)
            if check.returncode != 0:
                os.unlink(tmp)
                raise SystemExit("sshd_fixture: visudo refused the rule: " + check.stderr)
            try:
                with open(SUDO_DROP_IN) as f:
                    same = f.read() == self.text()
            except FileNotFoundError:
                same = False
            if same:
                os.unlink(tmp)
            else:
                os.replace(tmp, SUDO_DROP_IN)
        elif os.path.exists(SUDO_DROP_IN):
            os.unlink(SUDO_DROP_IN)
        self.check()

    def check(self):
        """Fails loudly unless the real date and hwclock (and a shell) are refused and the
        stand-ins allowed exactly as the variant says."""
        def listed(command):
            return subprocess.run(["sudo", "-l", "-U", USER, command],
                                  capture_output=True, text=True).returncode == 0
        for real in ("/usr/bin/date", "/bin/date", "/usr/sbin/hwclock", "/sbin/hwclock",
                     "/bin/sh", "/usr/bin/python3"):
            if listed(real):
                self.remove()
                raise SystemExit("sshd_fixture: sudo would let %s run %s as root"
                                 % (USER, real))
        allowed = self.variant not in ("norule", "none")
        for name in ("date", "hwclock"):
            if listed(os.path.join(SUDO_BIN, name)) != allowed:
                self.remove()
                raise SystemExit("sshd_fixture: sudo rule %s: %s/%s %s" % (
                    self.variant, SUDO_BIN, name, "refused" if allowed else "allowed"))
        if self.variant in ("password", "nopasswd", "stig"):
            # As the user, with its secure_path: `sudo date` must be the stand-in.
            found = subprocess.run(
                ["runuser", "-u", USER, "--", "sudo", "-S", "-p", "", "-l", "date"],
                input=(pc.TEST_PASSWORD + "\n").encode(), capture_output=True)
            if found.stdout.decode(errors="replace").strip() != os.path.join(SUDO_BIN, "date"):
                self.remove()
                raise SystemExit("sshd_fixture: `sudo date` as %s is %r, not the stand-in "
                                 "(status %d: %r)" % (USER, found.stdout, found.returncode,
                                                      found.stderr))

    def remove(self):
        """Removes the rule unless another server still uses it."""
        if self.fd is None:
            return
        if self.variant == "password":
            fcntl.flock(self.fd, fcntl.LOCK_UN)
            try:
                fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                os.close(self.fd)
                self.fd = None
                return
        remove_sudo_files()
        os.close(self.fd)
        self.fd = None


def remove_sudo_files():
    # With the rule goes the user's sudo time stamp file: sudo keeps one record per parent
    # process and never drops one, and reads the whole file record by record under one lock at
    # every sudo; a day of tests made it a megabyte, 15 ms a sudo with all of that user's sudos
    # queued behind it. No test relies on a cached credential (every session is a new parent).
    for path in (SUDO_DROP_IN, os.path.join(SUDO_BIN, "date"), os.path.join(SUDO_BIN, "hwclock"),
                 "/run/sudo/ts/" + USER):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
    for d in (SUDO_BIN, SUDO_DIR):
        try:
            os.rmdir(d)
        except OSError:
            pass


def sudo_cleanup():
    rule = SudoRule("none")
    rule._lock(fcntl.LOCK_EX)
    remove_sudo_files()
    print("sshd_fixture: no sudo rule for %s left" % USER)


def listen_addresses(args):
    """The addresses of the caller's extra ListenAddress lines ("[::1]:%PORT%" gives "::1")."""
    out = []
    for option in args.options:
        key, _, value = option.partition("=")
        if key.lower() == "listenaddress":
            out.append(value.rsplit(":", 1)[0].strip("[]") if value.startswith("[") else
                       value.split(":", 1)[0])
    return out


def wait_listening(proc, log, port, deadline, extra_addresses=()):
    # Every address: sshd goes on with the others when one of them is taken.
    needles = ["Server listening on %s port %d" % (a, port)
               for a in ("127.0.0.1",) + tuple(extra_addresses)]
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with open(log, errors="replace") as f:
                text = f.read()
                if all(n in text for n in needles):
                    return True
                if re.search(r"Bind to port %d on \S+ failed" % port, text):
                    return False
        except FileNotFoundError:
            pass
        time.sleep(0.02)
    return False


def main():
    args = parse_args()
    if args.sudo_cleanup:
        # Every user's rule: the shared test user's and those of the clock table's users.
        for name in (pc.TEST_USER,) + EXTRA_USERS:
            if name != pc.TEST_USER:
                use_user(name)
            sudo_cleanup()
        return
    if args.user != pc.TEST_USER:
        use_user(args.user)
    if not os.path.isdir("/run/sshd"):
        raise SystemExit("sshd_fixture: /run/sshd is missing; run scripts/setup-test-peers.sh as root")
    try:
        user = pwd.getpwnam(USER)
    except KeyError:
        raise SystemExit("sshd_fixture: no user %s; run scripts/setup-test-peers.sh as root" % USER)
    keys = pc.ensure_host_keys(args.cache_dir)

    # The forced command runs as the test user: it must reach the recorder and the record file.
    workdir = tempfile.mkdtemp(prefix="sshclock-sshd-")
    os.chmod(workdir, 0o755)
    shutil.copy(os.path.join(HERE, "recorder.py"), os.path.join(workdir, "recorder.py"))
    os.chmod(os.path.join(workdir, "recorder.py"), 0o644)
    record = os.path.join(workdir, "record")
    open(record, "wb").close()
    os.chown(record, user.pw_uid, user.pw_gid)
    os.chmod(record, 0o644)
    log = os.path.join(workdir, "sshd.log")
    clock_dir = None
    if args.fake_clock:
        clock_dir = make_fake_clock(workdir, args)
    variant = args.sudo or ("password" if args.fake_clock else "none")
    sudo_rule = None
    if variant != "none" or args.sudo:
        sudo_rule = SudoRule(variant, args.sibling_holds_shared_lock)
        try:
            sudo_rule.install()
        except BaseException:
            shutil.rmtree(workdir, ignore_errors=True)
            raise
    config_path = os.path.join(workdir, "sshd_config")

    proc = None
    for attempt in range(20):
        port = args.port or pc.free_port()
        config, key_names = build_config(args, workdir, keys, port, record)
        with open(config_path, "w") as f:
            f.write(config)
        check = subprocess.run([SSHD, "-t", "-f", config_path], capture_output=True, text=True)
        if check.returncode != 0:
            if sudo_rule:
                sudo_rule.remove()
            shutil.rmtree(workdir, ignore_errors=True)
            raise SystemExit("sshd_fixture: sshd -t refused the config: " + check.stderr.strip())
        if os.path.exists(log):
            os.unlink(log)
        proc = subprocess.Popen([SSHD, "-D", "-e", "-f", config_path, "-E", log],
                                stdin=subprocess.DEVNULL, start_new_session=True)
        if wait_listening(proc, log, port, time.monotonic() + 10, listen_addresses(args)):
            break
        # Most likely the port was taken between the probe and the bind: try another one.
        if proc.poll() is None:
            proc.terminate()
        proc.wait()
        proc = None
        if args.port:
            break
    if proc is None:
        tail = open(log, errors="replace").read()[-2000:] if os.path.exists(log) else ""
        if sudo_rule:
            sudo_rule.remove()
        shutil.rmtree(workdir, ignore_errors=True)
        raise SystemExit("sshd_fixture: sshd did not start:\n" + tail)

    stopping = {"done": False}

    def stop(*_):
        if stopping["done"]:
            return
        stopping["done"] = True
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        if sudo_rule:
            sudo_rule.remove()
        if not os.environ.get("SSHCLOCK_KEEP_PEER_DIR"):
            shutil.rmtree(workdir, ignore_errors=True)
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.exit_on_stdin_eof:
        pc.watch_stdin_eof(lambda: os.kill(os.getpid(), signal.SIGTERM))

    info = {
        "port": port, "pid": proc.pid, "fixture_pid": os.getpid(), "dir": workdir,
        "record": record, "log": log, "user": USER, "password": pc.TEST_PASSWORD,
        "host_keys": {name: keys[name] + ".pub" for name in key_names},
        "all_host_keys": {name: keys[name] + ".pub" for name in keys},
    }
    if clock_dir:
        info["clock_dir"] = clock_dir
    pc.announce(info)
    while True:
        if proc.poll() is not None:
            # sshd died under us: say so where the test's output shows it.
            sys.stderr.write("sshd_fixture: sshd exited with %s\n" % proc.returncode)
            stop()
        time.sleep(0.2)


if __name__ == "__main__":
    main()
