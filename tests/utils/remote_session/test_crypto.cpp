// Known-answer and agreement checks for the libcrypto wrappers, and the range checks that
// keep a hostile peer's key-exchange values out.
#include <gtest/gtest.h>

#include <string>

#include "crypto.h"
#include "ssh_errors.h"

using namespace sshclock::ssh;
using namespace sshclock::ssh::crypto;

namespace {

// Checks the hash, MAC, cipher, key-exchange and random wrappers in two ways: published vectors
// fix the exact bytes, and freshly made key pairs must agree with each other. Vectors are written
// as hex text, which hex() turns into bytes and toHex() compares in readable form. errorText()
// turns a refusal into its full text, so a test can tell which check fired and not merely that
// something threw. The key-exchange tests take peer values that are valid, just inside a limit or
// just outside it, and expect a shared secret or a specific error.
Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(std::uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// A template, so it takes owned buffers, views and the results of hash() and finish() alike. The
// high half of a byte comes first: 0x2b gives "2b".
template <class B> std::string toHex(const B& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Only the project's Error type is caught; another exception escapes and fails the test. The "no
// error" result makes a missing refusal show up as a text mismatch.
template <class F> std::string errorText(F&& f) {
    try {
        f();
    } catch (const sshclock::Error& e) {
        return e.what();
    }
    return "no error";
}

} // namespace

TEST(Hash, KnownAnswersForAbc) {
    struct Case {
        HashAlg alg;
        const char* digest;
    };
    const Case cases[] = {
        {HashAlg::Md5, "900150983cd24fb0d6963f7d28e17f72"},
        {HashAlg::Sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {HashAlg::Sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {HashAlg::Sha384, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded163"
                          "1a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {HashAlg::Sha512, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                          "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toHex(hash(c.alg, view("abc"))), c.digest);
        // Two hex digits stand for one byte, so SHA-256 needs 32 * 2 = 64 characters.
        EXPECT_EQ(hashSize(c.alg) * 2, std::string(c.digest).size());
        // Incremental updates and reuse after finish() give the same digest.
        Hasher h(c.alg);
        h.update("a").update("bc");
        EXPECT_EQ(toHex(h.finish()), c.digest);
        // finish() has to leave the hasher in its starting state; leftovers from the first message
        // would change this second digest.
        h.update("abc");
        EXPECT_EQ(toHex(h.finish()), c.digest);
    }
}

TEST(Hmac, KnownAnswersAndReuse) {
    // RFC 2202 / RFC 4231 test case 2: key "Jefe".
    struct Case {
        HashAlg alg;
        const char* mac;
    };
    const Case cases[] = {
        {HashAlg::Md5, "750c783e6ab0b503eaa86e310a5db738"},
        {HashAlg::Sha1, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {HashAlg::Sha256, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {HashAlg::Sha512, "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
                          "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
    };
    for (const Case& c : cases) {
        Hmac mac(c.alg, view("Jefe"));
        // Fatal on mismatch, because the output buffer below is sized from mac.size().
        ASSERT_EQ(mac.size(), hashSize(c.alg));
        Bytes out(mac.size());
        // Split parts, and a second message on the same object, must not disturb the key.
        for (int round = 0; round < 2; ++round) {
            mac.compute({view("what do ya "), view("want for nothing?")}, out.data(), out.size());
            EXPECT_EQ(toHex(out), c.mac) << "round " << round;
        }
        // A shorter output receives the leading bytes of the MAC: 12 bytes are the first 24 hex
        // digits of the full value.
        Bytes truncated(12);
        mac.compute({view("what do ya want for nothing?")}, truncated.data(), 12);
        EXPECT_EQ(toHex(truncated), std::string(c.mac).substr(0, 24));
    }
    Hmac mac(HashAlg::Sha256, view("k"));
    // SHA-256 yields 32 bytes, so a request for 40 cannot be met and must throw instead of leaving
    // a tail unfilled.
    std::uint8_t big[40];
    EXPECT_THROW(mac.compute({view("x")}, big, sizeof big), CryptoError);
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
    EXPECT_TRUE(constantTimeEqual(view("abc"), view("abc")));
    EXPECT_TRUE(constantTimeEqual(ByteView{}, ByteView{}));
    EXPECT_FALSE(constantTimeEqual(view("abc"), view("abd")));
    // A matching prefix is not enough: the lengths differ, so the result is false.
    EXPECT_FALSE(constantTimeEqual(view("abc"), view("ab")));
}

TEST(Aes, NistVectorsFirstTwoBlocks) {
    // SP 800-38A F.2.1, F.2.5, F.5.1, F.5.5.
    const Bytes plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    const Bytes k128 = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes k256 = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const Bytes cbcIv = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes ctrIv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    // key and iv are references to the locals above, which must outlive the table.
    struct Case {
        CipherMode mode;
        const Bytes& key;
        const Bytes& iv;
        const char* cipher;
    };
    const Case cases[] = {
        {CipherMode::Cbc, k128, cbcIv,
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
        {CipherMode::Cbc, k256, cbcIv,
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"},
        {CipherMode::Ctr, k128, ctrIv,
         "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"},
        {CipherMode::Ctr, k256, ctrIv,
         "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"},
    };
    for (const Case& c : cases) {
        // Encrypt one block per call: the chaining / counter state must carry over.
        AesCipher enc(c.mode, c.key, c.iv, true);
        Bytes out(plain.size());
        enc.update(plain.data(), out.data(), 16);
        enc.update(plain.data() + 16, out.data() + 16, 16);
        EXPECT_EQ(toHex(out), c.cipher);
        // Decrypt in place, all at once.
        AesCipher dec(c.mode, c.key, c.iv, false);
        // Input and output are the same buffer here, so the cipher must not overwrite a block it
        // still has to read. Passing both blocks in one call also covers the multi-block path that
        // the encryption above leaves out.
        dec.update(out.data(), out.data(), out.size());
        EXPECT_EQ(out, plain);
    }
}

TEST(Aes, RejectsBadSizes) {
    const Bytes iv(16);
    // 24 bytes is a valid AES key length in general, but this wrapper refuses it.
    EXPECT_THROW(AesCipher(CipherMode::Ctr, Bytes(24), iv, true), CryptoError);
    EXPECT_THROW(AesCipher(CipherMode::Ctr, Bytes(16), Bytes(8), true), CryptoError);
    AesCipher cbc(CipherMode::Cbc, Bytes(16), iv, true);
    std::uint8_t buf[20] = {};
    // 20 is not a multiple of the 16-byte block, and CBC has no way to process the last 4 bytes
    // without padding.
    EXPECT_THROW(cbc.update(buf, buf, 20), CryptoError);
    // CTR is a stream: odd lengths continue the key stream across calls.
    AesCipher a(CipherMode::Ctr, Bytes(16), iv, true), b(CipherMode::Ctr, Bytes(16), iv, true);
    // With zeros as input the output is the key stream itself. The split 5 + 32 leaves 11 bytes of
    // the first block unused after call one, so call two must start mid-block to match the single
    // call of 37.
    std::uint8_t x[37] = {}, y[37] = {};
    a.update(x, x, 37);
    b.update(y, y, 5);
    b.update(y + 5, y + 5, 32);
    EXPECT_EQ(toHex(ByteView(x, 37)), toHex(ByteView(y, 37)));
}

TEST(X25519, Rfc7748Vector) {
    // Fixed private keys make the public keys and the secret reproducible. Each side is checked
    // against the vector, not just against the other, since two equally wrong results would still
    // agree.
    auto alice = X25519KeyPair::fromPrivateKey(
        hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    auto bob = X25519KeyPair::fromPrivateKey(
        hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    EXPECT_EQ(toHex(alice.publicKey()),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(toHex(bob.publicKey()),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(toHex(alice.sharedSecret(bob.publicKey())), shared);
    EXPECT_EQ(toHex(bob.sharedSecret(alice.publicKey())), shared);
}

TEST(X25519, FreshPairsAgreeAndBadPeersAreRefused) {
    X25519KeyPair a, b;
    EXPECT_NE(a.publicKey(), b.publicKey());
    EXPECT_EQ(a.sharedSecret(b.publicKey()), b.sharedSecret(a.publicKey()));

    // The length is checked on its own, so a 31-byte key gets a text of its own instead of the
    // all-zero one.
    EXPECT_EQ(errorText([&] { a.sharedSecret(Bytes(31, 9)); }),
              "KeyExchangeError(X25519 public key must be 32 bytes, got 31)");
    // Small-order points (0 and 1) force an all-zero result.
    Bytes one(32);
    // X25519 coordinates are little-endian, so setting the first byte makes the number 1.
    one[0] = 1;
    for (const Bytes& bad : {Bytes(32, 0), one})
        EXPECT_EQ(errorText([&] { a.sharedSecret(bad); }),
                  "KeyExchangeError(X25519 shared secret is all zero)");
}

TEST(Dh, GroupsAgreeAndPublicValuesAreChecked) {
    const ByteView p14 = modpGroup14Prime();
    ASSERT_EQ(p14.size(), 256u);
    // Both primes start and end with 64 one bits, with the digits of pi between; the samples catch
    // a table that is shifted, cut or byte-swapped.
    EXPECT_EQ(toHex(p14.first(8)), "ffffffffffffffff");
    EXPECT_EQ(toHex(p14.subspan(8, 8)), "c90fdaa22168c234");
    EXPECT_EQ(toHex(p14.last(8)), "ffffffffffffffff");
    const ByteView p1 = modpGroup1Prime();
    ASSERT_EQ(p1.size(), 128u);
    EXPECT_EQ(toHex(p1.subspan(8, 8)), "c90fdaa22168c234");

    const Bytes g = {2};
    for (ByteView p : {p14, p1}) {
        DhKeyPair a(p, g, 512), b(p, g, 512);
        EXPECT_EQ(a.primeBits(), int(p.size() * 8));
        EXPECT_NE(a.publicValue(), b.publicValue());
        const SecretBytes k = a.sharedSecret(b.publicValue());
        EXPECT_EQ(k, b.sharedSecret(a.publicValue()));
        // The secret is a number, not a fixed-width field: when its top byte happens to be zero it
        // is shorter than the prime, hence LE and not EQ.
        EXPECT_LE(k.size(), p.size());
        EXPECT_NE(k.at(0), 0) << "shared secret must be a magnitude without leading zeros";
    }

    // f must satisfy 1 < f < p - 1.
    DhKeyPair a(p14, g, 256);
    // The prime ends in 0xff, so p - 1 and p - 2 differ from it in the last byte only.
    Bytes pMinus1(p14.begin(), p14.end());
    pMinus1.at(255) = 0xfe;
    Bytes pPlus(p14.begin(), p14.end());
    // A leading 1 makes a 257-byte number larger than p, which covers a value longer than the
    // prime as well as one equal to it.
    pPlus.insert(pPlus.begin(), 1);
    for (const Bytes& f : {Bytes{}, Bytes{1}, pMinus1, Bytes(p14.begin(), p14.end()), pPlus})
        EXPECT_EQ(errorText([&] { a.sharedSecret(f); }),
                  "KeyExchangeError(DH public value out of range)")
            << toHex(f);
    // Just inside the range is accepted.
    Bytes pMinus2 = pMinus1;
    pMinus2.at(255) = 0xfd;
    // 2 and p - 2 are the smallest and largest values the rule 1 < f < p - 1 lets through.
    EXPECT_NO_THROW(a.sharedSecret(Bytes{2}));
    EXPECT_NO_THROW(a.sharedSecret(pMinus2));
}

TEST(Dh, DegenerateSharedSecretIsRefused) {
    // Group-exchange groups are taken as the server sends them. In a bogus "group" mod 9 the
    // in-range value 3 sends every exponent of 2 bits or more to 0.
    DhKeyPair a(Bytes{9}, Bytes{2}, 256);
    // 3 passes the range check, as 1 < 3 < 8, yet 3 * 3 = 9 is 0 mod 9 and stays 0 for higher
    // powers. Only a check on the result can catch this.
    EXPECT_EQ(errorText([&] { a.sharedSecret(Bytes{3}); }),
              "KeyExchangeError(DH shared secret is degenerate)");
    EXPECT_THROW(DhKeyPair(Bytes{0x10}, Bytes{2}, 256), KeyExchangeError); // even modulus
}

TEST(Ecdh, CurvesAgreeAndPointsAreChecked) {
    for (Curve c : {Curve::P256, Curve::P384, Curve::P521}) {
        EcdhKeyPair a(c), b(c);
        const Bytes qa = a.publicPoint();
        // An uncompressed point is the tag 0x04 followed by X and Y at full field width: 1 + 2 *
        // 32 = 65 bytes for P-256, 1 + 2 * 66 = 133 for P-521.
        ASSERT_EQ(qa.size(), 1 + 2 * curveFieldBytes(c));
        EXPECT_EQ(qa[0], 0x04);
        const SecretBytes k = a.sharedSecret(b.publicPoint());
        // Unlike the DH secret, this one keeps the full field width, leading zeros included.
        EXPECT_EQ(k.size(), curveFieldBytes(c));
        EXPECT_EQ(k, b.sharedSecret(qa));

        Bytes offCurve = b.publicPoint();
        // Changes the lowest bit of Y. Length and tag stay right, so only the curve equation can
        // refuse the point.
        offCurve.back() ^= 1;
        EXPECT_EQ(errorText([&] { a.sharedSecret(offCurve); }),
                  "KeyExchangeError(EC point is not on the curve)");
        const Bytes qb = b.publicPoint();
        // Tag plus X alone, 33 bytes for P-256, which is the layout of a compressed point.
        Bytes compressed(qb.begin(), qb.begin() + 1 + std::ptrdiff_t(curveFieldBytes(c)));
        compressed[0] = 0x02;
        EXPECT_THROW(a.sharedSecret(compressed), KeyExchangeError);
        Bytes wrongTag = b.publicPoint();
        // The length is still that of an uncompressed point, so the refusal has to come from the
        // tag.
        wrongTag[0] = 0x06;
        EXPECT_THROW(a.sharedSecret(wrongTag), KeyExchangeError);
        EXPECT_THROW(a.sharedSecret(Bytes{}), KeyExchangeError);
    }
    // A point of another curve has the wrong length.
    EcdhKeyPair p256(Curve::P256), p384(Curve::P384);
    // P-384 points take 97 bytes where P-256 expects 65.
    EXPECT_THROW(p256.sharedSecret(p384.publicPoint()), KeyExchangeError);
}

TEST(Random, FillsAndDiffers) {
    const Bytes a = randomBytes(32), b = randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(randomBytes(0).empty());
}
