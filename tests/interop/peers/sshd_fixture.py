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
import os
import pwd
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
    p.add_argument("--log-level", default="DEBUG1", help="sshd LogLevel (default DEBUG1)")
    p.add_argument("-o", dest="options", action="append", default=[],
                   help="extra sshd_config line KEY=VALUE (comes first, so it wins)")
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
    lines = []
    # sshd keeps the first value of a keyword: the caller's extra lines go first.
    for option in args.options:
        key, _, value = option.partition("=")
        lines.append("%s %s" % (key, value))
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
        "AllowUsers %s" % pc.TEST_USER,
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
    ]
    return "\n".join(lines) + "\n", key_names


def wait_listening(proc, log, port, deadline):
    needle = "Server listening on 127.0.0.1 port %d" % port
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with open(log, errors="replace") as f:
                if needle in f.read():
                    return True
        except FileNotFoundError:
            pass
        time.sleep(0.02)
    return False


def main():
    args = parse_args()
    if not os.path.isdir("/run/sshd"):
        raise SystemExit("sshd_fixture: /run/sshd is missing; run scripts/setup-test-peers.sh as root")
    try:
        user = pwd.getpwnam(pc.TEST_USER)
    except KeyError:
        raise SystemExit("sshd_fixture: no user %s; run scripts/setup-test-peers.sh as root" % pc.TEST_USER)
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
    config_path = os.path.join(workdir, "sshd_config")

    proc = None
    for attempt in range(20):
        port = args.port or pc.free_port()
        config, key_names = build_config(args, workdir, keys, port, record)
        with open(config_path, "w") as f:
            f.write(config)
        check = subprocess.run([SSHD, "-t", "-f", config_path], capture_output=True, text=True)
        if check.returncode != 0:
            shutil.rmtree(workdir, ignore_errors=True)
            raise SystemExit("sshd_fixture: sshd -t refused the config: " + check.stderr.strip())
        if os.path.exists(log):
            os.unlink(log)
        proc = subprocess.Popen([SSHD, "-D", "-e", "-f", config_path, "-E", log],
                                stdin=subprocess.DEVNULL, start_new_session=True)
        if wait_listening(proc, log, port, time.monotonic() + 10):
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
        if not os.environ.get("SSHCLOCK_KEEP_PEER_DIR"):
            shutil.rmtree(workdir, ignore_errors=True)
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.exit_on_stdin_eof:
        pc.watch_stdin_eof(lambda: os.kill(os.getpid(), signal.SIGTERM))

    pc.announce({
        "port": port, "pid": proc.pid, "fixture_pid": os.getpid(), "dir": workdir,
        "record": record, "log": log, "user": pc.TEST_USER, "password": pc.TEST_PASSWORD,
        "host_keys": {name: keys[name] + ".pub" for name in key_names},
        "all_host_keys": {name: keys[name] + ".pub" for name in keys},
    })
    while True:
        if proc.poll() is not None:
            # sshd died under us: say so where the test's output shows it.
            sys.stderr.write("sshd_fixture: sshd exited with %s\n" % proc.returncode)
            stop()
        time.sleep(0.2)


if __name__ == "__main__":
    main()
