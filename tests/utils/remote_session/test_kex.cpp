// The client key exchange on its own: the exact messages, the exchange hash against one
// built here from the RFCs' field lists, the checks on the server's values, and the key
// derivation against values computed with Python's hashlib.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto.h"
#include "kex.h"
#include "profile.h"
#include "ssh_errors.h"
#include "wire.h"

namespace sshclock::ssh {
namespace {

using crypto::HashAlg;

constexpr std::string_view kClientId = "SSH-2.0-sshclock_0.1";
constexpr std::string_view kServerId = "SSH-2.0-Peer_1.0";
// Each payload starts with 20, the number of SSH_MSG_KEXINIT, since the hash takes the type byte
// too. The two differ in length and content, so a client that swapped I_C and I_S would get
// another hash.
const Bytes kClientKexInit = {20, 1, 2, 3};
const Bytes kServerKexInit = {20, 9, 8, 7, 6};
const Bytes kHostKey = Writer().string("ssh-ed25519").string(Bytes(32, 7)).take();
// Filler bytes, not a real signature. The exchange completes with them all the same, because
// handle() passes the signature on in the outcome without checking it.
const Bytes kSignature = Writer().string("ssh-ed25519").string(Bytes(64, 1)).take();

Bytes hex(std::string_view h) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(std::uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return b;
}

// Passes the same identification strings and KEXINIT payloads that hashStart() writes, which is
// what lets a test rebuild the hash. A ClientKex moves through states, so each pass of a loop
// makes a new one.
std::unique_ptr<ClientKex> makeKex(std::string_view method) {
    const KexMethod* m = findKexMethod(method);
    EXPECT_NE(m, nullptr) << method;
    return std::make_unique<ClientKex>(*m, kClientId, kServerId, kClientKexInit, kServerKexInit);
}

// V_C, V_S, I_C, I_S, K_S as every method starts its hash.
Writer hashStart() {
    Writer w;
    w.string(kClientId).string(kServerId).string(kClientKexInit).string(kServerKexInit);
    // The client learns the host key only from the server's reply, yet it is hashed before the
    // public values. Callers append those values and then K.
    w.string(kHostKey);
    return w;
}

Bytes asBytes(const SecretBytes& s) {
    return Bytes(s.begin(), s.end());
}

// Checks the text as well as the type. An exception of another type is not caught here and fails
// the test through gtest.
template <class F> void expectKexError(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const KeyExchangeError& e) {
        EXPECT_EQ(e.message(), message);
    }
}

TEST(Kex, ProfileMethodsAllKnown) {
    for (std::string_view name : profile::kKexAlgorithms)
        EXPECT_NE(findKexMethod(name), nullptr) << name;
    EXPECT_EQ(findKexMethod("diffie-hellman-group16-sha512"), nullptr);
}

TEST(Kex, Curve25519HashAndSecretMatchTheServerSide) {
    auto kex = makeKex("curve25519-sha256@libssh.org");
    Bytes init = kex->start();
    Reader r(init);
    ASSERT_EQ(r.byte(), 30);
    ByteView qcView = r.string();
    const Bytes qc(qcView.begin(), qcView.end());
    r.expectEnd();
    ASSERT_EQ(qc.size(), 32u);

    // The test plays the server with a key pair of its own. Here K comes from the server's private
    // key and Q_C, in the client from its private key and Q_S, so the hashes agree only if both
    // sides reach the same K.
    crypto::X25519KeyPair server;
    const Bytes qs = server.publicKey();
    const SecretBytes k = server.sharedSecret(qc);
    Bytes reply = Writer(31).string(kHostKey).string(qs).string(kSignature).take();
    EXPECT_EQ(kex->handle(reply), std::nullopt);
    ASSERT_TRUE(kex->complete());

    Writer h = hashStart();
    // Q_C and Q_S are hashed as strings but K as an mpint, where a set top bit needs a zero byte
    // in front. A 32-byte K starting with 0x81 therefore has the length 33.
    h.string(qc).string(qs).mpintUnsigned(k);
    const KexOutcome& o = kex->outcome();
    EXPECT_EQ(asBytes(o.exchangeHash), asBytes(crypto::hash(HashAlg::Sha256, h.data())));
    // The outcome holds K already encoded, with its length and any sign byte, since deriveKey()
    // takes it in that form.
    EXPECT_EQ(asBytes(o.sharedSecret), encodeMpintUnsigned(k));
    EXPECT_EQ(o.hostKey, kHostKey);
    EXPECT_EQ(o.signature, kSignature);
}

TEST(Kex, EcdhHashUsesTheCurvesHash) {
    struct Case {
        std::string_view name;
        crypto::Curve curve;
        HashAlg hash;
    } cases[] = {{"ecdh-sha2-nistp256", crypto::Curve::P256, HashAlg::Sha256},
                 {"ecdh-sha2-nistp384", crypto::Curve::P384, HashAlg::Sha384},
                 {"ecdh-sha2-nistp521", crypto::Curve::P521, HashAlg::Sha512}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto kex = makeKex(c.name);
        const Bytes init = kex->start();
        Reader r(init);
        ASSERT_EQ(r.byte(), 30);
        ByteView qcView = r.string();
        const Bytes qc(qcView.begin(), qcView.end());
        // An uncompressed point is the byte 0x04, then x and y at full field width: 1 + 2 * 32 =
        // 65 bytes for P-256 and 1 + 2 * 66 = 133 for P-521.
        EXPECT_EQ(qc.size(), 1 + 2 * crypto::curveFieldBytes(c.curve));
        EXPECT_EQ(qc[0], 0x04);

        crypto::EcdhKeyPair server(c.curve);
        const Bytes qs = server.publicPoint();
        const SecretBytes k = server.sharedSecret(qc);
        kex->handle(Writer(31).string(kHostKey).string(qs).string(kSignature).take());
        Writer h = hashStart();
        h.string(qc).string(qs).mpintUnsigned(k);
        EXPECT_EQ(asBytes(kex->outcome().exchangeHash), asBytes(crypto::hash(c.hash, h.data())));
    }
}

TEST(Kex, FixedGroupsHashEAndF) {
    struct Case {
        std::string_view name;
        ByteView prime;
        HashAlg hash;
    } cases[] = {{"diffie-hellman-group14-sha256", crypto::modpGroup14Prime(), HashAlg::Sha256},
                 {"diffie-hellman-group14-sha1", crypto::modpGroup14Prime(), HashAlg::Sha1},
                 {"diffie-hellman-group1-sha1", crypto::modpGroup1Prime(), HashAlg::Sha1}};
    static const std::uint8_t two[1] = {2};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto kex = makeKex(c.name);
        const Bytes init = kex->start();
        Reader r(init);
        ASSERT_EQ(r.byte(), 30);
        ByteView eView = r.mpintUnsigned();
        const Bytes e(eView.begin(), eView.end());
        r.expectEnd();

        crypto::DhKeyPair server(c.prime, ByteView(two, 1), 256);
        const Bytes f = server.publicValue();
        const SecretBytes k = server.sharedSecret(e);
        kex->handle(Writer(31).string(kHostKey).mpintUnsigned(f).string(kSignature).take());
        Writer h = hashStart();
        // Unlike the curve methods, both public values are hashed as mpints. A client working with
        // the wrong prime would get another K and fail here too.
        h.mpintUnsigned(e).mpintUnsigned(f).mpintUnsigned(k);
        EXPECT_EQ(asBytes(kex->outcome().exchangeHash), asBytes(crypto::hash(c.hash, h.data())));
    }
}

