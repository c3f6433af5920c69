#!/usr/bin/python3
"""A scriptable hostile SSH server for the client's failure table.

Usage: hostile_server.py SCENARIO RECORD.json

Listens on a free loopback port, prints the port on one line, accepts ONE connection and
plays SCENARIO on it. It is a real server side: identification, KEXINIT, curve25519 /
ECDH P-256 / DH group14 / group exchange with an Ed25519 host key, aes128-ctr with
hmac-sha2-256 or hmac-sha2-256-etm@openssh.com, password authentication and one session
channel. Each scenario breaks one thing on purpose.

What the client sent is written to RECORD.json when the connection is over: every message
it sent (decoded where the keys are known), whether it sent NEWKEYS (that is, accepted our
host key), whether its user name or password crossed the wire in clear, whether it closed
the socket, and a few scenario-specific checks ("checks": name -> bool) that the C++ test
asserts.

The machine's clock is never touched: an exec request is recorded, never run.
"""

import json
import os
import random
import select
import socket
import struct
import sys
import time
import traceback
import hashlib
import hmac

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

USER = b"hostile-user"
PASSWORD = b"Pw-9f3k2-hostile"
SERVER_IDENT = b"SSH-2.0-HostileTest_1.0"

# RFC 3526 group 14.
P14 = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
    "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B"
    "0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA4836"
    "1C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804"
    "F1746C08CA18217C32905E462E36CE3BE39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6"
    "955817183995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF",
    16,
)

MSG_DISCONNECT, MSG_IGNORE, MSG_UNIMPLEMENTED, MSG_DEBUG = 1, 2, 3, 4
MSG_SERVICE_REQUEST, MSG_SERVICE_ACCEPT, MSG_EXT_INFO = 5, 6, 7
MSG_KEXINIT, MSG_NEWKEYS = 20, 21
MSG_KEX_30, MSG_KEX_31, MSG_KEX_32, MSG_KEX_33, MSG_GEX_REQUEST = 30, 31, 32, 33, 34
MSG_USERAUTH_REQUEST, MSG_USERAUTH_FAILURE, MSG_USERAUTH_SUCCESS = 50, 51, 52
MSG_USERAUTH_BANNER, MSG_USERAUTH_PASSWD_CHANGEREQ = 53, 60
MSG_GLOBAL_REQUEST, MSG_REQUEST_SUCCESS, MSG_REQUEST_FAILURE = 80, 81, 82
MSG_CHANNEL_OPEN, MSG_CHANNEL_OPEN_CONFIRMATION = 90, 91
MSG_CHANNEL_WINDOW_ADJUST, MSG_CHANNEL_DATA = 93, 94
MSG_CHANNEL_EOF, MSG_CHANNEL_CLOSE, MSG_CHANNEL_REQUEST = 96, 97, 98
MSG_CHANNEL_SUCCESS, MSG_CHANNEL_FAILURE = 99, 100

SERVER_CHANNEL = 100  # deliberately not 0, so a client that mixes the numbers up shows it


# ----------------------------------------------------------------------------- encoding
def u32(n):
    return struct.pack(">I", n & 0xFFFFFFFF)


def sstr(b):
    if isinstance(b, str):
        b = b.encode()
    return u32(len(b)) + b


def mpint(n):
    if n == 0:
        return u32(0)
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    if raw[0] & 0x80:
        raw = b"\x00" + raw
    return sstr(raw)


def namelist(names):
    return sstr(",".join(names))


