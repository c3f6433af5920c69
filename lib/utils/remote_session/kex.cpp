/*
 * Runs the client side of an SSH key exchange and turns its result into session keys. A ClientKex
 * hashes the handshake preamble on construction, start() creates the first message, and handle()
 * takes server messages in the order its step allows until the final reply completes the exchange
 * hash and the shared secret. Group exchange needs one more round, because the server supplies the
 * group first. The server's signature is carried in the outcome but not verified here, so the
 * caller has to check it before relying on keys from deriveSessionKeys.
 */
#include "kex.h"

#include <array>
#include <string>
#include <variant>

#include "profile.h"
#include "ssh_errors.h"
#include "wire.h"

namespace sshclock::ssh {

namespace {

using crypto::Curve;
using crypto::HashAlg;

// findKexMethod returns pointers into this table, which lives as long as the program. The curve
// counts for Ecdh rows and the group for DhGroup rows; elsewhere P256 and 0 are fillers.
constexpr std::array<KexMethod, 9> kMethods = {{
    {"curve25519-sha256@libssh.org", KexFamily::Curve25519, HashAlg::Sha256, Curve::P256, 0},
    {"ecdh-sha2-nistp521", KexFamily::Ecdh, HashAlg::Sha512, Curve::P521, 0},
    {"ecdh-sha2-nistp384", KexFamily::Ecdh, HashAlg::Sha384, Curve::P384, 0},
    {"ecdh-sha2-nistp256", KexFamily::Ecdh, HashAlg::Sha256, Curve::P256, 0},
    {"diffie-hellman-group-exchange-sha256", KexFamily::DhGex, HashAlg::Sha256, Curve::P256, 0},
    {"diffie-hellman-group14-sha256", KexFamily::DhGroup, HashAlg::Sha256, Curve::P256, 14},
    {"diffie-hellman-group14-sha1", KexFamily::DhGroup, HashAlg::Sha1, Curve::P256, 14},
    {"diffie-hellman-group-exchange-sha1", KexFamily::DhGex, HashAlg::Sha1, Curve::P256, 0},
    {"diffie-hellman-group1-sha1", KexFamily::DhGroup, HashAlg::Sha1, Curve::P256, 1},
}};

// ---- unsigned big-endian magnitudes ---------------------------------------------------------

ByteView stripZeros(ByteView m) {
    // Moves the start of the view without copying, so the result lives no longer than the bytes
    // passed in. Zero becomes an empty view.
    while (!m.empty() && m[0] == 0)
        m = m.subspan(1);
    return m;
}

int compareMagnitudes(ByteView a, ByteView b) {
    a = stripZeros(a);
    b = stripZeros(b);
    // With leading zeros gone, the longer number is the larger: 00 05 against 01 00 compares 1
    // byte with 2 and gives -1. Equal lengths are decided by the first differing byte.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

Bytes minusOne(ByteView m) {
    Bytes r(m.begin(), m.end());
    // Borrows from the right: zeros turn into ff until a non-zero byte can be lowered, so 01 00 00
    // becomes 00 ff ff. The length stays the same, and an empty input stays empty.
    for (std::size_t i = r.size(); i-- > 0;) {
        if (r[i] != 0) {
            --r[i];
            break;
        }
        r[i] = 0xff;
    }
    return r;
}

std::size_t bitLength(ByteView m) {
    m = stripZeros(m);
    if (m.empty())
        return 0;
    std::size_t bits = (m.size() - 1) * 8;
    // Adds the bits of the top byte to the full bytes after it: 01 ff gives 8 + 1 = 9.
    for (std::uint8_t top = m[0]; top; top >>= 1)
        ++bits;
    return bits;
}

// 1 < x < p - 1
bool strictlyInsideGroup(ByteView x, ByteView p) {
    static const std::uint8_t one[1] = {1};
    // Excluding 0, 1 and p-1 keeps out values whose powers are confined to 0, 1 and p-1 and would
    // make the secret predictable. A zero p gives an empty bound, so no x passes.
    const Bytes pMinusOne = minusOne(stripZeros(p));
    return compareMagnitudes(x, one) > 0 && compareMagnitudes(x, pMinusOne) < 0;
}

// How many bits of a magnitude are set.
int bitsSet(ByteView x) {
    int n = 0;
    // Each b & (b - 1) clears the lowest set bit, so the inner loop runs once per set bit: 2c, 28,
    // 20, 00 counts 3.
    for (std::uint8_t b : x)
        for (; b; b &= std::uint8_t(b - 1))
            ++n;
    return n;
}

// The secret exponent: at least twice the group's security level (NIST SP 800-57 sizes).
int secretBitsFor(std::size_t primeBits) {
    // Works on the bit length of the prime: 2048 gives a 256-bit exponent, 4096 gives 384 and 8192
    // gives 512. A short exponent saves time against one as long as the prime.
    if (primeBits <= 3072)
        return 256;
    if (primeBits <= 7680)
        return 384;
    return 512;
}

// ---- hashing helpers ------------------------------------------------------------------------

void hashUint32(crypto::Hasher& h, std::uint32_t v) {
    const std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                               std::uint8_t(v)};
    h.update(ByteView(b, 4));
}

void hashString(crypto::Hasher& h, ByteView s) {
    // The length prefix marks where one field ends and the next begins; without it, different
    // splits of the same bytes would hash alike.
    hashUint32(h, std::uint32_t(s.size()));
    h.update(s);
}

// The mpint of an unsigned magnitude, built in wiped memory: K goes through here.
SecretBytes mpintSecret(ByteView magnitude) {
    magnitude = stripZeros(magnitude);
    // An mpint is signed, so a set top bit would read as negative and needs a zero byte in front.
    // Magnitude 00 80 is stripped to 80, padded, and comes out as 00 00 00 02 00 80; zero comes
    // out as four zero bytes.
    const bool pad = !magnitude.empty() && (magnitude[0] & 0x80);
    const std::uint32_t n = std::uint32_t(magnitude.size() + (pad ? 1 : 0));
    SecretBytes out;
    // Reserving the exact final size keeps the vector from reallocating while the secret is being
    // written into it.
    out.reserve(4 + n);
    out.push_back(std::uint8_t(n >> 24));
    out.push_back(std::uint8_t(n >> 16));
    out.push_back(std::uint8_t(n >> 8));
    out.push_back(std::uint8_t(n));
    if (pad)
        out.push_back(0);
    out.insert(out.end(), magnitude.begin(), magnitude.end());
    return out;
}

void hashMpint(crypto::Hasher& h, ByteView magnitude) {
    h.update(encodeMpintUnsigned(magnitude));
}

std::string hostKeyName(ByteView blob) {
    // Used for log lines on bytes from the peer, so a blob that cannot be parsed yields "?"
    // instead of ending the exchange. The name is escaped for the same reason.
    try {
        Reader r(blob, "host key");
        return escapeText(r.text());
    } catch (const Error&) {
        return "?";
    }
}

std::string messageName(KexFamily family, std::uint8_t n) {
    const bool ecdh = family == KexFamily::Curve25519 || family == KexFamily::Ecdh;
    switch (n) {
    case kexmsg::kEcdhInit:
        return ecdh ? "SSH_MSG_KEX_ECDH_INIT" : "SSH_MSG_KEXDH_INIT";
    case kexmsg::kEcdhReply:
        // Number 31 carries the group in group exchange but the final reply in the other families,
        // so the number alone does not name the message.
        if (family == KexFamily::DhGex)
            return "SSH_MSG_KEX_DH_GEX_GROUP";
        return ecdh ? "SSH_MSG_KEX_ECDH_REPLY" : "SSH_MSG_KEXDH_REPLY";
    case kexmsg::kGexInit:
        return "SSH_MSG_KEX_DH_GEX_INIT";
    case kexmsg::kGexReply:
        return "SSH_MSG_KEX_DH_GEX_REPLY";
    case kexmsg::kGexRequest:
        return "SSH_MSG_KEX_DH_GEX_REQUEST";
    default:
        return "key exchange message " + std::to_string(n);
    }
}

} // namespace

const KexMethod* findKexMethod(std::string_view name) {
    for (const KexMethod& m : kMethods)
        if (m.name == name)
            return &m;
    return nullptr;
}

// ---- ClientKex ------------------------------------------------------------------------------

struct ClientKex::Impl {
    enum class Step { NotStarted, AwaitReply, AwaitGroup, AwaitGexReply, Done };