TEST(Kex, GroupExchangeSendsAndHashesTheThreeSizes) {
    for (auto [name, hash] : {std::pair{"diffie-hellman-group-exchange-sha256", HashAlg::Sha256},
                              std::pair{"diffie-hellman-group-exchange-sha1", HashAlg::Sha1}}) {
        SCOPED_TRACE(name);
        auto kex = makeKex(name);
        // The sizes are the smallest, the preferred and the largest group in bits: 0x400 = 1024,
        // 0x800 = 2048 and 0x2000 = 8192.
        EXPECT_EQ(kex->start(), hex("22" // 34, GEX_REQUEST
                                    "00000400"
                                    "00000800"
                                    "00002000"));

        const ByteView p = crypto::modpGroup14Prime();
        // The generator is 5 and not the 2 of the fixed groups, so the hash comes out right only
        // if the client works with the g it was sent.
        const Bytes g = {5};
        // In this method 31 carries the group, not the reply. The client can make e only once it
        // has p and g, so handle() returns a message to send here, and the reply comes later as
        // 33.
        auto init = kex->handle(Writer(31).mpintUnsigned(p).mpintUnsigned(g).take());
        ASSERT_TRUE(init.has_value());
        Reader r(*init);
        ASSERT_EQ(r.byte(), 32);
        ByteView eView = r.mpintUnsigned();
        const Bytes e(eView.begin(), eView.end());
        r.expectEnd();
        EXPECT_FALSE(kex->complete());

        crypto::DhKeyPair server(p, g, 256);
        const Bytes f = server.publicValue();
        const SecretBytes k = server.sharedSecret(e);
        EXPECT_EQ(
            kex->handle(Writer(33).string(kHostKey).mpintUnsigned(f).string(kSignature).take()),
            std::nullopt);
        Writer h = hashStart();
        h.uint32(1024).uint32(2048).uint32(8192).mpintUnsigned(p).mpintUnsigned(g);
        h.mpintUnsigned(e).mpintUnsigned(f).mpintUnsigned(k);
        EXPECT_EQ(asBytes(kex->outcome().exchangeHash), asBytes(crypto::hash(hash, h.data())));
    }
}

