/*
 * Plays the server's half of the SSH transport in memory and drives a client against it. Bytes
 * enter through receive(), which splits off the client's identification, opens packets and answers
 * the key exchange; replies queue up until takeOutgoing(). The method's name selects the hash and
 * message family, the host key signs the exchange hash, and the derived keys wait until each
 * direction's NEWKEYS puts them to use. Link carries the bytes back and forth until both sides are
 * quiet. A test calls start() before running the link, then inspects the recorded events, messages
 * and failure().
 */
#pragma once

// An in-memory SSH server for tests: it speaks the server side of the transport with real
// crypto, so the client transport can be driven end to end without a socket. Host keys of
// every type are generated once per process with OpenSSL; the exchange hash and the key
// derivation are written out here on their own (not shared with the client's code), so that a
// fault on either side shows as a failed signature or a MAC mismatch.
//
// Header-only: each test_*.cpp of this folder is its own program.

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "algorithms.h"
#include "crypto.h"
#include "packet.h"
#include "profile.h"
#include "ssh_errors.h"
#include "transport.h"
#include "wire.h"

namespace sshclock::ssh::testing {

// ---- host keys --------------------------------------------------------------------------------

enum class HostKeyKind { Ed25519, Rsa, EcdsaP256, EcdsaP384, EcdsaP521 };

inline const char* hostKeyKindName(HostKeyKind k) {
    switch (k) {
    case HostKeyKind::Ed25519:
        return "ed25519";
    case HostKeyKind::Rsa:
        return "rsa";
    case HostKeyKind::EcdsaP256:
        return "p256";
    case HostKeyKind::EcdsaP384:
        return "p384";
    case HostKeyKind::EcdsaP521:
        return "p521";
    }
    // Reached only by a value outside the enum; leaving out a default lets the compiler warn when
    // a kind is added.
    return "?";
}

// A private key together with its public blob in wire form. The constructor is private, so tests
// get keys through get().
class HostKey {
public:
    // `variant` picks one of several keys of the same kind (0 is the usual one).
    static const HostKey& get(HostKeyKind kind, int variant = 0) {
        // Entries are never removed, so returned references stay valid until the process exits.
        // The same kind and variant gives the same key again, which lets a client recognise a
        // known host, and RSA generation is paid for once.
        static std::map<std::pair<HostKeyKind, int>, std::unique_ptr<HostKey>> cache;
        auto& slot = cache[{kind, variant}];
        // A new map entry starts out null and is filled here. make_unique could not reach the
        // private constructor.
        if (!slot)
            slot.reset(new HostKey(kind));
        return *slot;
    }

    HostKeyKind kind() const { return _kind; }
    const Bytes& blob() const { return _blob; }

    // The signature blob over `data` for the negotiated host-key algorithm.
    Bytes sign(std::string_view algorithm, ByteView data) const {
        // Stays null for Ed25519, which hashes internally and for which OpenSSL accepts no digest.
        // ECDSA takes its digest from the curve.
        const EVP_MD* md = nullptr;
        std::string sigName(algorithm);
        switch (_kind) {
        case HostKeyKind::Ed25519:
            break;
        case HostKeyKind::Rsa:
            // For RSA the negotiated name picks the digest, as one key serves several algorithms;
            // any name other than the two SHA-2 ones gets SHA-1.
            md = algorithm == "rsa-sha2-512"   ? EVP_sha512()
                 : algorithm == "rsa-sha2-256" ? EVP_sha256()
                                               : EVP_sha1();
            break;
        case HostKeyKind::EcdsaP256:
            md = EVP_sha256();
            break;
        case HostKeyKind::EcdsaP384:
            md = EVP_sha384();
            break;
        case HostKeyKind::EcdsaP521:
            md = EVP_sha512();
            break;
        }
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::size_t len = 0;
        check(EVP_DigestSignInit(ctx, nullptr, md, nullptr, _key) == 1, "DigestSignInit");
        // With a null buffer this only asks for the maximum length; the second call signs and
        // stores the real one.
        check(EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size()) == 1, "DigestSign");
        Bytes sig(len);
        check(EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) == 1, "DigestSign");
        // A DER-encoded ECDSA signature varies in length and may be shorter than the maximum.
        sig.resize(len);
        EVP_MD_CTX_free(ctx);
        // These signatures go into the blob as OpenSSL returns them, under the negotiated name,
        // such as rsa-sha2-512.
        if (_kind == HostKeyKind::Ed25519 || _kind == HostKeyKind::Rsa)
            return Writer().string(sigName).string(sig).take();
        // OpenSSL returns ECDSA signatures as DER, while SSH wants r and s as two mpints inside
        // one string, so the signature is decoded and written anew. The decoder advances the
        // pointer it is given, hence the separate variable.
        const std::uint8_t* p = sig.data();
        ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, long(sig.size()));
        check(es != nullptr, "d2i_ECDSA_SIG");
        Writer rs;
        // r and s are borrowed from es, so they are copied out before it is freed.
        rs.mpintUnsigned(bnBytes(ECDSA_SIG_get0_r(es)))
            .mpintUnsigned(bnBytes(ECDSA_SIG_get0_s(es)));
        ECDSA_SIG_free(es);
        // The name comes from the key's own curve, not from the algorithm argument.
        return Writer().string(ecdsaName()).string(rs.data()).take();
    }

    ~HostKey() { EVP_PKEY_free(_key); }