    // A reference, not a copy: the KexMethod passed in has to outlive this object, as entries of
    // the static table do.
    const KexMethod& method;
    crypto::Hasher hasher; // V_C, V_S, I_C, I_S already in
    Step step = Step::NotStarted;
    // Empty until a key pair is made and again once the exchange is done. The alternative held
    // must match the method's family, or std::get in takeReply throws.
    std::variant<std::monostate, crypto::X25519KeyPair, crypto::EcdhKeyPair, crypto::DhKeyPair>
        secret;
    Bytes ourPublic; // Q_C or e (magnitude)
    Bytes p, g;      // the group in use (magnitudes)
    KexOutcome outcome;

    Impl(const KexMethod& m) : method(m), hasher(m.hash) {}

    std::uint8_t expected() const {
        switch (step) {
        // Both steps wait for number 31; handle() uses the step to tell a group from a reply.
        case Step::AwaitReply:
        case Step::AwaitGroup:
            return kexmsg::kEcdhReply;
        case Step::AwaitGexReply:
            return kexmsg::kGexReply;
        default:
            return 0;
        }
    }

    Bytes startDh(ByteView prime, ByteView generator) {
        // Copies the group, because during group exchange the arguments point into the server's
        // payload, while p and g are needed again to check and hash the later reply.
        p.assign(prime.begin(), prime.end());
        g.assign(generator.begin(), generator.end());
        auto& kp = secret.emplace<crypto::DhKeyPair>(p, g, secretBitsFor(bitLength(p)));
        ourPublic = kp.publicValue();
        return ourPublic;
    }