// An odd number of exactly `bits` bits (the client refuses on size before any arithmetic).
Bytes oddOfBits(std::size_t bits) {
    Bytes b((bits + 7) / 8, 0x5a);
    // The first byte holds the bits that do not fill a whole byte. For 1023 bits there are 128
    // bytes and 7 top bits, so b[0] = 0x40; for 8193 there are 1025 bytes and b[0] = 0x01.
    const unsigned topBits = unsigned(bits % 8 == 0 ? 8 : bits % 8);
    b[0] = std::uint8_t(1u << (topBits - 1));
    b.back() |= 1;
    return b;
}

TEST(Kex, GroupExchangeRefusesPrimesOutsideTheSizesAskedFor) {
    // Both limits are themselves allowed: 1024 and 8192 pass, while one bit less or more is
    // refused.
    struct Case {
        std::size_t bits;
        bool accepted;
    } cases[] = {{512, false}, {1023, false}, {1024, true},
                 {8192, true}, {8193, false}, {16384, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        auto kex = makeKex("diffie-hellman-group-exchange-sha256");
        kex->start();
        Bytes group = Writer(31).mpintUnsigned(oddOfBits(c.bits)).mpintUnsigned(Bytes{2}).take();
        if (c.accepted) {
            EXPECT_TRUE(kex->handle(group).has_value());
        } else {
            expectKexError([&] { kex->handle(group); },
                           "Group size " + std::to_string(c.bits) + " bits outside 1024-8192");
        }
    }
}

// The powers of 1 are all 1, and those of p-1 are only 1 and p-1, so K would be one of two known
// values. The refusal has to come when the group arrives, before e is sent.
TEST(Kex, GroupExchangeRefusesADegenerateGenerator) {
    const ByteView p = crypto::modpGroup14Prime();
    Bytes pMinusOne(p.begin(), p.end());
    pMinusOne.back() -= 1; // p is odd
    for (const Bytes& g : {Bytes{}, Bytes{1}, pMinusOne}) {
        auto kex = makeKex("diffie-hellman-group-exchange-sha1");
        kex->start();
        expectKexError([&] { kex->handle(Writer(31).mpintUnsigned(p).mpintUnsigned(g).take()); },
                       "Group generator out of range (1 < g < p-1)");
    }
}

TEST(Kex, DhRefusesFOutsideTheGroupOrWithOneBitSet) {
    const ByteView p = crypto::modpGroup14Prime();
    Bytes pMinusOne(p.begin(), p.end());
    pMinusOne.back() -= 1;
    const Bytes pBytes(p.begin(), p.end());
    Bytes pPlusOne = pBytes;
    // Adds one with carry from the last byte, going on while a byte wraps from 0xff to 0. The
    // prime ends in eight 0xff bytes, so these become 0 and the byte before them goes up by one.
    for (std::size_t i = pPlusOne.size(); i-- > 0 && ++pPlusOne[i] == 0;) {
    }
    // The values lie right at both ends of the range: 0 as an empty mpint, 1, p-1, p and p+1. With
    // f = 1, K would be 1 whatever the client's exponent.
    for (const Bytes& f : {Bytes{}, Bytes{1}, pMinusOne, pBytes, pPlusOne}) {
        SCOPED_TRACE(f.size());
        auto kex = makeKex("diffie-hellman-group14-sha256");
        kex->start();
        expectKexError(
            [&] {
                kex->handle(Writer(31).string(kHostKey).mpintUnsigned(f).string(kSignature).take());
            },
            "DH f out of range (1 < f < p-1)");
        EXPECT_FALSE(kex->complete());
    }
    // Inside the range but a single bit set (f = 2, 2^2047): refused too.
    Bytes highBit(p.size(), 0);
    highBit[0] = 0x80;
    // With g = 2, a power of two such as 0x4000 = 2^14 shows the server's exponent, 14. All three
    // values lie inside 1 < f < p-1, so the range check alone would let them through.
    for (const Bytes& f : {Bytes{2}, Bytes{0x40, 0}, highBit}) {
        SCOPED_TRACE(f.size());
        auto kex = makeKex("diffie-hellman-group14-sha256");
        kex->start();
        expectKexError(
            [&] {
                kex->handle(Writer(31).string(kHostKey).mpintUnsigned(f).string(kSignature).take());
            },
            "DH f has fewer than two bits set");
        EXPECT_FALSE(kex->complete());
    }
}

TEST(Kex, Curve25519RefusesShortKeysAndTheZeroPoint) {
    // One key is a byte short and one a byte too long. The zero point has the right length, but
    // X25519 turns it into an all-zero secret for any private key, so a length check cannot catch
    // it.
    for (const Bytes& qs : {Bytes(31, 9), Bytes(33, 9), Bytes(32, 0)}) {
        SCOPED_TRACE(qs.size());
        auto kex = makeKex("curve25519-sha256@libssh.org");
        kex->start();
        EXPECT_THROW(kex->handle(Writer(31).string(kHostKey).string(qs).string(kSignature).take()),
                     KeyExchangeError);
        EXPECT_FALSE(kex->complete());
    }
}

TEST(Kex, EcdhRefusesAPointOffTheCurve) {
    crypto::EcdhKeyPair server(crypto::Curve::P256);
    Bytes offCurve = server.publicPoint();
    // Flips the lowest bit of y. For a given x only y and p-y are on the curve, so the length and
    // the leading 0x04 still look right but the point is not on it.
    offCurve.back() ^= 1;
    const Bytes point = server.publicPoint();
    Bytes compressed(point.begin(), point.begin() + 33);
    // The compressed form is 0x02 or 0x03 and the 32 bytes of x. This one names a real point and
    // is refused for its form alone.
    compressed[0] = 0x02;
    for (const Bytes& qs : {offCurve, compressed, Bytes{}}) {
        auto kex = makeKex("ecdh-sha2-nistp256");
        kex->start();
        EXPECT_THROW(kex->handle(Writer(31).string(kHostKey).string(qs).string(kSignature).take()),
                     KeyExchangeError);
    }
}

TEST(Kex, MessagesOutOfPlaceOrShortAreProtocolErrors) {
    {
        auto kex = makeKex("diffie-hellman-group-exchange-sha256");
        kex->start();
        EXPECT_THROW(kex->handle(Writer(33).take()), ProtocolError); // reply before group
    }
    {
        auto kex = makeKex("curve25519-sha256@libssh.org");
        kex->start();
        EXPECT_THROW(kex->handle(Writer(32).take()), ProtocolError);
        // The message number is right, but Q_S and the signature are missing.
        EXPECT_THROW(kex->handle(Writer(31).string(kHostKey).take()), ProtocolError); // short
    }
    {
        auto kex = makeKex("curve25519-sha256@libssh.org");
        EXPECT_THROW(kex->handle(Writer(31).take()), ProtocolError); // before start()
    }
}

TEST(Kex, DeriveKeyMatchesIndependentValues) {
    // K = mpint 0x81020304 (with its sign byte), H = 01..14, session id = 64..77.
    const Bytes k = hex("000000050081020304");
    Bytes h, sid;
    for (int i = 1; i <= 20; ++i)
        h.push_back(std::uint8_t(i));
    for (int i = 100; i < 120; ++i)
        sid.push_back(std::uint8_t(i));
    // The cases cover output longer than one digest, cut from one digest (16 of SHA-256's 32
    // bytes) and exactly one digest (64 for SHA-512). The four SHA-1 blocks give 80 bytes, of
    // which 64 are kept.
    struct Case {
        HashAlg hash;
        char letter;
        std::size_t length;
        const char* expected;
    } cases[] = {
        // SHA-1 gives 20 bytes: 64 needs K1..K4.
        {HashAlg::Sha1, 'C', 64,
         "1086f6dfd625d7e6b6d881b57a0a82ad7c62d04c0f3dc50f6d9dee375d605d40948ea83efb789260fdaf268d"
         "464062cdc4fe68a5e3276b7c845b68b6f5f531c7"},
        {HashAlg::Sha256, 'A', 16, "913cbf01cc42e98a595e7bac0dad0138"},
        {HashAlg::Sha512, 'F', 64,
         "e86d4ede1d3cafa2cd3c117c607f86454dcb70b59707fbcc37586d28dd6c362ebb4b4ae4b4aa793e6efc5d4e"
         "3c247963364aec5680a610bfa5fbc2dd8f563fff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.letter);
        EXPECT_EQ(asBytes(deriveKey(c.hash, k, h, c.letter, sid, c.length)), hex(c.expected));
    }
}

TEST(Kex, SessionKeysUseTheirLettersAndSizes) {
    KexOutcome o;
    o.hash = HashAlg::Sha1;
    o.sharedSecret = SecretBytes{0, 0, 0, 1, 5};
    o.exchangeHash = SecretBytes(20, 3);
    // The session id differs from H, as it does after a second exchange on the same connection.
    // With equal values a mix-up of the two would go unseen.
    const Bytes sid(20, 4);
    const CipherSpec* aes256 = findCipher("aes256-ctr");
    const CipherSpec* aes128 = findCipher("aes128-cbc");
    const MacSpec* sha512 = findMac("hmac-sha2-512");
    const MacSpec* md5 = findMac("hmac-md5");
    // The first cipher and MAC are for client to server, the second pair for the other way. Their
    // key sizes differ, 32 and 16 bytes for the ciphers, 64 and 16 for the MACs, so swapped
    // directions show up.
    SessionKeys keys = deriveSessionKeys(o, sid, *aes256, *sha512, *aes128, *md5);
    auto expect = [&](const SecretBytes& got, char letter, std::size_t n) {
        EXPECT_EQ(asBytes(got),
                  asBytes(deriveKey(HashAlg::Sha1, o.sharedSecret, o.exchangeHash, letter, sid, n)))
            << letter;
    };
    expect(keys.clientToServer.iv, 'A', 16);
    expect(keys.serverToClient.iv, 'B', 16);
    expect(keys.clientToServer.encryptionKey, 'C', 32);
    expect(keys.serverToClient.encryptionKey, 'D', 16);
    expect(keys.clientToServer.integrityKey, 'E', 64);
    expect(keys.serverToClient.integrityKey, 'F', 16);
    EXPECT_EQ(keys.clientToServer.cipher, aes256);
    EXPECT_EQ(keys.serverToClient.mac, md5);
}

} // namespace
} // namespace sshclock::ssh
