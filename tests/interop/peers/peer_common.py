"""Pieces both test peers share: the client's algorithm names, the test account, the host-key
cache, free loopback ports and the JSON line a peer prints when it is ready."""

import fcntl
import json
import os
import socket
import subprocess
import sys

TEST_USER = "sshclock-test"
TEST_PASSWORD = "sshclock-pw-\u00d61"  # made by scripts/setup-test-peers.sh

# The client's lists (lib/utils/remote_session/profile.h), most preferred first.
KEX = [
    "curve25519-sha256@libssh.org", "ecdh-sha2-nistp521", "ecdh-sha2-nistp384",
    "ecdh-sha2-nistp256", "diffie-hellman-group-exchange-sha256",
    "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1",
    "diffie-hellman-group-exchange-sha1", "diffie-hellman-group1-sha1",
]
HOST_KEY_ALGORITHMS = [
    "ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa",
    "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256",
]
CIPHERS = ["aes128-ctr", "aes128-cbc", "aes256-ctr", "aes256-cbc"]
MACS = [
    "hmac-sha2-256-96", "hmac-sha2-512-96", "hmac-sha2-256-etm@openssh.com",
    "hmac-sha2-512-etm@openssh.com", "hmac-sha1", "hmac-sha2-256", "hmac-sha2-512", "hmac-md5",
]
# OpenSSH 9.2 does not implement these two.
MACS_NOT_IN_OPENSSH = {"hmac-sha2-256-96", "hmac-sha2-512-96"}

# Host key files: name -> ssh-keygen arguments. "-alt" keys are second keys of the same type,
# for tests that present a key other than the remembered one.
KEY_TYPES = {
    "ed25519": ["-t", "ed25519"],
    "rsa": ["-t", "rsa", "-b", "2048"],
    "ecdsa256": ["-t", "ecdsa", "-b", "256"],
    "ecdsa384": ["-t", "ecdsa", "-b", "384"],
    "ecdsa521": ["-t", "ecdsa", "-b", "521"],
    "ed25519-alt": ["-t", "ed25519"],
    "rsa-alt": ["-t", "rsa", "-b", "2048"],
}

# Which key file serves a host-key algorithm.
KEY_FOR_ALGORITHM = {
    "ssh-ed25519": "ed25519",
    "rsa-sha2-512": "rsa",
    "rsa-sha2-256": "rsa",
    "ssh-rsa": "rsa",
    "ecdsa-sha2-nistp521": "ecdsa521",
    "ecdsa-sha2-nistp384": "ecdsa384",
    "ecdsa-sha2-nistp256": "ecdsa256",
}


def default_cache_dir():
    binary_dir = os.environ.get("SSHCLOCK_BINARY_DIR")
    if binary_dir:
        return os.path.join(binary_dir, "interop-hostkeys")
    return "/tmp/sshclock-interop-hostkeys"


def key_path(cache_dir, name):
    return os.path.join(cache_dir, "ssh_host_%s_key" % name)


def ensure_host_keys(cache_dir):
    """Generates every host key once; parallel peers wait on a lock instead of racing."""
    os.makedirs(cache_dir, mode=0o700, exist_ok=True)
    with open(os.path.join(cache_dir, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for name, args in KEY_TYPES.items():
            path = key_path(cache_dir, name)
            if os.path.exists(path) and os.path.exists(path + ".pub"):
                continue
            tmp = path + ".tmp"
            for leftover in (tmp, tmp + ".pub"):
                if os.path.exists(leftover):
                    os.unlink(leftover)
            # PEM keeps the ECDSA keys readable by asyncssh as well as by sshd.
            subprocess.run(["ssh-keygen", "-q", "-N", "", "-m", "PEM", "-C", "sshclock-" + name,
                            "-f", tmp] + args, check=True, stdout=subprocess.DEVNULL)
            os.chmod(tmp, 0o600)
            os.rename(tmp + ".pub", path + ".pub")
            os.rename(tmp, path)
    return {name: key_path(cache_dir, name) for name in KEY_TYPES}


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def split_list(text):
    return [name for name in text.split(",") if name] if text else None


def announce(info):
    """The one line on standard output that says the peer is ready."""
    sys.stdout.write(json.dumps(info, sort_keys=True) + "\n")
    sys.stdout.flush()


def watch_stdin_eof(callback):
    """Calls `callback` (from a thread) once standard input is closed: the test that started
    the peer has gone, even if it died without stopping it."""
    import threading

    def wait():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except (OSError, ValueError):
            pass
        callback()

    threading.Thread(target=wait, daemon=True).start()