class Reader:
    def __init__(self, data):
        self.d = data
        self.i = 0

    def take(self, n):
        if self.i + n > len(self.d):
            raise ValueError("short message")
        b = self.d[self.i : self.i + n]
        self.i += n
        return b

    def byte(self):
        return self.take(1)[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def string(self):
        return self.take(self.u32())

    def boolean(self):
        return self.byte() != 0

    def mpint(self):
        return int.from_bytes(self.string(), "big")

    def names(self):
        s = self.string().decode()
        return s.split(",") if s else []


class ClientClosed(Exception):
    pass


# ----------------------------------------------------------------------------- keys
class AesCtr:
    """AES-CTR as one key stream over every packet of a direction, so the first block can be
    decrypted on its own (OpenSSL's CTR mode keeps the stream position between calls)."""

    def __init__(self, key, iv):
        self.ctr = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()

    def process(self, data):
        return self.ctr.update(data)


class Direction:
    def __init__(self, cipher, mac_key, etm):
        self.cipher = cipher
        self.mac_key = mac_key
        self.etm = etm

    def mac(self, seq, data):
        return hmac.new(self.mac_key, u32(seq) + data, hashlib.sha256).digest()


# ----------------------------------------------------------------------------- connection
class Conn:
    def __init__(self, sock, rec):
        self.sock = sock
        self.rec = rec
        self.buf = b""
        self.incoming = None  # Direction, once the client's NEWKEYS arrived
        self.outgoing = None
        self.pending_in = None  # keys to switch to at the client's NEWKEYS
        self.seq_in = 0
        self.seq_out = 0
        self.partial = None  # decrypted first block of a packet still arriving
        self.client_ident = None
        self.session_id = None
        self.host_key = ed25519.Ed25519PrivateKey.generate()
        self.host_blob = ed25519_blob(self.host_key)
        self.in_client_kex = False  # between the client's KEXINIT and its NEWKEYS
        self.auth_done_at = None
        self.bytes_since_kex = 0
        self.strict = False  # strict key exchange: both sides offered it in the first KEXINIT
        self.delete_next_out = False  # an attacker on the path deletes our next packet

    # --- raw I/O
    def send_raw(self, data):
        try:
            self.sock.sendall(data)
        except (ConnectionResetError, BrokenPipeError):
            self.rec.client_closed("reset")
            raise ClientClosed()

    def fill(self, n, deadline):
        """Reads until the buffer holds n bytes. False when the deadline passes first."""
        while len(self.buf) < n:
            remaining = None if deadline is None else deadline - time.monotonic()
            if remaining is not None and remaining <= 0:
                return False
            self.sock.settimeout(remaining)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return False
            except (ConnectionResetError, BrokenPipeError):
                self.rec.client_closed("reset")
                raise ClientClosed()
            if not chunk:
                self.rec.client_closed("eof")
                raise ClientClosed()
            self.rec.raw_in(chunk)
            self.buf += chunk
        return True

    def read_client_ident(self, deadline):
        while b"\r\n" not in self.buf:
            if not self.fill(len(self.buf) + 1, deadline):
                return False
        line, self.buf = self.buf.split(b"\r\n", 1)
        self.client_ident = line
        self.rec.data["client_ident"] = line.decode(errors="replace")
        return True

    # --- packets
    def recv_packet(self, timeout=None):
        """One decoded payload, or None when the timeout passes first."""
        deadline = None if timeout is None else time.monotonic() + timeout
        d = self.incoming
        if d is None:
            if not self.fill(5, deadline):
                return None
            plen = struct.unpack(">I", self.buf[:4])[0]
            if not self.fill(4 + plen, deadline):
                return None
            pkt, self.buf = self.buf[: 4 + plen], self.buf[4 + plen :]
            self.check_framing(pkt[4], 4 + plen, 8)
            payload = pkt[5 : 4 + plen - pkt[4]]
        elif d.etm:
            if not self.fill(4, deadline):
                return None
            plen = struct.unpack(">I", self.buf[:4])[0]
            if not self.fill(4 + plen + 32, deadline):
                return None
            pkt, self.buf = self.buf[: 4 + plen + 32], self.buf[4 + plen + 32 :]
            body, mac = pkt[: 4 + plen], pkt[4 + plen :]
            if d.mac(self.seq_in, body) != mac:
                raise ValueError("client packet MAC mismatch")
            plain = d.cipher.process(body[4:])
            self.check_framing(plain[0], plen, 16)
            payload = plain[1 : plen - plain[0]]
        else:
            if self.partial is None:
                if not self.fill(16, deadline):
                    return None
                self.partial = d.cipher.process(self.buf[:16])
                self.buf = self.buf[16:]
            plen = struct.unpack(">I", self.partial[:4])[0]
            rest = 4 + plen - 16
            if not self.fill(rest + 32, deadline):
                return None
            plain = self.partial + d.cipher.process(self.buf[:rest])
            mac = self.buf[rest : rest + 32]
            self.buf = self.buf[rest + 32 :]
            self.partial = None
            if d.mac(self.seq_in, plain) != mac:
                raise ValueError("client packet MAC mismatch")
            self.check_framing(plain[4], 4 + plen, 16)
            payload = plain[5 : 4 + plen - plain[4]]
        self.seq_in = (self.seq_in + 1) & 0xFFFFFFFF
        self.bytes_since_kex += len(payload)
        self.rec.message(self, payload)
        if payload and payload[0] == MSG_KEXINIT:
            self.in_client_kex = True
        if payload and payload[0] == MSG_NEWKEYS:
            self.in_client_kex = False
            self.incoming = self.pending_in
            self.rec.data["client_newkeys"] += 1
            if self.strict:
                self.seq_in = 0
        return payload

    def check_framing(self, padding, aligned_length, block):
        """The client's own packets: at least 4 bytes of padding, whole blocks."""
        if padding < 4 or aligned_length % block:
            self.rec.data["client_framing_faults"].append([padding, aligned_length, block])

    def frame(self, payload, padding=None, padlen_byte=None, plen_override=None):
        """Builds one packet under the current outgoing keys. The overrides build the
        malformed packets: a padding of the given size, a lying padding length byte, a lying
        packet_length."""
        d = self.outgoing
        b = 8 if d is None else 16
        if d is not None and d.etm:
            pad = b - ((len(payload) + 1) % b)
        else:
            pad = b - ((len(payload) + 5) % b)
        if pad < 4:
            pad += b
        if padding is not None:
            pad = padding
        body = bytes([pad if padlen_byte is None else padlen_byte]) + payload + os.urandom(pad)
        plen = len(body) if plen_override is None else plen_override
        if d is None:
            pkt = u32(plen) + body
        elif d.etm:
            enc = u32(plen) + d.cipher.process(body)
            pkt = enc + d.mac(self.seq_out, enc)
        else:
            clear = u32(plen) + body
            pkt = d.cipher.process(clear) + d.mac(self.seq_out, clear)
        self.seq_out = (self.seq_out + 1) & 0xFFFFFFFF
        self.bytes_since_kex += len(payload)
        return pkt

    def send(self, payload, **kw):
        pkt = self.frame(payload, **kw)  # keys and sequence number move on either way
        if self.delete_next_out:
            self.delete_next_out = False
            return
        self.send_raw(pkt)


# ----------------------------------------------------------------------------- record
class Record:
    def __init__(self, scenario):
        self.data = {
            "scenario": scenario,
            "client_ident": None,
            "client_closed": False,
            "close_reason": None,
            "server_closed_first": False,
            "client_newkeys": 0,
            "messages": [],  # [number, after_client_newkeys]
            "auth_before_hostkey": False,
            "userauth": [],
            "password_in_clear": False,
            "username_in_clear": False,
            "protocol_mismatch_sent": False,
            "exec": None,
            "gex_sizes": None,
            "keepalives": [],
            "rekeys": 0,
            "held_violations": [],
            "wrong_channel": [],
            "client_framing_faults": [],
            "script_completed": False,
            "data_sent": 0,
            "window_adjusted": 0,
            "checks": {},
            "error": None,
        }
        self.raw = b""

    def raw_in(self, chunk):
        self.raw += chunk
        self.data["password_in_clear"] = PASSWORD in self.raw
        self.data["username_in_clear"] = USER in self.raw
        self.data["protocol_mismatch_sent"] = b"Protocol mismatch\r\n" in self.raw

    def client_closed(self, how):
        self.data["client_closed"] = True
        self.data["close_reason"] = how

    def message(self, conn, payload):
        n = payload[0] if payload else -1
        after = conn.incoming is not None
        self.data["messages"].append([n, after])
        if n in (MSG_SERVICE_REQUEST, MSG_USERAUTH_REQUEST) and self.data["client_newkeys"] == 0:
            self.data["auth_before_hostkey"] = True
        if conn.in_client_kex and n not in range(1, 5) and n not in range(20, 50):
            self.data["held_violations"].append(n)
        if n in range(91, 101) and len(payload) >= 5:
            ch = struct.unpack(">I", payload[1:5])[0]
            if ch != SERVER_CHANNEL:
                self.data["wrong_channel"].append([n, ch])

    def check(self, name, ok):
        self.data["checks"][name] = bool(ok)


# ----------------------------------------------------------------------------- kex
STRICT_C = "kex-strict-c-v00@openssh.com"
STRICT_S = "kex-strict-s-v00@openssh.com"

SERVER_KEX = [
    "curve25519-sha256",
    "curve25519-sha256@libssh.org",
    "ecdh-sha2-nistp256",
    "diffie-hellman-group14-sha256",
    "diffie-hellman-group-exchange-sha256",
]


def kexinit_payload(kex=None, hostkey=None, ciphers=None, macs=None, lists=None):
    lists = lists or [
        kex or SERVER_KEX,
        hostkey or ["ssh-ed25519"],
        ciphers or ["aes128-ctr"],
        ciphers or ["aes128-ctr"],
        macs or ["hmac-sha2-256"],
        macs or ["hmac-sha2-256"],
        ["none"],
        ["none"],
        [],
        [],
    ]
    return bytes([MSG_KEXINIT]) + os.urandom(16) + b"".join(namelist(l) for l in lists) + b"\x00" + u32(0)


def pick(client, server):
    for name in client:
        if name in server:
            return name
    raise ValueError("no common algorithm")


def derive(hash_fn, k_mpint, h, letter, session_id, size):
    out = hash_fn(k_mpint + h + letter + session_id).digest()
    while len(out) < size:
        out += hash_fn(k_mpint + h + out).digest()
    return out[:size]


def wait_for(conn, numbers, timeout=20, handle=None):
    """Reads until a message with one of the numbers arrives; others go to handle()."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("waiting for %s" % (numbers,))
        p = conn.recv_packet(left)
        if p is None:
            raise TimeoutError("waiting for %s" % (numbers,))
        if p and p[0] in numbers:
            return p
        if handle is not None:
            handle(p)


def run_kex(conn, server_kexinit, client_kexinit=None, hooks=None, first=True):
    """Plays the server side of one key exchange once both KEXINITs are known (the client's
    may still have to be read). hooks (dict) bends the reply for the hostile scenarios."""
    hooks = hooks or {}
    if client_kexinit is None:
        client_kexinit = wait_for(conn, [MSG_KEXINIT])
    r = Reader(client_kexinit)
    r.take(17)
    c = [r.names() for _ in range(10)]
    s = Reader(server_kexinit)
    s.take(17)
    sl = [s.names() for _ in range(10)]
    if first:
        conn.rec.data["client_offers_strict_kex"] = STRICT_C in c[0]
        conn.strict = STRICT_C in c[0] and STRICT_S in sl[0]
    kex = pick(c[0], sl[0])
    pick(c[1], sl[1])
    pick(c[2], sl[2])
    mac = pick(c[4], sl[4])
    etm = mac.endswith("-etm@openssh.com")

    vc, vs = conn.client_ident, conn.server_ident
    prefix = sstr(vc) + sstr(vs) + sstr(client_kexinit) + sstr(server_kexinit)
    host_key = hooks.get("host_key", conn.host_key)
    host_blob = hooks.get("host_blob", ed25519_blob(host_key))

    if kex.startswith("curve25519"):
        hash_fn = hashlib.sha256
        init = wait_for(conn, [MSG_KEX_30])
        q_c = Reader(init[1:]).string()
        priv = x25519.X25519PrivateKey.generate()
        q_s = priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        k = int.from_bytes(priv.exchange(x25519.X25519PublicKey.from_public_bytes(q_c)), "big")
        q_s = hooks.get("q_s", q_s)
        k = hooks.get("k", k)
        h = hash_fn(prefix + sstr(host_blob) + sstr(q_c) + sstr(q_s) + mpint(k)).digest()
        reply_fields = sstr(q_s)
        reply_no = MSG_KEX_31
    elif kex == "ecdh-sha2-nistp256":
        hash_fn = hashlib.sha256
        init = wait_for(conn, [MSG_KEX_30])
        q_c = Reader(init[1:]).string()
        priv = ec.generate_private_key(ec.SECP256R1())
        q_s = priv.public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint
        )
        peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), q_c)
        k = int.from_bytes(priv.exchange(ec.ECDH(), peer), "big")
        q_s = hooks.get("q_s", q_s)
        h = hash_fn(prefix + sstr(host_blob) + sstr(q_c) + sstr(q_s) + mpint(k)).digest()
        reply_fields = sstr(q_s)
        reply_no = MSG_KEX_31
    elif kex == "diffie-hellman-group14-sha256":
        hash_fn = hashlib.sha256
        init = wait_for(conn, [MSG_KEX_30])
        e = Reader(init[1:]).mpint()
        y = random.SystemRandom().getrandbits(512) | 1
        f = pow(2, y, P14)
        k = pow(e, y, P14)
        f = hooks.get("f", f)
        k = hooks.get("k", k)
        h = hash_fn(prefix + sstr(host_blob) + mpint(e) + mpint(f) + mpint(k)).digest()
        reply_fields = mpint(f)
        reply_no = MSG_KEX_31
    elif kex == "diffie-hellman-group-exchange-sha256":
        hash_fn = hashlib.sha256
        req = wait_for(conn, [MSG_GEX_REQUEST])
        rr = Reader(req[1:])
        sizes = [rr.u32(), rr.u32(), rr.u32()]
        conn.rec.data["gex_sizes"] = sizes
        p = hooks.get("gex_p", P14)
        g = 2
        conn.send(bytes([MSG_KEX_31]) + mpint(p) + mpint(g))
        init = wait_for(conn, [MSG_KEX_32])
        e = Reader(init[1:]).mpint()
        y = random.SystemRandom().getrandbits(512) | 1
        f = pow(g, y, p)
        k = pow(e, y, p)
        h = hash_fn(
            prefix + sstr(host_blob) + b"".join(u32(x) for x in sizes) + mpint(p) + mpint(g)
            + mpint(e) + mpint(f) + mpint(k)
        ).digest()
        reply_fields = mpint(f)
        reply_no = MSG_KEX_33
    else:
        raise ValueError("server does not implement " + kex)

    sig = hooks["sign"](h) if "sign" in hooks else host_key.sign(h)
    if "sig_bytes" in hooks:
        sig = hooks["sig_bytes"](sig)
    sig_blob = sstr(hooks.get("sig_type", "ssh-ed25519")) + sstr(sig)
    conn.send(bytes([reply_no]) + sstr(host_blob) + reply_fields + sstr(sig_blob))

    if first:
        conn.session_id = h
    sid = conn.session_id
    km = mpint(k)
    keys = {
        x: derive(hash_fn, km, h, x.encode(), sid, 32 if x in "EF" else 16) for x in "ABCDEF"
    }
    if hooks.get("terrapin"):
        # Inserted by an attacker on the path: the client counts it, we do not.
        conn.send(ignore(b"inserted"))
        conn.seq_out = (conn.seq_out - 1) & 0xFFFFFFFF
    if not hooks.get("drop_newkeys"):
        conn.send(bytes([MSG_NEWKEYS]))
        if conn.strict:
            conn.seq_out = 0
        conn.outgoing = Direction(AesCtr(keys["D"], keys["B"]), keys["F"], etm)
    conn.pending_in = Direction(AesCtr(keys["C"], keys["A"]), keys["E"], etm)
    conn.bytes_since_kex = 0


def ed25519_blob(key):
    return sstr("ssh-ed25519") + sstr(
        key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw))


def rsa_hooks(hash_alg, sig_type):
    """A 2048-bit RSA host key signing with the given hash under the given name."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    nums = key.public_key().public_numbers()
    return {
        "host_blob": sstr("ssh-rsa") + mpint(nums.e) + mpint(nums.n),
        "sign": lambda h: key.sign(h, padding.PKCS1v15(), hash_alg),
        "sig_type": sig_type,
    }


def handshake(conn, ident=SERVER_IDENT, pre=b"", before_kexinit=(), hooks=None, **kexinit_kw):
    """Identification and the first key exchange, up to and including the client's NEWKEYS."""
    conn.send_raw(pre + ident + b"\r\n")
    conn.server_ident = ident
    if not conn.read_client_ident(time.monotonic() + 10):
        raise TimeoutError("no client identification")
    for payload in before_kexinit:
        conn.send(payload)
    skex = kexinit_payload(**kexinit_kw)
    conn.send(skex)
    run_kex(conn, skex, hooks=hooks)
    wait_for(conn, [MSG_NEWKEYS])


# ----------------------------------------------------------------------------- session
class Session:
    """The server's side of authentication and the one session channel."""

    def __init__(self, conn, answer_keepalives=True):
        self.conn = conn
        self.answer_keepalives = answer_keepalives
        self.client_channel = None
        self.client_eof = False
        self.client_close = False

    def handle(self, p):
        """Everything that may come at any time."""
        n = p[0]
        rec = self.conn.rec.data
        if n == MSG_GLOBAL_REQUEST:
            r = Reader(p[1:])
            name = r.string().decode(errors="replace")
            want = r.boolean()
            t = time.monotonic() - (self.conn.auth_done_at or time.monotonic())
            rec["keepalives"].append({"name": name, "want_reply": want, "t": round(t, 2)})
            if want and self.answer_keepalives:
                self.conn.send(bytes([MSG_REQUEST_SUCCESS]))
        elif n == MSG_CHANNEL_WINDOW_ADJUST:
            r = Reader(p[1:])
            r.u32()
            rec["window_adjusted"] += r.u32()
        elif n == MSG_CHANNEL_EOF:
            self.client_eof = True
        elif n == MSG_CHANNEL_CLOSE:
            self.client_close = True

    def wait(self, numbers, timeout=20):
        return wait_for(self.conn, numbers, timeout, self.handle)

    def authenticate(self, on_password=None, service_accept_kw=None, after_accept=()):
        p = self.wait([MSG_SERVICE_REQUEST])
        self.conn.send(bytes([MSG_SERVICE_ACCEPT]) + sstr("ssh-userauth"), **(service_accept_kw or {}))
        for payload in after_accept:
            self.conn.send(payload)
        while True:
            p = self.wait([MSG_USERAUTH_REQUEST])
            r = Reader(p[1:])
            user, service, method = r.string(), r.string().decode(), r.string().decode()
            entry = {"user": user.decode(errors="replace"), "service": service, "method": method}
            ok = False
            if method == "password":
                entry["change"] = r.boolean()
                pw = r.string()
                entry["password_ok"] = pw == PASSWORD
                ok = user == USER and pw == PASSWORD
                self.conn.rec.data["userauth"].append(entry)
                if on_password is not None:
                    on_password()
                    return False
            else:
                self.conn.rec.data["userauth"].append(entry)
            if ok:
                self.conn.send(bytes([MSG_USERAUTH_SUCCESS]))
                self.conn.auth_done_at = time.monotonic()
                return True
            self.conn.send(bytes([MSG_USERAUTH_FAILURE]) + namelist(["password"]) + b"\x00")

    def open_channel(self, before_confirm=()):
        p = self.wait([MSG_CHANNEL_OPEN])
        r = Reader(p[1:])
        ctype = r.string().decode()
        self.client_channel = r.u32()
        window, maxpkt = r.u32(), r.u32()
        self.conn.rec.check("channel_open_is_session_0_2MiB_32KiB",
                            (ctype, self.client_channel, window, maxpkt) == ("session", 0, 2097152, 32768))
        for payload in before_confirm:
            self.conn.send(payload)
        self.conn.send(bytes([MSG_CHANNEL_OPEN_CONFIRMATION]) + u32(self.client_channel)
                       + u32(SERVER_CHANNEL) + u32(2097152) + u32(32768))

    def exec_request(self, answer=True):
        while True:
            p = self.wait([MSG_CHANNEL_REQUEST])
            r = Reader(p[1:])
            r.u32()
            rtype = r.string().decode()
            want = r.boolean()
            if rtype == "exec":
                break
            self.conn.rec.data.setdefault("other_channel_requests", []).append(rtype)
            if want:
                self.conn.send(bytes([MSG_CHANNEL_FAILURE]) + u32(self.client_channel))
        self.conn.rec.data["exec"] = r.string().decode(errors="replace")
        if want and answer:
            self.conn.send(bytes([MSG_CHANNEL_SUCCESS]) + u32(self.client_channel))

    def data(self, payload):
        self.conn.rec.data["data_sent"] += len(payload)
        self.conn.send(bytes([MSG_CHANNEL_DATA]) + u32(self.client_channel) + sstr(payload))

    def exit_status(self, status=0):
        self.conn.send(bytes([MSG_CHANNEL_REQUEST]) + u32(self.client_channel) + sstr("exit-status")
                       + b"\x00" + u32(status))

    def eof(self):
        self.conn.send(bytes([MSG_CHANNEL_EOF]) + u32(self.client_channel))

    def close(self):
        self.conn.send(bytes([MSG_CHANNEL_CLOSE]) + u32(self.client_channel))

    def finish(self, output=b"ok\n"):
        """The usual end of a command: output, exit status, EOF, CLOSE, then the client's CLOSE."""
        self.data(output)
        self.exit_status(0)
        self.eof()
        self.close()
        self.await_client_close()

    def await_client_close(self, timeout=5):
        """The client answers our CLOSE with its EOF (unless sent) and CLOSE. A client that
        drops the socket instead fails this check, not the rest of the scenario."""
        try:
            if not self.client_close:
                self.wait([MSG_CHANNEL_CLOSE], timeout=timeout)
                self.client_close = True
        except (ClientClosed, TimeoutError):
            pass
        self.conn.rec.check("client_answered_close_with_eof_and_close",
                            self.client_eof and self.client_close)

    def pump(self, seconds):
        """Serves the client for a while (keep-alives, window adjusts) without sending."""
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            p = self.conn.recv_packet(left)
            if p is not None:
                self.handle(p)


def full_session(conn, **kw):
    s = Session(conn)
    s.authenticate()
    s.open_channel()
    s.exec_request()
    s.finish()
    return s


# ----------------------------------------------------------------------------- scenarios
def ignore(text=b"x"):
    return bytes([MSG_IGNORE]) + sstr(text)


def debug_msg(text):
    return bytes([MSG_DEBUG]) + b"\x00" + sstr(text) + sstr("")


def sc_normal(conn):
    handshake(conn)
    full_session(conn)


def kex_only(name):
    def run(conn):
        handshake(conn, kex=[name])
        full_session(conn)
        if "group-exchange" in name:
            conn.rec.check("gex_sizes_1024_2048_8192", conn.rec.data["gex_sizes"] == [1024, 2048, 8192])
    return run


def sc_strict_kex(conn):
    handshake(conn, kex=SERVER_KEX + [STRICT_S])
    conn.rec.check("client_offers_strict_kex", conn.rec.data["client_offers_strict_kex"])
    full_session(conn)


def terrapin(strict):
    # The prefix truncation attack: an IGNORE inserted before our NEWKEYS and our first
    # encrypted packet (an EXT_INFO, which the client could miss unnoticed) deleted, so that
    # both sequence numbers still agree and encrypt-then-MAC's MACs pass: without strict key
    # exchange the client notices nothing until the deletion garbles what follows (here the
    # CTR key stream is one packet behind; under CBC the next block decrypts to garbage).
    def run(conn):
        handshake(conn, kex=SERVER_KEX + ([STRICT_S] if strict else []),
                  ciphers=["aes128-ctr"], macs=["hmac-sha2-256-etm@openssh.com"],
                  hooks={"terrapin": True})
        conn.delete_next_out = True
        conn.send(bytes([MSG_EXT_INFO]) + u32(1) + sstr("server-sig-algs") + sstr("ssh-ed25519"))
        full_session(conn)
    return run


def sc_etm_normal(conn):
    handshake(conn, macs=["hmac-sha2-256-etm@openssh.com"])
    full_session(conn)


def sc_silence(conn):
    pass  # the drain afterwards reads until the client gives up


def sc_one_byte_a_second(conn):
    for b in SERVER_IDENT + b"\r\n":
        conn.send_raw(bytes([b]))
        conn.sock.settimeout(1.0)
        try:
            chunk = conn.sock.recv(65536)
            if not chunk:
                conn.rec.client_closed("eof")
                raise ClientClosed()
            conn.rec.raw_in(chunk)
        except socket.timeout:
            pass
        except (ConnectionResetError, BrokenPipeError):
            conn.rec.client_closed("reset")
            raise ClientClosed()


def sc_greeting_lines(conn):
    handshake(conn, pre=b"Welcome to a very chatty server\r\nPlease behave\r\n")
    full_session(conn)


def sc_long_preamble(conn):
    conn.send_raw(b"x" * 10300 + b"\r\n" + SERVER_IDENT + b"\r\n")


def bad_version(line):
    def run(conn):
        conn.send_raw(line + b"\r\n")
    return run


def sc_close_mid_kexinit(conn):
    conn.send_raw(SERVER_IDENT + b"\r\n")
    pkt = conn.frame(kexinit_payload())
    conn.send_raw(pkt[: len(pkt) // 2])
    time.sleep(0.2)
    conn.rec.data["server_closed_first"] = True
    conn.sock.shutdown(socket.SHUT_RDWR)


def no_common(index):
    def run(conn):
        lists = [SERVER_KEX, ["ssh-ed25519"], ["aes128-ctr"], ["aes128-ctr"], ["hmac-sha2-256"],
                 ["hmac-sha2-256"], ["none"], ["none"], [], []]
        lists[index] = ["hostile-only@example.com"]
        conn.send_raw(SERVER_IDENT + b"\r\n")
        conn.send(kexinit_payload(lists=lists))
    return run


def sc_truncated_kexinit(conn):
    conn.send_raw(SERVER_IDENT + b"\r\n")
    full = kexinit_payload()
    conn.send(full[: 17 + 40])


def raw_length(plen, filler):
    def run(conn):
        conn.send_raw(SERVER_IDENT + b"\r\n" + u32(plen) + filler)
    return run


def sc_clear_padding_short(conn):
    # A KEXINIT whose padding is below the sending rule; padded so the packet still ends on
    # an 8-byte boundary (the rule asks for 11, the packet carries 3).
    for extra in range(1, 9):
        payload = kexinit_payload(kex=SERVER_KEX + ["p" * extra])
        if (len(payload) + 5) % 8 == 5:
            break
    conn.send_raw(SERVER_IDENT + b"\r\n")
    conn.send(payload, padding=3)


def sc_clear_padding_too_long(conn):
    conn.send_raw(SERVER_IDENT + b"\r\n")
    conn.send(ignore(b"abcdef"), padding=4, padlen_byte=200)


def dh_f(f, k):
    def run(conn):
        handshake(conn, kex=["diffie-hellman-group14-sha256"], hooks={"f": f(), "k": k})
        full_session(conn)
    return run


def gex_bits(bits):
    def run(conn):
        p = random.SystemRandom().getrandbits(bits) | (1 << (bits - 1)) | 1
        handshake(conn, kex=["diffie-hellman-group-exchange-sha256"], hooks={"gex_p": p})
        full_session(conn)
    return run


def x25519_q(q, k=None):
    def run(conn):
        hooks = {"q_s": q}
        if k is not None:
            hooks["k"] = k
        handshake(conn, kex=["curve25519-sha256@libssh.org"], hooks=hooks)
        full_session(conn)
    return run


def sc_ec_off_curve(conn):
    point = ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
        serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    y = (int.from_bytes(point[33:], "big") + 1) % (1 << 256)
    handshake(conn, kex=["ecdh-sha2-nistp256"], hooks={"q_s": point[:33] + y.to_bytes(32, "big")})
    full_session(conn)


def sc_bad_signature(conn):
    def flip(sig):
        return sig[:10] + bytes([sig[10] ^ 0x01]) + sig[11:]
    handshake(conn, hooks={"sig_bytes": flip})
    full_session(conn)


def sc_signature_other_type(conn):
    handshake(conn, hooks={"sig_type": "ssh-rsa"})
    full_session(conn)


def sc_host_key_other_type(conn):
    rsa_blob = sstr("ssh-rsa") + mpint(65537) + mpint(P14)
    handshake(conn, hooks={"host_blob": rsa_blob})
    full_session(conn)


def sc_mac_flip(conn):
    handshake(conn)
    s = Session(conn)
    s.wait([MSG_SERVICE_REQUEST])
    pkt = bytearray(conn.frame(bytes([MSG_SERVICE_ACCEPT]) + sstr("ssh-userauth")))
    pkt[20] ^= 0x40  # inside the second cipher block: the length still decrypts
    conn.send_raw(bytes(pkt))


def etm_bad(**frame_kw):
    def run(conn):
        handshake(conn, macs=["hmac-sha2-256-etm@openssh.com"])
        # IGNORE with a 7-byte string: payload 12 bytes, so 1 + 12 + 3 padding is one block.
        conn.send(ignore(b"abcdefg"), **frame_kw)
        full_session(conn)
    return run


def sc_etm_length_not_block(conn):
    handshake(conn, macs=["hmac-sha2-256-etm@openssh.com"])
    # 1 + 12 + 4 = 17 bytes encrypted: a MAC that verifies over a part that is no whole block.
    conn.send(ignore(b"abcdefg"), padding=4)
    full_session(conn)


def sc_rekey_every_kilobyte(conn):
    handshake(conn)
    s = Session(conn)
    s.authenticate()
    s.open_channel()
    s.exec_request()
    end = time.monotonic() + 12.5  # past the first keep-alive at 10 s
    chunk = bytes(range(256)) * 1 + b"\n" * 44  # 300 bytes
    next_send = time.monotonic()
    rekeys = 0
    while time.monotonic() < end:
        if conn.bytes_since_kex > 1024:
            skex = kexinit_payload()
            conn.send(skex)
            held = []
            ckex = wait_for(conn, [MSG_KEXINIT], handle=held.append)
            run_kex(conn, skex, ckex, first=False)
            wait_for(conn, [MSG_NEWKEYS], handle=held.append)
            for p in held:
                s.handle(p)
            rekeys += 1
            continue
        if time.monotonic() >= next_send:
            s.data(chunk)
            next_send += 0.2
            continue
        p = conn.recv_packet(max(0.0, next_send - time.monotonic()))
        if p is not None:
            s.handle(p)
    conn.rec.data["rekeys"] = rekeys
    s.exit_status(0)
    s.eof()
    s.close()
    s.await_client_close()
    conn.rec.check("rekeyed_at_least_5_times", rekeys >= 5)
    conn.rec.check("keepalive_seen_during_rekeys", len(conn.rec.data["keepalives"]) >= 1)
    conn.rec.check("no_session_message_inside_a_key_exchange", not conn.rec.data["held_violations"])
    # The client gives the window back in adjusts of at least half of it (2 MiB), so none of
    # these ~20 KB: what it gave back must never exceed what it was sent, nor leave it owing
    # half a window or more.
    conn.rec.check("window_given_back_by_halves",
                   0 <= conn.rec.data["data_sent"] - conn.rec.data["window_adjusted"] < 1048576)


def sc_ignore_debug_unknown(conn):
    handshake(conn, before_kexinit=[ignore(b"before kex"), debug_msg("clear-text debug")])
    s = Session(conn)
    conn.send(ignore(b"after newkeys"))
    conn.send(debug_msg("encrypted debug"))
    conn.send(bytes([192]) + b"hostile extension")
    s.authenticate()
    s.open_channel()
    conn.send(ignore(b"on the channel"))
    conn.send(bytes([192]))
    s.exec_request()
    s.finish()
    conn.rec.check("client_sent_no_disconnect", MSG_DISCONNECT not in [m[0] for m in conn.rec.data["messages"]])


def sc_banner_30k(conn):
    handshake(conn)
    text = b"HOSTILE-BANNER-START " + b"=" * 30000
    banner = bytes([MSG_USERAUTH_BANNER]) + sstr(text) + sstr("")
    s = Session(conn)
    s.authenticate(after_accept=[banner])
    s.open_channel()
    s.exec_request()
    s.finish()


def sc_password_change(conn):
    handshake(conn)
    s = Session(conn)

    def change():
        conn.send(bytes([MSG_USERAUTH_PASSWD_CHANGEREQ]) + sstr("Password expired") + sstr(""))
        conn.rec.data["changereq_at_message"] = len(conn.rec.data["messages"])

    s.authenticate(on_password=change)
    conn.rec.data["post_changereq_hook"] = True


def sc_channel_not_open(conn):
    handshake(conn)
    s = Session(conn)
    s.authenticate()
    stray = [
        bytes([MSG_CHANNEL_WINDOW_ADJUST]) + u32(7) + u32(1000),
        bytes([MSG_CHANNEL_DATA]) + u32(7) + sstr("stray data for channel 7"),
        bytes([MSG_CHANNEL_REQUEST]) + u32(7) + sstr("exit-status") + b"\x00" + u32(3),
        bytes([MSG_CHANNEL_EOF]) + u32(7),
        bytes([MSG_CHANNEL_CLOSE]) + u32(7),
    ]
    s.open_channel(before_confirm=stray)
    s.exec_request()
    for p in stray:
        conn.send(p[:1] + u32(3) + p[5:])
    s.finish()


def sc_window_overflow(conn):
    handshake(conn)
    s = Session(conn)
    s.authenticate()
    s.open_channel()
    adjust = bytes([MSG_CHANNEL_WINDOW_ADJUST]) + u32(0) + u32(0xFFFFFFFF)
    conn.send(adjust)
    conn.send(adjust)
    s.exec_request()
    s.finish()


def sc_exit_status_short(conn):
    handshake(conn)
    s = Session(conn)
    s.authenticate()
    s.open_channel()
    s.exec_request()
    s.data(b"ok\n")
    conn.send(bytes([MSG_CHANNEL_REQUEST]) + u32(s.client_channel) + sstr("exit-status") + b"\x00")
    s.pump(0.5)
    s.eof()
    s.close()


def sc_eof_without_close(conn):
    handshake(conn)
    s = Session(conn)
    s.authenticate()
    s.open_channel()
    s.exec_request()
    s.data(b"ok\n")
    s.exit_status(0)
    s.eof()
    try:
        s.pump(15)  # the client must end the command at our EOF and close by itself
    except ClientClosed:
        pass
    conn.rec.check("client_sent_eof", s.client_eof)
    conn.rec.check("client_sent_close", s.client_close)


def sc_keepalive_unanswered(conn):
    handshake(conn)
    s = Session(conn, answer_keepalives=False)
    s.authenticate()
    s.open_channel()
    s.exec_request()
    s.pump(25)
    s.finish()
    kas = conn.rec.data["keepalives"]
    conn.rec.check("two_keepalives", len(kas) == 2)
    conn.rec.check("keepalive_form", all(k["name"] == "keepalive@openssh.com" and k["want_reply"] for k in kas))
    conn.rec.check("keepalives_at_10_and_20_s", len(kas) == 2 and 9 <= kas[0]["t"] <= 12.5
                   and 19 <= kas[1]["t"] <= 22.5)


def sc_freeze_while_running(conn):
    handshake(conn)
    s = Session(conn, answer_keepalives=False)
    s.authenticate()
    s.open_channel()
    s.exec_request()
    # One late line, then like a stopped sshd: read and record, answer nothing.
    time.sleep(0.2)
    s.data(b"late\n")


def sc_stop_after_auth(conn):
    handshake(conn)
    s = Session(conn)
    s.authenticate()
    # From here on: read and record, answer nothing.


# What an attacker on the path does after relaying a genuine key exchange: it drops the
# server's NEWKEYS and speaks clear text for the server, a whole forged call.
def sc_injection_before_newkeys(conn):
    handshake(conn, hooks={"drop_newkeys": True})
    ch = 0
    for p in [
        bytes([MSG_SERVICE_ACCEPT]) + sstr("ssh-userauth"),
        bytes([MSG_USERAUTH_SUCCESS]),
        bytes([MSG_CHANNEL_OPEN_CONFIRMATION]) + u32(ch) + u32(SERVER_CHANNEL) + u32(2097152)
        + u32(32768),
        bytes([MSG_CHANNEL_SUCCESS]) + u32(ch),
        bytes([MSG_CHANNEL_DATA]) + u32(ch) + sstr("forged\n"),
        bytes([MSG_CHANNEL_REQUEST]) + u32(ch) + sstr("exit-status") + b"\x00" + u32(0),
        bytes([MSG_CHANNEL_EOF]) + u32(ch),
        bytes([MSG_CHANNEL_CLOSE]) + u32(ch),
    ]:
        conn.send(p)  # in clear: the server's new keys were never taken into use
    try:
        drain(conn, 10)
    except ClientClosed:
        pass
    conn.rec.check("no_service_request_or_userauth_sent",
                   all(m[0] not in (MSG_SERVICE_REQUEST, MSG_USERAUTH_REQUEST, MSG_CHANNEL_OPEN)
                       for m in conn.rec.data["messages"]))


def running(conn):
    """A login and a command that runs and has written a line."""
    handshake(conn)
    s = Session(conn)
    s.authenticate()
    s.open_channel()
    s.exec_request()
    s.data(b"partial output\n")
    s.pump(0.3)
    return s


def sc_reset_while_running(conn):
    running(conn)
    conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.rec.data["server_closed_first"] = True
    conn.sock.close()  # with a zero linger: a TCP reset, no FIN


def sc_close_while_running(conn):
    running(conn)
    conn.rec.data["server_closed_first"] = True
    conn.sock.shutdown(socket.SHUT_RDWR)  # an orderly close before any exit status or EOF


def sc_eof_then_fin(conn):
    # What an attacker on the path leaves of a failed `date -s`: its line and the genuine EOF,
    # then a TCP close in place of the exit status 1 and the CLOSE.
    handshake(conn)
    s = Session(conn)
    s.authenticate()
    s.open_channel()
    s.exec_request()
    s.data(b"date: cannot set date: Operation not permitted\n")
    s.eof()
    conn.rec.data["server_closed_first"] = True
    conn.sock.shutdown(socket.SHUT_RDWR)


def sc_mac_corrupt_while_running(conn):
    s = running(conn)
    pkt = bytearray(conn.frame(bytes([MSG_CHANNEL_DATA]) + u32(s.client_channel) + sstr("x" * 40)))
    pkt[-1] ^= 0x01
    conn.send_raw(bytes(pkt))
    s.exit_status(0)
    s.eof()
    s.close()


def sc_rekey_other_host_key(conn):
    s = running(conn)
    skex = kexinit_payload()
    conn.send(skex)
    try:
        ckex = wait_for(conn, [MSG_KEXINIT], timeout=5, handle=s.handle)
        run_kex(conn, skex, ckex, first=False,
                hooks={"host_key": ed25519.Ed25519PrivateKey.generate()})
        wait_for(conn, [MSG_NEWKEYS], timeout=5, handle=s.handle)
    except (ClientClosed, TimeoutError):
        pass
    conn.rec.check("no_second_client_newkeys", conn.rec.data["client_newkeys"] == 1)


def sc_rsa_sha2_512(conn):
    handshake(conn, hostkey=["rsa-sha2-512"], hooks=rsa_hooks(hashes.SHA512(), "rsa-sha2-512"))
    full_session(conn)


def sc_rsa_sha1_under_sha2_512(conn):
    handshake(conn, hostkey=["rsa-sha2-512"], hooks=rsa_hooks(hashes.SHA1(), "ssh-rsa"))
    full_session(conn)


GIGABYTES_OUTPUT = 3 << 30


def sc_gigabytes_of_output(conn):
    handshake(conn)
    s = Session(conn)
    s.authenticate()
    s.open_channel()
    s.exec_request()
    chunk = b"0123456789abcdef" * 2048  # 32 KiB, one channel packet
    header = bytes([MSG_CHANNEL_DATA]) + u32(s.client_channel) + u32(len(chunk))
    sent = 0
    while sent < GIGABYTES_OUTPUT:
        conn.send(header + chunk)
        sent += len(chunk)
        if sent % (64 * len(chunk)) == 0:
            # Read the client's window adjusts as they come, so that they do not pile up in
            # its send buffer behind the EOF and CLOSE it sends at the end.
            while select.select([conn.sock], [], [], 0)[0] or conn.partial is not None:
                p = conn.recv_packet(1.0)
                if p is None:
                    break
                s.handle(p)
    conn.rec.data["data_sent"] = sent
    s.exit_status(0)
    s.eof()
    s.close()
    s.await_client_close(timeout=60)  # behind some 100000 window adjusts not read yet


# Control characters and line breaks in everything the server names: identification, greeting,
# KEXINIT names, debug messages, banner, a DISCONNECT at the end.
def sc_control_characters(conn):
    evil = "\x1b[2J\x1b]0;owned\x07\r\ndebug: fake line\x7f"
    kex = SERVER_KEX + ["x" + evil.replace(",", "")]
    handshake(conn, ident=b"SSH-2.0-Evil\x1b[31m\x08", pre=b"hello\x1b[5m\r\n",
              before_kexinit=[debug_msg(evil)], kex=kex)
    s = Session(conn)
    banner = bytes([MSG_USERAUTH_BANNER]) + sstr(evil) + sstr("")
    s.authenticate(after_accept=[banner])
    s.open_channel()
    s.exec_request()
    s.data(b"ok\n")
    s.exit_status(0)
    s.eof()
    s.close()
    s.await_client_close()


def sc_changed_host_key(conn):
    handshake(conn)
    full_session(conn)


SCENARIOS = {
    "normal": sc_normal,
    "kex_ecdh_p256": kex_only("ecdh-sha2-nistp256"),
    "kex_dh_group14": kex_only("diffie-hellman-group14-sha256"),
    "kex_gex_2048": kex_only("diffie-hellman-group-exchange-sha256"),
    "etm_normal": sc_etm_normal,
    "strict_kex": sc_strict_kex,
    "terrapin_strict": terrapin(True),
    "terrapin_not_strict": terrapin(False),
    "silence": sc_silence,
    "one_byte_a_second": sc_one_byte_a_second,
    "greeting_lines": sc_greeting_lines,
    "long_preamble": sc_long_preamble,
    "version_1_5": bad_version(b"SSH-1.5-Hostile"),
    "version_3_0": bad_version(b"SSH-3.0-Hostile"),
    "close_mid_kexinit": sc_close_mid_kexinit,
    "no_common_kex": no_common(0),
    "no_common_hostkey": no_common(1),
    "no_common_cipher_c2s": no_common(2),
    "no_common_cipher_s2c": no_common(3),
    "no_common_mac_c2s": no_common(4),
    "no_common_mac_s2c": no_common(5),
    "truncated_kexinit": sc_truncated_kexinit,
    "packet_length_35001": raw_length(35001, b"\x08" + b"\x00" * 11),
    "packet_length_ffffffff": raw_length(0xFFFFFFFF, b"\x08" + b"\x00" * 11),
    "packet_length_0": raw_length(0, b"\x00" * 12),
    "packet_length_4": raw_length(4, b"\x04" + b"\x00" * 11),
    "clear_padding_short": sc_clear_padding_short,
    "clear_padding_not_below_length": sc_clear_padding_too_long,
    "etm_padding_short": etm_bad(padding=3),
    "etm_padding_not_below_length": etm_bad(padding=3, padlen_byte=16),
    "etm_length_not_block": sc_etm_length_not_block,
    "dh_f_0": dh_f(lambda: 0, 0),
    "dh_f_1": dh_f(lambda: 1, 1),
    "dh_f_p_minus_1": dh_f(lambda: P14 - 1, 1),
    "dh_f_p": dh_f(lambda: P14, 0),
    "dh_f_2": dh_f(lambda: 2, 0),
    "gex_512": gex_bits(512),
    "gex_16384": gex_bits(16384),
    "x25519_31_bytes": x25519_q(os.urandom(31)),
    "x25519_zero_point": x25519_q(b"\x00" * 32, k=0),
    "ecdh_off_curve": sc_ec_off_curve,
    "bad_signature": sc_bad_signature,
    "signature_other_type": sc_signature_other_type,
    "host_key_other_type": sc_host_key_other_type,
    "changed_host_key": sc_changed_host_key,
    "mac_flip": sc_mac_flip,
    "rekey_every_kilobyte": sc_rekey_every_kilobyte,
    "ignore_debug_unknown": sc_ignore_debug_unknown,
    "banner_30k": sc_banner_30k,
    "password_change": sc_password_change,
    "channel_not_open": sc_channel_not_open,
    "window_overflow": sc_window_overflow,
    "exit_status_short": sc_exit_status_short,
    "eof_without_close": sc_eof_without_close,
    "keepalive_unanswered": sc_keepalive_unanswered,
    "stop_after_auth": sc_stop_after_auth,
    "freeze_while_running": sc_freeze_while_running,
    "injection_before_newkeys": sc_injection_before_newkeys,
    "reset_while_running": sc_reset_while_running,
    "close_while_running": sc_close_while_running,
    "eof_then_fin": sc_eof_then_fin,
    "mac_corrupt_while_running": sc_mac_corrupt_while_running,
    "rekey_other_host_key": sc_rekey_other_host_key,
    "rsa_sha2_512": sc_rsa_sha2_512,
    "rsa_sha1_under_sha2_512": sc_rsa_sha1_under_sha2_512,
    "gigabytes_of_output": sc_gigabytes_of_output,
    "control_characters": sc_control_characters,
}


def drain(conn, seconds):
    """After the script: keep reading (decoding while that works) until the client closes."""
    end = time.monotonic() + seconds
    decoding = conn.client_ident is not None and conn.partial is None
    while time.monotonic() < end:
        if decoding:
            try:
                if conn.recv_packet(end - time.monotonic()) is None:
                    return
                continue
            except ClientClosed:
                raise
            except Exception:
                decoding = False
        if not conn.fill(len(conn.buf) + 1, end):
            return


def main():
    scenario, out = sys.argv[1], sys.argv[2]
    rec = Record(scenario)
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    print(lsock.getsockname()[1], flush=True)
    lsock.settimeout(30)
    conn = None
    try:
        sock, _ = lsock.accept()
        conn = Conn(sock, rec)
        try:
            SCENARIOS[scenario](conn)
            rec.data["script_completed"] = True
            if not rec.data["server_closed_first"]:
                if conn.client_ident is None:
                    conn.read_client_ident(time.monotonic() + 2)
                drain(conn, 20)
        except ClientClosed:
            pass
        except TimeoutError as e:
            # The script waited for something the client never sent: that is information,
            # not a server fault (a client that failed early ends the script this way too).
            rec.data["script_stopped"] = str(e)
            try:
                drain(conn, 20)
            except ClientClosed:
                pass
    except ClientClosed:
        pass
    except Exception:
        rec.data["error"] = traceback.format_exc()
    finally:
        if conn is not None and "post_changereq_hook" in rec.data:
            after = rec.data["messages"][rec.data.get("changereq_at_message", 0):]
            rec.check("nothing_answered_after_change_request", all(m[0] != MSG_USERAUTH_REQUEST for m in after))
        with open(out + ".tmp", "w") as f:
            json.dump(rec.data, f, indent=1)
        os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
