// Every decoder of server data on arbitrary bytes. The first byte picks the decoder:
//   0      the wire Reader itself, run by a little program of read operations;
//   1      KEXINIT (and what follows it) through the transport, each part its own packet;
//   2-10   the replies of each key-exchange method through ClientKex::handle, each part one
//          message, and on completion the host-key check under every host-key name;
//   11     host-key and signature blobs through verifyHostKeySignature under every name;
//   12     one message to a session driven to a phase of its choosing.
// Only sshclock::Error may come out (anything else escapes and aborts), and each decoder's
// failures must be of the kinds it declares.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "fuzz_input.h"
#include "hostkey.h"
#include "kex.h"
#include "packet.h"
#include "profile.h"
#include "ssh_errors.h"
#include "transport.h"

using namespace sshclock;
using namespace sshclock::fuzzing;
using namespace sshclock::ssh;

namespace {

void expectKind(const Error& e, std::initializer_list<std::string_view> kinds, const char* where) {
    for (std::string_view k : kinds)
        if (e.kind() == k)
            return;
    fault(std::string(where) + " failed with an undeclared kind: " + e.text());
}

// ---- 0: Reader ------------------------------------------------------------------------------

void fuzzReader(Cursor& in) {
    const ByteView program = in.part();
    const ByteView data = in.rest();
    Reader r(data, "fuzz message");
    for (std::uint8_t op : program) {
        const std::size_t before = r.remaining();
        try {
            switch (op % 12) {
            case 0:
                r.byte();
                break;
            case 1:
                r.boolean();
                break;
            case 2:
                r.uint32();
                break;
            case 3:
                r.uint64();
                break;
            case 4:
                r.bytes(op >> 4);
                break;
            case 5: {
                const ByteView s = r.string();
                if (before - r.remaining() != 4 + s.size())
                    fault("string consumed a wrong length");
                break;
            }
            case 6:
                r.text();
                break;
            case 7:
                r.mpint();
                break;
            case 8: {
                const ByteView m = r.mpintUnsigned();
                if (!m.empty() && m[0] == 0)
                    fault("mpintUnsigned kept a leading zero");
                break;
            }
            case 9: {
                const std::size_t at = data.size() - before;
                const auto names = r.nameList();
                const Bytes again = Writer().nameList(names).take();
                const ByteView consumed = data.subspan(at, before - r.remaining());
                if (!std::equal(again.begin(), again.end(), consumed.begin(), consumed.end()))
                    fault("name-list does not write back as read");
                break;
            }
            case 10:
                r.rest();
                if (!r.atEnd())
                    fault("rest left bytes");
                break;
            case 11:
                r.expectEnd();
                if (before != 0)
                    fault("expectEnd passed with bytes left");
                break;
            }
        } catch (const Error& e) {
            expectKind(e, {"ProtocolError"}, "Reader");
            if (r.remaining() != before)
                fault("a failed read moved the reader");
        }
        if (r.remaining() > before)
            fault("the reader went backwards");
    }
}

// ---- 1: KEXINIT through the transport ---------------------------------------------------------

// The transport turns any std::exception into ProtocolError(what()); our own ProtocolError
// texts all begin with our words, so one that begins like a library's text is a leak. (Other
// kinds may quote the server, whose text can read like anything.)
bool looksLikeLeakedStdException(const Error& e) {
    if (e.kind() != "ProtocolError")
        return false;
    for (std::string_view m : {"basic_string", "vector", "std::", "bad_", "Out of memory",
                               "out_of_range", "length_error", "map::", "deque"})
        if (e.message().rfind(m, 0) == 0)
            return true;
    return false;
}

struct TransportRun {
    std::vector<std::string> events;
    bool keyRangeFailure = false; // depends on the random exponent: runs are not compared
};

TransportRun runTransport(const Bytes& wire, std::size_t step) {
    TransportRun run;
    LogSinks log;
    std::size_t logged = 0;
    log.debug = [&](const std::string& l) { logged += l.size(); };
    log.trace = [&](const std::string& l) { logged += l.size(); };
    Transport t({"127.0.0.1:22", log});
    t.start();
    t.takeOutgoing();
    bool ended = false;
    for (std::size_t i = 0; i < wire.size(); i += step) {
        t.receive(ByteView(wire).subspan(i, std::min(step, wire.size() - i)));
        t.takeOutgoing();
        while (auto e = t.pollEvent()) {
            if (ended)
                fault("transport event after Ended");
            if (e->type == TransportEvent::Type::CheckHostKey)
                t.answerHostKeyCheck(true);
            std::string d = std::to_string(int(e->type)) + ":" + std::to_string(e->payload.size());
            if (e->type == TransportEvent::Type::Ended) {
                ended = true;
                if (e->error) {
                    d += ":" + e->error->text();
                    if (looksLikeLeakedStdException(*e->error))
                        fault("a library exception inside the transport: " + e->error->text());
                    if (e->error->message().rfind("DH shared secret out of range", 0) == 0)
                        run.keyRangeFailure = true;
                }
            }
            run.events.push_back(std::move(d));
        }
    }
    return run;
}

// The identification, a clear-text KEXINIT made of the first part, and one packet per
// further part; fed whole and one byte at a time.
void fuzzKexInit(Cursor& in) {
    static constexpr std::string_view kId = "SSH-2.0-FuzzServer\r\n";
    Bytes wire(kId.begin(), kId.end());
    PacketSealer sealer;
    Bytes first{20};
    const ByteView body = in.part();
    first.insert(first.end(), body.begin(), body.end());
    sealer.seal(first, wire);
    while (!in.empty()) {
        const ByteView p = in.part();
        if (!p.empty())
            sealer.seal(p, wire);
    }
    const TransportRun whole = runTransport(wire, wire.size());
    const TransportRun bytes = runTransport(wire, 1);
    if (!whole.keyRangeFailure && !bytes.keyRangeFailure && whole.events != bytes.events)
        fault("whole and byte-at-a-time differ");
}

// ---- 2-10: key-exchange replies ---------------------------------------------------------------

void checkSignatureUnderEveryName(const KexOutcome& o) {
    for (std::string_view name : profile::kHostKeyAlgorithms) {
        try {
            verifyHostKeySignature(name, o.hostKey, o.signature, o.exchangeHash);
        } catch (const Error& e) {
            expectKind(e, {"HostKeyError", "ProtocolError", "CryptoError"}, "host-key check");
        }
    }
}

void fuzzKex(const KexMethod& method, Cursor& in) {
    static const Bytes clientInit = Writer(20).raw(Bytes(16, 1)).take();
    static const Bytes serverInit = Writer(20).raw(Bytes(16, 2)).take();
    ClientKex kex(method, "SSH-2.0-sshclock_0.1", "SSH-2.0-FuzzServer", clientInit, serverInit);
    kex.start();
    while (!in.empty()) {
        const ByteView msg = in.part();
        const std::string summary = kex.describe(msg); // never throws
        if (summary.empty())
            fault("empty summary");
        try {
            kex.handle(msg);
        } catch (const Error& e) {
            expectKind(e, {"ProtocolError", "KeyExchangeError", "CryptoError"}, "key exchange");
            return;
        }
        if (kex.complete()) {
            const KexOutcome& o = kex.outcome();
            if (o.exchangeHash.size() != crypto::hashSize(method.hash))
                fault("exchange hash of the wrong size");
            checkSignatureUnderEveryName(o);
            try {
                kex.handle(msg);
                fault("a reply accepted after the exchange completed");
            } catch (const Error& e) {
                expectKind(e, {"ProtocolError"}, "completed key exchange");
            }
            return;
        }
    }
}

// ---- 11: host-key and signature blobs ---------------------------------------------------------

// The key type a host-key name accepts.
bool nameFitsKey(std::string_view name, const std::string& keyType) {
    if (name == "rsa-sha2-512" || name == "rsa-sha2-256" || name == "ssh-rsa")
        return keyType == "ssh-rsa";
    return keyType == name;
}

void fuzzHostKey(Cursor& in) {
    const ByteView key = in.part();
    const ByteView sig = in.part();
    const ByteView hash = in.rest();
    std::string keyType;
    try {
        keyType = hostKeyType(key);
    } catch (const Error& e) {
        expectKind(e, {"ProtocolError"}, "hostKeyType");
    }
    for (std::string_view name : profile::kHostKeyAlgorithms) {
        try {
            verifyHostKeySignature(name, key, sig, hash);
        } catch (const Error& e) {
            expectKind(e, {"HostKeyError", "ProtocolError", "CryptoError"}, "host-key check");
            continue;
        }
        // A signature that verifies: it must be a key of the name's type, and it must not
        // verify over any other hash.
        if (!nameFitsKey(name, keyType))
            fault("a " + keyType + " key accepted as " + std::string(name));
        Bytes other(hash.begin(), hash.end());
        if (other.empty())
            other.push_back(0);
        else
            other[other.size() / 2] ^= 0x01;
        try {
            verifyHostKeySignature(name, key, sig, other);
            fault("a signature verified over a changed hash: " + std::string(name));
        } catch (const Error& e) {
            if (e.message() != "Signature verification failed")
                fault("a changed hash failed otherwise than as a bad signature: " + e.text());
        }
    }
}

// ---- 12: one session message --------------------------------------------------------------------

void fuzzSessionMessage(Cursor& in, ByteView whole) {
    SessionRig rig;
    rig.driveTo(Stage(in.byte() % std::uint8_t(Stage::Count)));
    const ByteView msg = in.rest();
    rig.session->messageReceived(msg);
    rig.drain();
    rig.checkLogs(whole);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 32 * 1024)
        return 0;
    Cursor in(data, size);
    const std::uint8_t mode = in.byte() % 13;
    if (mode == 0)
        fuzzReader(in);
    else if (mode == 1)
        fuzzKexInit(in);
    else if (mode <= 10)
        fuzzKex(*findKexMethod(profile::kKexAlgorithms[mode - 2]), in);
    else if (mode == 11)
        fuzzHostKey(in);
    else
        fuzzSessionMessage(in, ByteView(data, size));
    return 0;
}