private:
    // Generates the key and encodes its public half, which later goes unchanged into both the
    // reply and the exchange hash.
    explicit HostKey(HostKeyKind kind) : _kind(kind) {
        switch (kind) {
        case HostKeyKind::Ed25519: {
            _key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
            check(_key != nullptr, "keygen");
            std::uint8_t pub[32];
            // Passed in as the buffer size and returned as the number of bytes written.
            std::size_t n = sizeof pub;
            check(EVP_PKEY_get_raw_public_key(_key, pub, &n) == 1, "raw public key");
            _blob = Writer().string("ssh-ed25519").string(ByteView(pub, n)).take();
            break;
        }
        case HostKeyKind::Rsa: {
            // The function is variadic and reads a size_t here, so a plain int would not be a
            // valid argument.
            _key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t(2048));
            check(_key != nullptr, "keygen");
            // Null on entry makes OpenSSL allocate both numbers, which is why they are freed
            // below.
            BIGNUM *e = nullptr, *n = nullptr;
            check(EVP_PKEY_get_bn_param(_key, OSSL_PKEY_PARAM_RSA_E, &e) == 1, "rsa e");
            check(EVP_PKEY_get_bn_param(_key, OSSL_PKEY_PARAM_RSA_N, &n) == 1, "rsa n");
            // The blob says ssh-rsa whatever digest is later signed with; e comes before n.
            _blob = Writer()
                        .string("ssh-rsa")
                        .mpintUnsigned(bnBytes(e))
                        .mpintUnsigned(bnBytes(n))
                        .take();
            BN_free(e);
            BN_free(n);
            break;
        }
        default: {
            const char* group = kind == HostKeyKind::EcdsaP256   ? "P-256"
                                : kind == HostKeyKind::EcdsaP384 ? "P-384"
                                                                 : "P-521";
            _key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group);
            check(_key != nullptr, "keygen");
            // Large enough for the biggest curve: an uncompressed P-521 point takes 1 + 2 * 66 =
            // 133 bytes.
            std::uint8_t pub[200];
            std::size_t n = 0;
            check(EVP_PKEY_get_octet_string_param(_key, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub,
                                                  &n) == 1,
                  "ec public key");
            // The curve is named twice, for P-256 as ecdsa-sha2-nistp256 and then nistp256. Both
            // helpers read _kind, which the initializer list has already set.
            _blob = Writer().string(ecdsaName()).string(curveId()).string(ByteView(pub, n)).take();
        }
        }
    }

    std::string curveId() const {
        return _kind == HostKeyKind::EcdsaP256   ? "nistp256"
               : _kind == HostKeyKind::EcdsaP384 ? "nistp384"
                                                 : "nistp521";
    }
    std::string ecdsaName() const { return "ecdsa-sha2-" + curveId(); }

    // The big-endian magnitude without leading zeros; zero gives an empty result.
    static Bytes bnBytes(const BIGNUM* bn) {
        Bytes b(std::size_t(BN_num_bytes(bn)));
        BN_bn2bin(bn, b.data());
        return b;
    }
    // When this throws inside FakeServer::receive(), the message ends up in failure() instead of
    // leaving the server.
    static void check(bool ok, const char* what) {
        if (!ok)
            throw std::runtime_error(std::string("fake server: OpenSSL failed: ") + what);
    }

    HostKeyKind _kind;
    EVP_PKEY* _key = nullptr;
    Bytes _blob;
};