    void takeGroup(ByteView payload) {
        Reader r(payload, "SSH_MSG_KEX_DH_GEX_GROUP");
        // Skips the message number, which handle() has already compared with the expected one.
        r.byte();
        ByteView prime = r.mpintUnsigned();
        ByteView generator = r.mpintUnsigned();
        r.expectEnd();
        // The request announced these same limits, but the server's choice is still checked
        // against them before a key pair is made in its group.
        const std::size_t bits = bitLength(prime);
        if (bits < profile::kGexMin || bits > profile::kGexMax)
            throw KeyExchangeError("Group size " + std::to_string(bits) + " bits outside " +
                                   std::to_string(profile::kGexMin) + "-" +
                                   std::to_string(profile::kGexMax));
        if (!strictlyInsideGroup(generator, prime))
            throw KeyExchangeError("Group generator out of range (1 < g < p-1)");
        startDh(prime, generator);
    }

    void takeReply(ByteView payload) {
        Reader r(payload, "key exchange reply");
        r.byte();
        ByteView hostKey = r.string();
        // The public value is an opaque string for the curve methods and an mpint for the
        // Diffie-Hellman ones. Reading it the wrong way would fail or give other bytes to hash.
        ByteView serverPublic =
            method.family == KexFamily::Curve25519 || method.family == KexFamily::Ecdh
                ? r.string()
                : r.mpintUnsigned();
        ByteView signature = r.string();
        r.expectEnd();

        // The secret is computed and checked before the hasher or the outcome is touched, so a
        // refused server value leaves no partial result behind.
        SecretBytes k;
        switch (method.family) {
        case KexFamily::Curve25519:
            k = mpintSecret(std::get<crypto::X25519KeyPair>(secret).sharedSecret(serverPublic));
            break;
        case KexFamily::Ecdh:
            k = mpintSecret(std::get<crypto::EcdhKeyPair>(secret).sharedSecret(serverPublic));
            break;
        case KexFamily::DhGroup:
        case KexFamily::DhGex: {
            // The range test comes before f meets our secret exponent, and the result is tested
            // once more below.
            if (!strictlyInsideGroup(serverPublic, p))
                throw KeyExchangeError("DH f out of range (1 < f < p-1)");
            // A power of two (f = 2, 4, ...) makes K a power of two as well: refused like
            // OpenSSH does, before any of it is used.
            if (bitsSet(serverPublic) < 2)
                throw KeyExchangeError("DH f has fewer than two bits set");
            SecretBytes kMag = std::get<crypto::DhKeyPair>(secret).sharedSecret(serverPublic);
            if (!strictlyInsideGroup(kMag, p))
                throw KeyExchangeError("DH shared secret out of range (1 < K < p-1)");
            k = mpintSecret(kMag);
            break;
        }
        }

        // Field order and encoding from here on must match the server's byte for byte, or the
        // signature over the hash cannot verify: host key, group fields for group exchange, our
        // public value, the server's, then K.
        hashString(hasher, hostKey);
        switch (method.family) {
        case KexFamily::Curve25519:
        case KexFamily::Ecdh:
            hashString(hasher, ourPublic);
            hashString(hasher, serverPublic);
            break;
        case KexFamily::DhGex:
            // The three sizes are those sent in the request, so a change there has to be made here
            // too; tampering with them on the way makes the two sides' hashes differ.
            hashUint32(hasher, profile::kGexMin);
            hashUint32(hasher, profile::kGexPreferred);
            hashUint32(hasher, profile::kGexMax);
            hashMpint(hasher, p);
            hashMpint(hasher, g);
            [[fallthrough]];
        case KexFamily::DhGroup:
            hashMpint(hasher, ourPublic);
            hashMpint(hasher, serverPublic);
            break;
        }
        // K already carries its length prefix from mpintSecret, so it goes in directly; hashString
        // would add a second one.
        hasher.update(k);

        // hostKey and signature are views into the payload, so the outcome takes its own copies.
        outcome.hostKey.assign(hostKey.begin(), hostKey.end());
        outcome.signature.assign(signature.begin(), signature.end());
        outcome.exchangeHash = hasher.finish();
        outcome.sharedSecret = std::move(k);
        outcome.hash = method.hash;
        secret = std::monostate{}; // the ephemeral secret is not needed any more
        // Set last, so that complete() turns true only when the whole outcome has been filled in.
        step = Step::Done;
    }
};

ClientKex::ClientKex(const KexMethod& method, std::string_view clientId, std::string_view serverId,
                     ByteView clientKexInit, ByteView serverKexInit)
    : _impl(std::make_unique<Impl>(method)) {
    // Client before server, identification lines before KEXINIT payloads: the hash depends on this
    // order, and everything takeReply adds comes after it.
    hashString(_impl->hasher, view(clientId));
    hashString(_impl->hasher, view(serverId));
    hashString(_impl->hasher, clientKexInit);
    hashString(_impl->hasher, serverKexInit);
}

ClientKex::~ClientKex() = default;

const KexMethod& ClientKex::method() const {
    return _impl->method;
}

Bytes ClientKex::start() {
    Impl& s = *_impl;
    // A second start would replace the key pair while the server may be answering the first public
    // value.
    if (s.step != Impl::Step::NotStarted)
        throw ProtocolError("Key exchange already started");
    switch (s.method.family) {
    case KexFamily::Curve25519: {
        auto& kp = s.secret.emplace<crypto::X25519KeyPair>();
        s.ourPublic = kp.publicKey();
        s.step = Impl::Step::AwaitReply;
        return Writer(kexmsg::kEcdhInit).string(s.ourPublic).take();
    }
    case KexFamily::Ecdh: {
        auto& kp = s.secret.emplace<crypto::EcdhKeyPair>(s.method.curve);
        s.ourPublic = kp.publicPoint();
        s.step = Impl::Step::AwaitReply;
        return Writer(kexmsg::kEcdhInit).string(s.ourPublic).take();
    }
    case KexFamily::DhGroup: {
        // The fixed groups use generator 2, which is not sent because both sides know it.
        static const std::uint8_t two[1] = {2};
        ByteView prime =
            s.method.group == 14 ? crypto::modpGroup14Prime() : crypto::modpGroup1Prime();
        Bytes e = s.startDh(prime, ByteView(two, 1));
        s.step = Impl::Step::AwaitReply;
        return Writer(kexmsg::kEcdhInit).mpintUnsigned(e).take();
    }
    case KexFamily::DhGex:
        // No key pair exists yet: it depends on the group, so takeGroup makes it when the server's
        // answer arrives.
        s.step = Impl::Step::AwaitGroup;
        return Writer(kexmsg::kGexRequest)
            .uint32(profile::kGexMin)
            .uint32(profile::kGexPreferred)
            .uint32(profile::kGexMax)
            .take();
    }
    throw ProtocolError("Unknown key exchange family");
}

std::optional<Bytes> ClientKex::handle(ByteView payload) {
    Impl& s = *_impl;
    if (payload.empty())
        throw ProtocolError("Empty key exchange message");
    const std::uint8_t n = payload[0];
    // Holds the exchange to its order: once started, a group-exchange client refuses 33 while it
    // waits for 31, for example, and a message is parsed only after this test.
    if (n != s.expected())
        throw ProtocolError("Unexpected " + messageName(s.method.family, n) + " (" +
                            std::to_string(n) + ") during " + std::string(s.method.name));
    if (s.step == Impl::Step::AwaitGroup) {
        // Checks the group and creates our public value, which the message below sends. If it
        // throws, the step does not advance.
        s.takeGroup(payload);
        s.step = Impl::Step::AwaitGexReply;
        return Writer(kexmsg::kGexInit).mpintUnsigned(s.ourPublic).take();
    }
    // Ends the exchange by setting the step to Done itself; there is nothing more for the client
    // to send.
    s.takeReply(payload);
    return std::nullopt;
}

bool ClientKex::complete() const {
    return _impl->step == Impl::Step::Done;
}

const KexOutcome& ClientKex::outcome() const {
    if (!complete())
        throw ProtocolError("Key exchange not complete");
    return _impl->outcome;
}

// Reads a message only for display and changes no exchange state. It handles messages of both
// directions and reports names and sizes instead of contents.
std::string ClientKex::describe(ByteView payload) const {
    if (payload.empty())
        return "empty message";
    const KexFamily family = _impl->method.family;
    const std::uint8_t n = payload[0];
    std::string s = messageName(family, n);
    try {
        Reader r(payload, "key exchange message");
        r.byte();
        switch (n) {
        case kexmsg::kGexRequest: {
            // Declarators in one declaration are evaluated left to right, so the values are read
            // in wire order; calls placed inside one long expression would have no such guarantee.
            const std::uint32_t mn = r.uint32(), pref = r.uint32(), mx = r.uint32();
            s += " min=" + std::to_string(mn) + " n=" + std::to_string(pref) +
                 " max=" + std::to_string(mx);
            break;
        }
        case kexmsg::kEcdhInit:
        case kexmsg::kGexInit:
            if (family == KexFamily::Curve25519 || family == KexFamily::Ecdh)
                s += " Q_C=" + std::to_string(r.string().size()) + " bytes";
            else
                s += " e=" + std::to_string(bitLength(r.mpintUnsigned())) + " bits";
            break;
        case kexmsg::kEcdhReply:
            if (family == KexFamily::DhGex) {
                const std::size_t pBits = bitLength(r.mpintUnsigned());
                const std::size_t gBits = bitLength(r.mpintUnsigned());
                s += " p=" + std::to_string(pBits) + " bits g=" + std::to_string(gBits) + " bits";
                break;
            }
            // Outside group exchange, 31 has the same layout as 33: host key, server public value,
            // signature.
            [[fallthrough]];
        case kexmsg::kGexReply: {
            ByteView hostKey = r.string();
            s += " K_S=" + hostKeyName(hostKey) + " (" + std::to_string(hostKey.size()) + " bytes)";
            if (family == KexFamily::Curve25519 || family == KexFamily::Ecdh)
                s += " Q_S=" + std::to_string(r.string().size()) + " bytes";
            else
                s += " f=" + std::to_string(bitLength(r.mpintUnsigned())) + " bits";
            ByteView sig = r.string();
            s += " signature=" + hostKeyName(sig) + " (" + std::to_string(sig.size()) + " bytes)";
            break;
        }
        default:
            s += " " + std::to_string(payload.size()) + " bytes";
        }
    } catch (const Error&) {
        s += " (truncated, " + std::to_string(payload.size()) + " bytes)";
    }
    return s;
}

// ---- key derivation -------------------------------------------------------------------------

SecretBytes deriveKey(crypto::HashAlg hash, ByteView k, ByteView h, char letter, ByteView sessionId,
                      std::size_t length) {
    crypto::Hasher hasher(hash);
    const std::uint8_t x = std::uint8_t(letter);
    // The letter is the only input that differs between the keys of one exchange, and so what
    // keeps them apart. The same hasher is used again below, which relies on finish() leaving it
    // ready for a new digest.
    SecretBytes out = hasher.update(k).update(h).update(ByteView(&x, 1)).update(sessionId).finish();
    // Each round hashes all output so far, not just the last block. With SHA-256 and a length of
    // 64, the first 32 bytes need one more round; with SHA-1 and 32, 20 grows to 40 and is cut
    // below.
    while (out.size() < length) {
        SecretBytes more = hasher.update(k).update(h).update(out).finish();
        out.insert(out.end(), more.begin(), more.end());
    }
    out.resize(length);
    return out;
}

SessionKeys deriveSessionKeys(const KexOutcome& o, ByteView sessionId, const CipherSpec& cipherC2S,
                              const MacSpec& macC2S, const CipherSpec& cipherS2C,
                              const MacSpec& macS2C) {
    // The session id is passed apart from the exchange hash because in SSH it stays that of the
    // first exchange, while later exchanges bring a new hash.
    auto d = [&](char letter, std::size_t n) {
        return deriveKey(o.hash, o.sharedSecret, o.exchangeHash, letter, sessionId, n);
    };
    SessionKeys keys;
    // The specs are kept by pointer, so all four passed in must outlive the returned keys.
    keys.clientToServer.cipher = &cipherC2S;
    keys.clientToServer.mac = &macC2S;
    keys.clientToServer.iv = d('A', cipherC2S.ivBytes);
    keys.clientToServer.encryptionKey = d('C', cipherC2S.keyBytes);
    keys.clientToServer.integrityKey = d('E', macC2S.keyBytes);
    keys.serverToClient.cipher = &cipherS2C;
    keys.serverToClient.mac = &macS2C;
    // Same steps as above with the other direction's letters and specs. Swapping a letter between
    // the directions would leave the two sides with different keys.
    keys.serverToClient.iv = d('B', cipherS2C.ivBytes);
    keys.serverToClient.encryptionKey = d('D', cipherS2C.keyBytes);
    keys.serverToClient.integrityKey = d('F', macS2C.keyBytes);
    return keys;
}

} // namespace sshclock::ssh
