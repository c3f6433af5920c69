#!/usr/bin/python3
"""An asyncssh server on a free loopback port, for the interop tests.

It serves every name of the client's profile by default (the -96 MACs included, which OpenSSH
lacks), password login for the test user, and answers each exec request like recorder.py.
Each --kex/--host-key-algorithms/--ciphers/--macs replaces its list.

Scripted behaviours (--behaviour, may repeat):
  drop-after-refusal  close the connection after the first refused password
  password-change   answer the password with a password-change request
  banner            send an authentication banner ("--banner-text")
  refuse-exec       answer the exec request with channel failure
  refuse-channel    refuse the session channel (reason 1, "administratively prohibited")
  no-eof            end a command with exit-status and close, no EOF
  close-without-eof end a command with close only: no EOF, no exit-status
By default a command ends the way asyncssh ends one: data, EOF, exit-status, close (the status
comes AFTER the EOF, unlike OpenSSH).

When it listens, one JSON line goes to standard output:
  {"port": N, "pid": PID, "fixture_pid": PID, "dir": WORKDIR, "record": FILE, "log": EVENTS,
   "user": ..., "password": ..., "host_keys": {...}, "all_host_keys": {...}}
EVENTS holds one JSON object a line: {"event": "auth", "method": "password"|"none", "user":
..., "password": ..., "accepted": bool}, {"event": "exec", "command": ...}, and asyncssh's own
log as {"event": "log", "message": ...}. It runs until SIGTERM/SIGINT (or stdin EOF with
--exit-on-stdin-eof) and then removes its work directory.
"""

import argparse
import asyncio
import json
import logging
import os
import shutil
import signal
import sys
import tempfile
import warnings

warnings.simplefilter("ignore")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_common as pc  # noqa: E402
import recorder  # noqa: E402

import asyncssh  # noqa: E402

BEHAVIOURS = {"drop-after-refusal", "password-change", "banner", "refuse-exec",
              "refuse-channel", "no-eof", "close-without-eof"}


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--kex")
    p.add_argument("--host-key-algorithms")
    p.add_argument("--host-keys", help="comma-separated key names (default: what the algorithms need)")
    p.add_argument("--ciphers")
    p.add_argument("--macs")
    p.add_argument("--rekey-bytes", type=int)
    p.add_argument("--behaviour", action="append", default=[], choices=sorted(BEHAVIOURS))
    p.add_argument("--banner-text", default="Welcome to the sshclock test server\n")
    p.add_argument("--date-fails", action="store_true")
    p.add_argument("--cache-dir", default=pc.default_cache_dir())
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--exit-on-stdin-eof", action="store_true")
    # Another account than the system's test user: asyncssh checks the password itself, so
    # a second server with its own user and password needs no system user.
    p.add_argument("--user", default=pc.TEST_USER)
    p.add_argument("--password", default=pc.TEST_PASSWORD)
    # An OpenSSH public key file: publickey logins with that key are accepted too.
    p.add_argument("--authorized-key")
    return p.parse_args()


class Events:
    def __init__(self, path):
        self._file = open(path, "a", buffering=1, encoding="utf-8")

    def write(self, **fields):
        self._file.write(json.dumps(fields, ensure_ascii=False) + "\n")


class EventLogHandler(logging.Handler):
    def __init__(self, events):
        super().__init__()
        self._events = events

    def emit(self, record):
        self._events.write(event="log", message=record.getMessage())


def make_server_class(args, events):
    behaviours = set(args.behaviour)

    class Server(asyncssh.SSHServer):
        def connection_made(self, conn):
            self._conn = conn
            events.write(event="connect", peer=str(conn.get_extra_info("peername")))
            if "banner" in behaviours:
                conn.send_auth_banner(args.banner_text)

        def connection_lost(self, exc):
            events.write(event="disconnect", error=str(exc) if exc else None)

        def begin_auth(self, username):
            # asyncssh asks this once, on the first request; the answer "none" gets depends on
            # whether authentication is required at all.
            events.write(event="begin_auth", user=username)
            return True

        def password_auth_supported(self):
            return True

        def public_key_auth_supported(self):
            return bool(args.authorized_key)

        def validate_public_key(self, username, key):
            allowed = asyncssh.read_public_key(args.authorized_key)
            accepted = username == args.user and key.public_data == allowed.public_data
            events.write(event="auth", method="publickey", user=username,
                         algorithm=key.get_algorithm(), accepted=accepted)
            return accepted

        def validate_password(self, username, password):
            accepted = username == args.user and password == args.password
            events.write(event="auth", method="password", user=username, password=password,
                         accepted=accepted)
            if "password-change" in behaviours:
                raise asyncssh.PasswordChangeRequired("Password expired")
            if not accepted and "drop-after-refusal" in behaviours:
                asyncio.get_event_loop().call_soon(self._conn.abort)
            return accepted

        def change_password(self, username, old_password, new_password):
            events.write(event="auth", method="password-change", user=username, accepted=False)
            return False

        def session_requested(self):
            events.write(event="channel-open", type="session")
            if "refuse-channel" in behaviours:
                raise asyncssh.ChannelOpenError(asyncssh.OPEN_ADMINISTRATIVELY_PROHIBITED,
                                                "administratively prohibited")
            return Session(args, events, behaviours)

    return Server