// The host-key algorithm names a key of this kind can sign with, for the server's list.
inline std::vector<std::string> hostKeyAlgorithmsFor(HostKeyKind k) {
    switch (k) {
    case HostKeyKind::Ed25519:
        return {"ssh-ed25519"};
    case HostKeyKind::Rsa:
        // One RSA key can sign under three names that differ in the digest; the other kinds have a
        // single name.
        return {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
    case HostKeyKind::EcdsaP256:
        return {"ecdsa-sha2-nistp256"};
    case HostKeyKind::EcdsaP384:
        return {"ecdsa-sha2-nistp384"};
    case HostKeyKind::EcdsaP521:
        return {"ecdsa-sha2-nistp521"};
    }
    return {};
}

// Copies the profile's fixed arrays into lists that a test can shorten or reorder.
template <std::size_t N> std::vector<std::string> names(const std::array<std::string_view, N>& a) {
    return std::vector<std::string>(a.begin(), a.end());
}

// ---- the server's side of a key exchange ----------------------------------------------------

// The exchange hash as the methods' RFCs write it, built as one buffer and hashed once.
struct ServerKexMath {
    // The family decides which message numbers are expected and which fields enter the hash.
    enum class Family { X25519, Ecdh, Dh, Gex };
    Family family;
    crypto::HashAlg hash;
    // Read for Ecdh alone, just as group is read for Dh alone; the other families leave the
    // defaults in place.
    crypto::Curve curve = crypto::Curve::P256;
    int group = 0;

    // Maps a negotiated name to its parameters. For ECDH the hash grows with the curve: SHA-256,
    // SHA-384 and SHA-512.
    static ServerKexMath forName(std::string_view name) {
        using crypto::Curve;
        using crypto::HashAlg;
        if (name == "curve25519-sha256@libssh.org")
            return {Family::X25519, HashAlg::Sha256};
        if (name == "ecdh-sha2-nistp256")
            return {Family::Ecdh, HashAlg::Sha256, Curve::P256};
        if (name == "ecdh-sha2-nistp384")
            return {Family::Ecdh, HashAlg::Sha384, Curve::P384};
        if (name == "ecdh-sha2-nistp521")
            return {Family::Ecdh, HashAlg::Sha512, Curve::P521};
        if (name == "diffie-hellman-group14-sha256")
            return {Family::Dh, HashAlg::Sha256, Curve::P256, 14};
        if (name == "diffie-hellman-group14-sha1")
            return {Family::Dh, HashAlg::Sha1, Curve::P256, 14};
        if (name == "diffie-hellman-group1-sha1")
            return {Family::Dh, HashAlg::Sha1, Curve::P256, 1};
        if (name == "diffie-hellman-group-exchange-sha256")
            return {Family::Gex, HashAlg::Sha256};
        if (name == "diffie-hellman-group-exchange-sha1")
            return {Family::Gex, HashAlg::Sha1};
        // A name missing above fails in onKexInit, before any key exchange message is handled.
        throw std::runtime_error("fake server: unknown kex " + std::string(name));
    }
};

// RFC 4253 7.2, written out on its own for the server.
inline SecretBytes serverDerive(crypto::HashAlg hash, ByteView kMpint, ByteView h, char letter,
                                ByteView sessionId, std::size_t need) {
    // The first block is the hash of K, H, the letter and the session id. K must come already
    // encoded as an mpint, length included.
    Bytes first;
    first.insert(first.end(), kMpint.begin(), kMpint.end());
    first.insert(first.end(), h.begin(), h.end());
    first.push_back(std::uint8_t(letter));
    first.insert(first.end(), sessionId.begin(), sessionId.end());
    SecretBytes key = crypto::hash(hash, first);
    // Each further block hashes K, H and all key bytes so far, without letter or session id. For
    // 64 bytes with SHA-256, the first block gives 32 and one round adds 32; for 16 bytes the loop
    // does not run.
    while (key.size() < need) {
        Bytes next;
        next.insert(next.end(), kMpint.begin(), kMpint.end());
        next.insert(next.end(), h.begin(), h.end());
        next.insert(next.end(), key.begin(), key.end());
        SecretBytes more = crypto::hash(hash, next);
        key.insert(key.end(), more.begin(), more.end());
    }
    // Cuts the surplus, as blocks come in whole digests.
    key.resize(need);
    return key;
}

// ---- the server -------------------------------------------------------------------------------

class FakeServer {
public:
    // What the server offers and how it misbehaves on request. Untouched, the algorithm lists are
    // those of the shared profile, so a test changes just the ones it is about.
    struct Config {
        std::vector<std::string> greeting; // lines sent before the identification
        std::string identification = "SSH-2.0-FakeServer_1.0";
        std::string lineEnd = "\r\n";
        std::vector<std::string> kex = names(profile::kKexAlgorithms);
        // Unset follows the kind of the host key, even after setHostKey(); a list given here is
        // sent as it stands.
        std::optional<std::vector<std::string>> hostKeyAlgorithms; // default: the key's own
        std::vector<std::string> cipherC2S = names(profile::kCiphers);
        std::vector<std::string> cipherS2C = names(profile::kCiphers);
        std::vector<std::string> macC2S = names(profile::kMacs);
        std::vector<std::string> macS2C = names(profile::kMacs);
        HostKeyKind hostKey = HostKeyKind::Ed25519;
        int hostKeyVariant = 0; // another key of the same kind (HostKey::get)
        // Group exchange: the group sent (magnitudes); empty prime means group 14.
        Bytes gexPrime;
        Bytes gexGenerator = {2};
        // When set, the server's NEWKEYS after its reply waits for releaseNewKeys().
        bool holdNewKeys = false;
        // Messages sent right before the first KEXINIT, and right before the first NEWKEYS
        // (an attacker's insertions). Strict key exchange is offered by naming its marker
        // in `kex`, and then applied when the client offers it too.
        std::vector<Bytes> beforeKexInit;
        std::vector<Bytes> beforeNewKeys;
    };

    explicit FakeServer(Config config) : _config(std::move(config)) {}

    // The server's first flight: greeting lines, identification, KEXINIT.
    void start() {
        // Greeting lines end in CR LF regardless of lineEnd, which applies to the identification
        // alone.
        for (const std::string& line : _config.greeting)
            appendText(line + "\r\n");
        appendText(_config.identification + _config.lineEnd);
        // No keys are set yet, so these go out in the clear, yet each one is a packet of its own
        // ahead of KEXINIT.
        for (const Bytes& m : _config.beforeKexInit)
            send(m);
        sendKexInit();
    }

    // Server-initiated key exchange, mid-connection.
    void startRekey() { sendKexInit(); }

    // Read when a reply is finished, so it affects the next exchange reply and not one already
    // sent.
    void setHoldNewKeys(bool hold) { _config.holdNewKeys = hold; }
    // The key for the next exchange (a server whose host key changes between exchanges).
    void setHostKey(HostKeyKind kind, int variant = 0) {
        // Call this between exchanges: the key is looked up both for the offered list and for the
        // signature, and the two have to agree.
        _config.hostKey = kind;
        _config.hostKeyVariant = variant;
    }

    void releaseNewKeys() {
        // Does nothing unless a reply has left NEWKEYS pending, so a second call sends no second
        // message.
        if (_newKeysHeld) {
            _newKeysHeld = false;
            sendNewKeys();
        }
    }

    void receive(ByteView data) {
        // The first failure is final; later input is ignored so that it cannot be overwritten.
        if (_failure)
            return;
        try {
            // Input may be cut anywhere. Whatever is not yet complete stays in the buffer for the
            // next call.
            _in.insert(_in.end(), data.begin(), data.end());
            if (clientId.empty()) {
                auto lf = std::find(_in.begin(), _in.end(), '\n');
                if (lf == _in.end())
                    return;
                std::string line(_in.begin(), lf);
                // Bytes after the line feed already belong to the first packet and stay in the
                // buffer.
                _in.erase(_in.begin(), lf + 1);
                if (line.empty() || line.back() != '\r')
                    throw std::runtime_error("client identification without CR LF");
                line.pop_back();
                // Stored without CR LF, the form in which it enters the exchange hash.
                clientId = line;
            }
            // Packets are opened one at a time, because handling NEWKEYS changes the keys for the
            // very next packet in the buffer.
            while (auto payload = _opener.open(_in))
                handle(*payload);
        } catch (const std::exception& e) {
            // Protocol and crypto errors are kept for the test to read rather than thrown through
            // the client's call chain.
            _failure = e.what();
        }
    }

    // One server message under the current keys.
    void send(ByteView payload) { _sealer.seal(payload, _out); }
    void send(const Bytes& payload) { send(ByteView(payload)); }

    Bytes takeOutgoing() {
        Bytes b;
        // The swap leaves the queue empty, so each byte is handed out once.
        b.swap(_out);
        return b;
    }

    // What the server has seen from the client.
    std::string clientId;
    std::vector<std::uint8_t> numbers; // every message number in arrival order
    std::vector<Bytes> messages;       // payloads outside key exchange (not 20, 21, 30-49)
    Bytes clientKexInit;               // the latest
    std::vector<Bytes> kexMessages;    // 30-49 payloads in arrival order
    int completedExchanges = 0;        // count of the client's NEWKEYS received
    bool strictKex = false;            // both offered it in the first KEXINIT
    std::string negotiatedKex, negotiatedHostKey, negotiatedCipherC2S, negotiatedMacC2S;
    // The hash of the first exchange; later exchanges keep it and still derive their keys with it.
    SecretBytes sessionId;
    const std::optional<std::string>& failure() const { return _failure; }
    const Config& config() const { return _config; }

private:
    void appendText(const std::string& s) { _out.insert(_out.end(), s.begin(), s.end()); }
    // Looked up on each use, so a changed kind or variant takes effect without further steps.
    const HostKey& hostKey() const { return HostKey::get(_config.hostKey, _config.hostKeyVariant); }

    static std::string firstCommon(const std::vector<std::string>& client,
                                   const std::vector<std::string>& server) {
        // The client's order decides: with client a, b and server b, a the result is a.
        for (const std::string& c : client)
            for (const std::string& s : server)
                if (c == s)
                    return c;
        throw std::runtime_error("fake server: no common algorithm");
    }

    void sendKexInit() {
        // Message 20, KEXINIT, followed by a 16-byte random cookie and ten name lists.
        Writer w(20);
        w.raw(crypto::randomBytes(16));
        w.nameList(_config.kex);
        w.nameList(_config.hostKeyAlgorithms ? *_config.hostKeyAlgorithms
                                             : hostKeyAlgorithmsFor(_config.hostKey));
        w.nameList(_config.cipherC2S).nameList(_config.cipherS2C);
        w.nameList(_config.macC2S).nameList(_config.macS2C);
        // No compression in either direction, then two empty language lists.
        w.nameList(std::string_view("none")).nameList(std::string_view("none"));
        w.nameList(std::string_view()).nameList(std::string_view());
        // No guessed key exchange packet follows; the final number is a reserved zero.
        w.boolean(false).uint32(0);
        // Kept byte for byte, since the exchange hash covers this exact payload.
        _serverKexInit = w.take();
        send(_serverKexInit);
        // Remembers that this exchange is already opened from the server's side, so the client's
        // KEXINIT is not answered with another one.
        _kexInitSent = true;
    }

    void handle(const Bytes& p) {
        if (p.empty())
            throw std::runtime_error("empty payload");
        const std::uint8_t n = p[0];
        numbers.push_back(n);
        if (n == 20)
            return onKexInit(p);
        if (n == 21) {
            // Message 21 is the client's NEWKEYS: everything it sends afterwards is under the keys
            // finishReply() derived.
            _opener.setKeys(std::move(_keys.clientToServer));
            // Strict key exchange restarts the packet counter at each NEWKEYS, and both ends must
            // do so or the next MAC fails.
            if (strictKex)
                _opener.setSequenceNumber(0);
            ++completedExchanges;
            return;
        }
        // Numbers 30 to 49 belong to the key exchange method, and their meaning depends on it.
        if (n >= 30 && n <= 49) {
            kexMessages.push_back(p);
            return onKexMessage(p);
        }
        // Anything else is recorded and left unanswered; a test sends its own replies with send().
        messages.push_back(p);
    }

    void onKexInit(const Bytes& p) {
        // Must be read before the stored payload is replaced on the next line.
        const bool first = clientKexInit.empty();
        clientKexInit = p;
        // When the client opens a rekey, the server has not sent its own KEXINIT yet and answers
        // with one here.
        if (!_kexInitSent)
            sendKexInit();
        Reader r(p, "client KEXINIT");
        // Skips the message number and the cookie.
        r.byte();
        r.bytes(16);
        // In wire order: key exchange, host key, then ciphers, MACs, compression and languages,
        // each as a pair with client to server first. The first six are used.
        std::vector<std::string> lists[10];
        for (auto& l : lists)
            l = r.nameList();
        auto names = [](const std::vector<std::string>& l, std::string_view n) {
            return std::find(l.begin(), l.end(), n) != l.end();
        };
        // Decided by the first KEXINIT alone and kept for the whole connection, so a rekey does
        // not change it.
        if (first)
            strictKex = names(lists[0], profile::kStrictKexClient) &&
                        names(_config.kex, profile::kStrictKexServer);
        // The conditional yields a temporary copy, whose life the const reference extends to the
        // end of the function.
        const auto& serverHostKeys = _config.hostKeyAlgorithms
                                         ? *_config.hostKeyAlgorithms
                                         : hostKeyAlgorithmsFor(_config.hostKey);
        negotiatedKex = firstCommon(lists[0], _config.kex);
        negotiatedHostKey = firstCommon(lists[1], serverHostKeys);
        negotiatedCipherC2S = firstCommon(lists[2], _config.cipherC2S);
        _cipherS2C = firstCommon(lists[3], _config.cipherS2C);
        negotiatedMacC2S = firstCommon(lists[4], _config.macC2S);
        _macS2C = firstCommon(lists[5], _config.macS2C);
        // Settles how the key exchange messages that follow are read.
        _math = ServerKexMath::forName(negotiatedKex);
    }

    // The opening of the hash input shared by all methods: both identifications, both KEXINIT
    // payloads and the host key blob, client before server, each with its length.
    Bytes hashPrefix() const {
        Writer w;
        w.string(clientId).string(_config.identification);
        w.string(clientKexInit).string(_serverKexInit);
        w.string(hostKey().blob());
        return w.take();
    }

    // Dispatches on family and number together, since one number means different things in
    // different methods. Each branch adds its own fields to the hash in the order its method lays
    // down, then leaves the rest to finishReply().
    void onKexMessage(const Bytes& p) {
        using F = ServerKexMath::Family;
        Reader r(p, "client kex message");
        const std::uint8_t n = r.byte();
        const HostKey& key = hostKey();
        Writer h;
        h.raw(hashPrefix());
        Bytes reply;
        SecretBytes kMag;
        if ((_math.family == F::X25519 || _math.family == F::Ecdh) && n == 30) {
            // A view into the message, valid while p lives, which covers this call.
            ByteView qc = r.string();
            Bytes qs;
            if (_math.family == F::X25519) {
                crypto::X25519KeyPair kp;
                qs = kp.publicKey();
                kMag = kp.sharedSecret(qc);
            } else {
                crypto::EcdhKeyPair kp(_math.curve);
                qs = kp.publicPoint();
                kMag = kp.sharedSecret(qc);
            }
            // Client value, server value, then the shared secret. Here the public values are
            // strings and the secret is an mpint.
            h.string(qc).string(qs).mpintUnsigned(kMag);
            finishReply(31, h, kMag, Writer().string(qs).take());
            return;
        }
        if (_math.family == F::Dh && n == 30) {
            ByteView e = r.mpintUnsigned();
            static const std::uint8_t two[1] = {2};
            // Anything but 14 means group 1, the other value forName() sets.
            ByteView prime =
                _math.group == 14 ? crypto::modpGroup14Prime() : crypto::modpGroup1Prime();
            crypto::DhKeyPair kp(prime, ByteView(two, 1), 256);
            Bytes f = kp.publicValue();
            kMag = kp.sharedSecret(e);
            // Unlike the curve methods, both public values enter the hash as mpints.
            h.mpintUnsigned(e).mpintUnsigned(f).mpintUnsigned(kMag);
            finishReply(31, h, kMag, Writer().mpintUnsigned(f).take());
            return;
        }
        if (_math.family == F::Gex && n == 34) {
            // The client's size limits are stored for the hash but not enforced: the configured
            // prime goes out whatever they ask for.
            _gexMin = r.uint32();
            _gexN = r.uint32();
            _gexMax = r.uint32();
            _gexP = _config.gexPrime.empty() ? Bytes(crypto::modpGroup14Prime().begin(),
                                                     crypto::modpGroup14Prime().end())
                                             : _config.gexPrime;
            // In group exchange 31 carries the group, so the final reply is 33 instead.
            send(Writer(31).mpintUnsigned(_gexP).mpintUnsigned(_config.gexGenerator).take());
            return;
        }
        // Relies on message 34 having come first, as that is where _gexP is filled.
        if (_math.family == F::Gex && n == 32) {
            ByteView e = r.mpintUnsigned();
            crypto::DhKeyPair kp(_gexP, _config.gexGenerator, 256);
            Bytes f = kp.publicValue();
            kMag = kp.sharedSecret(e);
            // The three requested sizes and the group itself are hashed ahead of the public
            // values, so the signature covers them too.
            h.uint32(_gexMin).uint32(_gexN).uint32(_gexMax);
            h.mpintUnsigned(_gexP).mpintUnsigned(_config.gexGenerator);
            h.mpintUnsigned(e).mpintUnsigned(f).mpintUnsigned(kMag);
            finishReply(33, h, kMag, Writer().mpintUnsigned(f).take());
            return;
        }
        (void)key;
        // A number that does not fit the negotiated method ends up in failure().
        throw std::runtime_error("fake server: unexpected kex message " + std::to_string(n));
    }

    // The common end of each method: hash, sign, reply, derive keys, then NEWKEYS. The public
    // field arrives already encoded, as a string or an mpint, and is copied in raw.
    void finishReply(std::uint8_t replyNumber, const Writer& hashInput, ByteView kMag,
                     const Bytes& serverPublicField) {
        const HostKey& key = hostKey();
        SecretBytes H = crypto::hash(_math.hash, hashInput.data());
        // Only the first exchange sets the session id; a rekey finds it filled.
        if (sessionId.empty())
            sessionId = H;
        // The signature is made over the finished hash H, which the signing algorithm then
        // processes like any other message.
        Bytes sig = key.sign(negotiatedHostKey, H);
        Writer reply(replyNumber);
        reply.string(key.blob()).raw(serverPublicField).string(sig);
        send(reply.data());

        const Bytes kMpint = encodeMpintUnsigned(kMag);
        const CipherSpec* cC2S = findCipher(negotiatedCipherC2S);
        const CipherSpec* cS2C = findCipher(_cipherS2C);
        const MacSpec* mC2S = findMac(negotiatedMacC2S);
        const MacSpec* mS2C = findMac(_macS2C);
        // Binds what all six derivations share, leaving just the letter and the length.
        auto d = [&](char letter, std::size_t n) {
            return serverDerive(_math.hash, kMpint, H, letter, sessionId, n);
        };
        // Letters A, C and E give the client-to-server IV, cipher key and MAC key; B, D and F give
        // the same for the other direction.
        _keys.clientToServer = {cC2S, mC2S, d('A', 16), d('C', cC2S->keyBytes),
                                d('E', mC2S->keyBytes)};
        _keys.serverToClient = {cS2C, mS2C, d('B', 16), d('D', cS2C->keyBytes),
                                d('F', mS2C->keyBytes)};
        // While held, the keys wait in _keys and the server goes on sending under the old ones.
        if (_config.holdNewKeys)
            _newKeysHeld = true;
        else
            sendNewKeys();
    }

    void sendNewKeys() {
        static const std::uint8_t nk[1] = {21};
        // The extra messages and NEWKEYS itself still go out under the old keys; the switch
        // follows directly after.
        for (const Bytes& m : _config.beforeNewKeys)
            send(m);
        // Cleared so that a rekey does not repeat them.
        _config.beforeNewKeys.clear();
        send(ByteView(nk, 1));
        _sealer.setKeys(std::move(_keys.serverToClient));
        if (strictKex)
            _sealer.setSequenceNumber(0);
        // The next KEXINIT from the client counts as a new exchange and gets an answer.
        _kexInitSent = false;
    }

    struct Keys {
        DirectionKeys clientToServer, serverToClient;
    };

    Config _config;
    Bytes _in, _out;
    PacketSealer _sealer;
    PacketOpener _opener;
    Bytes _serverKexInit;
    bool _kexInitSent = false;
    bool _newKeysHeld = false;
    // A starting value only; onKexInit() replaces it once a method is negotiated.
    ServerKexMath _math{ServerKexMath::Family::X25519, crypto::HashAlg::Sha256};
    std::string _cipherS2C, _macS2C;
    std::uint32_t _gexMin = 0, _gexN = 0, _gexMax = 0;
    Bytes _gexP;
    Keys _keys;
    std::optional<std::string> _failure;
};

// ---- driving a client against the server ----------------------------------------------------

// Moves bytes both ways until neither side has anything to say. Client events are collected;
// a CheckHostKey is answered with `acceptHostKey` unless that is empty (then the test answers).
struct Link {
    // Holds references, so the client and the server must both outlive the link.
    Link(Transport& c, FakeServer& s) : client(c), server(s) {}
    Transport& client;
    FakeServer& server;
    std::optional<bool> acceptHostKey = true;
    // Feeds the client single bytes, to exercise its handling of lines and packets cut at any
    // point.
    bool byteAtATime = false;
    std::vector<TransportEvent> events;
    std::vector<Bytes> clientFlights; // each takeOutgoing() of the client that held bytes
    Bytes wire;                       // everything the client wrote, in order

    void drainClient() {
        while (auto e = client.pollEvent()) {
            // Noted before the event is moved into the list.
            const bool check = e->type == TransportEvent::Type::CheckHostKey;
            events.push_back(std::move(*e));
            if (check && acceptHostKey) {
                client.answerHostKeyCheck(*acceptHostKey);
                // Sent at once, so whatever the answer released reaches the server before further
                // events are read.
                flushClient();
            }
        }
    }

    void flushClient() {
        Bytes out = client.takeOutgoing();
        // Empty takes are not recorded, so each entry in clientFlights holds bytes.
        if (!out.empty()) {
            wire.insert(wire.end(), out.begin(), out.end());
            server.receive(out);
            // Moved last, after the server and the wire log have used the bytes.
            clientFlights.push_back(std::move(out));
        }
    }

    void feedClient(const Bytes& bytes) {
        if (!byteAtATime) {
            client.receive(bytes);
            flushClient();
            drainClient();
            return;
        }
        for (std::uint8_t b : bytes) {
            // Flushing and draining after each byte lets the client react at the earliest possible
            // point, and a host key question is answered before the next byte arrives.
            client.receive(ByteView(&b, 1));
            flushClient();
            drainClient();
        }
    }

    // Runs until quiet. Returns the number of rounds that moved bytes.
    int run() {
        int rounds = 0;
        // The limit stops two sides that keep answering each other from hanging the test.
        for (int i = 0; i < 1000; ++i) {
            flushClient();
            drainClient();
            Bytes s = server.takeOutgoing();
            if (s.empty()) {
                // Draining events may have made the client write again, so it is asked once more
                // before both sides count as quiet.
                Bytes again = client.takeOutgoing();
                if (again.empty())
                    break;
                wire.insert(wire.end(), again.begin(), again.end());
                server.receive(again);
                clientFlights.push_back(std::move(again));
                // The server may now have an answer, so the loop goes round again; this pass is
                // not counted, as rounds cover server-to-client data only.
                continue;
            }
            ++rounds;
            feedClient(s);
        }
        return rounds;
    }

    bool has(TransportEvent::Type t) const {
        for (const auto& e : events)
            if (e.type == t)
                return true;
        return false;
    }
    const TransportEvent* ended() const {
        // Returns the first such event, as a pointer into the list that further events may
        // invalidate; null means the connection has not ended.
        for (const auto& e : events)
            if (e.type == TransportEvent::Type::Ended)
                return &e;
        return nullptr;
    }
};

} // namespace sshclock::ssh::testing