class Session(asyncssh.SSHServerSession):
    def __init__(self, args, events, behaviours):
        self._args = args
        self._events = events
        self._behaviours = behaviours
        self._command = None
        self._stdin = bytearray()
        self._stdin_ended = asyncio.Event()

    def connection_made(self, chan):
        self._chan = chan

    def data_received(self, data, datatype):
        self._stdin += data

    def eof_received(self):
        self._stdin_ended.set()
        # Keep sending after the client's EOF (asyncssh would close the channel otherwise).
        return True

    def exec_requested(self, command):
        if isinstance(command, bytes):
            command = command.decode("utf-8", "surrogateescape")
        self._events.write(event="exec", command=command)
        recorder.record(self._args.record, command)
        if "refuse-exec" in self._behaviours:
            return False
        self._command = command
        return True

    def session_started(self):
        if self._command is not None:
            asyncio.ensure_future(self._run())

    async def _run(self):
        try:
            await self._play()
        except Exception as e:  # a fault here would otherwise vanish with the task
            self._events.write(event="error", message=repr(e))
            self._chan.abort()

    async def _play(self):
        status = 0
        for kind, value in recorder.plan(self._command, self._args.date_fails):
            if kind == "out":
                self._chan.write(value)
            elif kind == "err":
                self._chan.write_stderr(value)
            elif kind == "sleep":
                await asyncio.sleep(value)
            elif kind == "cat":
                await self._stdin_ended.wait()
                self._chan.write(bytes(self._stdin))
            elif kind == "exit":
                status = value
        if "close-without-eof" in self._behaviours:
            self._chan.close()
            return
        if "no-eof" not in self._behaviours:
            self._chan.write_eof()
        self._chan.exit(status)


def host_key_names(args):
    if args.host_keys:
        return pc.split_list(args.host_keys)
    algs = pc.split_list(args.host_key_algorithms) or pc.HOST_KEY_ALGORITHMS
    return sorted({pc.KEY_FOR_ALGORITHM[a] for a in algs if a in pc.KEY_FOR_ALGORITHM})


async def serve(args, events, keys, workdir):
    key_names = host_key_names(args)
    options = dict(
        server_host_keys=[keys[n] for n in key_names],
        kex_algs=pc.split_list(args.kex) or pc.KEX,
        signature_algs=pc.split_list(args.host_key_algorithms) or pc.HOST_KEY_ALGORITHMS,
        encryption_algs=pc.split_list(args.ciphers) or pc.CIPHERS,
        mac_algs=pc.split_list(args.macs) or pc.MACS,
        compression_algs=["none"],
        allow_pty=False,
        encoding=None,  # binary channels: the recorder's answers are bytes
        keepalive_interval=0,
        login_timeout=60,
    )
    if args.rekey_bytes:
        options["rekey_bytes"] = args.rekey_bytes
    server = None
    for _ in range(20):
        port = args.port or pc.free_port()
        try:
            server = await asyncssh.create_server(make_server_class(args, events), "127.0.0.1",
                                                  port, **options)
            break
        except OSError:
            if args.port:
                raise
    if server is None:
        raise SystemExit("asyncssh_server: no free port")

    stop_event = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop_event.set)
    loop.add_signal_handler(signal.SIGINT, stop_event.set)
    if args.exit_on_stdin_eof:
        pc.watch_stdin_eof(lambda: loop.call_soon_threadsafe(stop_event.set))

    pc.announce({
        "port": port, "pid": os.getpid(), "fixture_pid": os.getpid(), "dir": workdir,
        "record": args.record, "log": args.events, "user": args.user,
        "password": args.password,
        "host_keys": {n: keys[n] + ".pub" for n in key_names},
        "all_host_keys": {n: keys[n] + ".pub" for n in keys},
    })
    await stop_event.wait()
    server.close()


def main():
    args = parse_args()
    keys = pc.ensure_host_keys(args.cache_dir)
    workdir = tempfile.mkdtemp(prefix="sshclock-asyncssh-")
    args.record = os.path.join(workdir, "record")
    args.events = os.path.join(workdir, "events.log")
    open(args.record, "wb").close()
    events = Events(args.events)
    handler = EventLogHandler(events)
    logging.getLogger("asyncssh").addHandler(handler)
    logging.getLogger("asyncssh").setLevel(logging.DEBUG)
    asyncssh.set_debug_level(2)
    try:
        asyncio.run(serve(args, events, keys, workdir))
    finally:
        if not os.environ.get("SSHCLOCK_KEEP_PEER_DIR"):
            shutil.rmtree(workdir, ignore_errors=True)
        # Leave at once: the stdin watcher thread may still be blocked in a read, and a normal
        # interpreter shutdown would abort on its buffer lock.
        sys.stdout.flush()
        os._exit(0)


if __name__ == "__main__":
    main()
