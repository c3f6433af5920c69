// Host-key signature checks against keys made here with OpenSSL: every supported key type
// signs a test exchange hash, the SSH blobs are built from the raw key parts, and the wrong
// formats give their exact texts.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "hostkey.h"
#include "ssh_errors.h"
#include "wire.h"

using namespace sshclock::ssh;

namespace {

// Checks verifyHostKeySignature and hostKeyType with keys generated through OpenSSL instead of
// stored samples. Each key maker returns a TestKey: the private key, its SSH blob and a closure
// that signs a message under a chosen algorithm name. The tests sign kH, or a variant of it, and
// pass the blobs to outcome(), which turns the result into "ok" or the exact error text. The
// lazily built keys() is shared between tests to save generation time, so its contents must stay
// unmodified. Faulty inputs are copies or rebuilt blobs with a defect put in.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Gives the big-endian magnitude without leading zeros; the number zero gives an empty result.
Bytes bnToBytes(BIGNUM* bn) {
    Bytes b(std::size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, b.data());
    return b;
}

Bytes bnParam(EVP_PKEY* k, const char* name) {
    // Starting from null makes OpenSSL allocate the number, so it belongs to this function and is
    // freed after the copy.
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(k, name, &bn), 1);
    Bytes b = bnToBytes(bn);
    BN_free(bn);
    return b;
}

// Signs in two calls: the first, with no output buffer, asks for the maximum length, the second
// writes the signature and its real length. An ECDSA signature in DER may be shorter than the
// maximum, hence the final resize. For Ed25519 md must be null, because the scheme does its own
// hashing.
Bytes rawSign(EVP_PKEY* k, const EVP_MD* md, ByteView msg) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, md, nullptr, k), 1);
    std::size_t len = 0;
    EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size()), 1);
    Bytes sig(len);
    EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()), 1);
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return sig;
}

// A host key with its SSH blob and a way to make SSH signature blobs over a message.
struct TestKey {
    Pkey key;
    Bytes blob;
    // The name goes into the signature blob as given, without a check that it suits the key, so
    // tests can produce mislabelled signatures.
    std::function<Bytes(ByteView msg, std::string_view sigName)> sign;
};

TestKey ed25519Key() {
    TestKey t;
    t.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    Bytes pub(32);
    std::size_t len = 32;
    EVP_PKEY_get_raw_public_key(t.key.get(), pub.data(), &len);
    t.blob = Writer().string("ssh-ed25519").string(pub).take();
    // The closure keeps a raw pointer. It survives a move of the TestKey, since the unique_ptr
    // hands over the same EVP_PKEY, but must not be called after the key is gone.
    EVP_PKEY* k = t.key.get();
    t.sign = [k](ByteView msg, std::string_view name) {
        return Writer().string(name).string(rawSign(k, nullptr, msg)).take();
    };
    return t;
}

// SHA-1 is the fallback, so "ssh-rsa" and unknown names both end there.
const EVP_MD* rsaHash(std::string_view name) {
    if (name == "rsa-sha2-512")
        return EVP_sha512();
    if (name == "rsa-sha2-256")
        return EVP_sha256();
    return EVP_sha1();
}

TestKey rsaKey(unsigned bits) {
    TestKey t;
    t.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t(bits)));
    // The SSH blob puts the exponent before the modulus. Both are mpints, where a magnitude with
    // its top bit set needs a zero byte in front; bnParam returns the bare magnitude, so the
    // writer has to add it.
    t.blob = Writer()
                 .string("ssh-rsa")
                 .mpintUnsigned(bnParam(t.key.get(), OSSL_PKEY_PARAM_RSA_E))
                 .mpintUnsigned(bnParam(t.key.get(), OSSL_PKEY_PARAM_RSA_N))
                 .take();
    EVP_PKEY* k = t.key.get();
    t.sign = [k](ByteView msg, std::string_view name) {
        return Writer().string(name).string(rawSign(k, rsaHash(name), msg)).take();
    };
    return t;
}

struct CurveInfo {
    const char* group;
    const char* id;
    // A function pointer, so the table holds the getter and ecdsaKey calls it when the key is
    // made.
    const EVP_MD* (*md)();
};
const std::map<std::string, CurveInfo>& curves() {
    static const std::map<std::string, CurveInfo> m = {
        {"ecdsa-sha2-nistp256", {"P-256", "nistp256", EVP_sha256}},
        {"ecdsa-sha2-nistp384", {"P-384", "nistp384", EVP_sha384}},
        {"ecdsa-sha2-nistp521", {"P-521", "nistp521", EVP_sha512}},
    };
    return m;
}

Bytes ecPoint(EVP_PKEY* k) {
    // 200 bytes is ample: the largest point here, uncompressed P-521, takes 133. The real length
    // then trims the buffer.
    Bytes pt(200);
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pt.data(), pt.size(),
                                    &len);
    pt.resize(len);
    return pt;
}

// The ECDSA blob's (r, s) from OpenSSL's DER signature.
Bytes ecdsaInner(const Bytes& der) {
    // d2i_ECDSA_SIG advances the pointer it is given, so it works on a copy of the start address.
    const std::uint8_t* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
    const BIGNUM *r = nullptr, *s = nullptr;
    ECDSA_SIG_get0(sig, &r, &s);
    // r and s still belong to sig, so their bytes must be copied out before it is freed.
    Bytes rb(std::size_t(BN_num_bytes(r))), sb(std::size_t(BN_num_bytes(s)));
    BN_bn2bin(r, rb.data());
    BN_bn2bin(s, sb.data());
    ECDSA_SIG_free(sig);
    return Writer().mpintUnsigned(rb).mpintUnsigned(sb).take();
}

TestKey ecdsaKey(const std::string& type) {
    // at() throws for a type outside the table, so a misspelt name cannot yield a key on the wrong
    // curve.
    const CurveInfo& c = curves().at(type);
    TestKey t;
    t.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c.group));
    t.blob = Writer().string(type).string(c.id).string(ecPoint(t.key.get())).take();
    EVP_PKEY* k = t.key.get();
    const EVP_MD* md = c.md();
    t.sign = [k, md](ByteView msg, std::string_view name) {
        return Writer().string(name).string(ecdsaInner(rawSign(k, md, msg))).take();
    };
    return t;
}

// Keys are made once: RSA generation is the slow part.
struct Keys {
    TestKey ed = ed25519Key();
    TestKey rsa = rsaKey(2048);
    std::map<std::string, TestKey> ec;
    Keys() {
        for (const auto& [type, info] : curves())
            ec.emplace(type, ecdsaKey(type));
    }
};
// Built on the first call and kept until the program ends, so the pointers inside the signing
// closures stay valid for the tests.
Keys& keys() {
    static Keys k;
    return k;
}

// A fixed 32-byte pattern, 1, 14, 27 and so on, wrapping at 256: index 20 gives 261, stored as 5.
// The bytes differ from one another, so a shifted or reordered hash would not verify.
const Bytes kH = [] {
    Bytes h(32);
    for (std::size_t i = 0; i < h.size(); ++i)
        h[i] = std::uint8_t(i * 13 + 1);
    return h;
}();

// Tests compare whole strings, so error class and wording are both pinned. Exceptions outside the
// project's Error escape and fail the test.
std::string outcome(std::string_view alg, ByteView key, ByteView sig, ByteView h = kH) {
    try {
        verifyHostKeySignature(alg, key, sig, h);
        return "ok";
    } catch (const sshclock::Error& e) {
        return e.what();
    }
}

Bytes otherH() {
    Bytes h = kH;
    // One flipped bit is enough: byte 5 goes from 0x42 to 0x02, while the length stays right.
    h[5] ^= 0x40;
    return h;
}

} // namespace

TEST(HostKey, Ed25519VerifiesAndRejectsOtherHashes) {
    const TestKey& k = keys().ed;
    const Bytes sig = k.sign(kH, "ssh-ed25519");
    EXPECT_EQ(outcome("ssh-ed25519", k.blob, sig), "ok");
    EXPECT_EQ(outcome("ssh-ed25519", k.blob, sig, otherH()),
              "HostKeyError(Signature verification failed)");
    // A second, well-formed Ed25519 key: the formats pass, so the refusal can only come from the
    // signature check itself.
    const TestKey other = ed25519Key();
    EXPECT_EQ(outcome("ssh-ed25519", other.blob, sig),
              "HostKeyError(Signature verification failed)");
    EXPECT_EQ(hostKeyType(k.blob), "ssh-ed25519");
}

// The signature must carry the negotiated name: a SHA-1 "ssh-rsa" signature (which a relay
// could have obtained elsewhere) does not answer a negotiated rsa-sha2-512.
TEST(HostKey, RsaSignatureMustCarryTheNegotiatedName) {
    const TestKey& k = keys().rsa;
    // Runs all nine pairings. The three equal ones must verify, and fail for another hash; in the
    // other six the signature is good for its own name, so only the name comparison can refuse it.
    for (const char* negotiated : {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}) {
        for (const char* sigName : {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}) {
            SCOPED_TRACE(std::string(negotiated) + " / " + sigName);
            if (std::string_view(negotiated) == sigName) {
                EXPECT_EQ(outcome(negotiated, k.blob, k.sign(kH, sigName)), "ok");
                EXPECT_EQ(outcome(negotiated, k.blob, k.sign(otherH(), sigName)),
                          "HostKeyError(Signature verification failed)");
            } else {
                EXPECT_EQ(outcome(negotiated, k.blob, k.sign(kH, sigName)),
                          std::string("HostKeyError(Invalid signature type: ") + sigName +
                              " (negotiated " + negotiated + "))");
            }
        }
    }
    // A SHA-512 signature labelled rsa-sha2-256 is checked with SHA-256 and fails.
    const Bytes sha512Sig = k.sign(kH, "rsa-sha2-512");
    Reader r(sha512Sig);
    // Skips the name so that the next read yields the raw signature, which is then wrapped under a
    // different name.
    r.text();
    const Bytes relabelled = Writer().string("rsa-sha2-256").string(r.string()).take();
    EXPECT_EQ(outcome("rsa-sha2-256", k.blob, relabelled),
              "HostKeyError(Signature verification failed)");
    EXPECT_EQ(hostKeyType(k.blob), "ssh-rsa");
}

TEST(HostKey, RsaModulusUnder1024BitsIsRefused) {
    const TestKey small = rsaKey(768);
    // The signature itself is genuine, so the modulus size is the sole reason for refusal. The
    // limit is inclusive, as the 1024-bit key below shows.
    EXPECT_EQ(outcome("rsa-sha2-256", small.blob, small.sign(kH, "rsa-sha2-256")),
              "HostKeyError(RSA key of 768 bits (minimum is 1024))");
    const TestKey enough = rsaKey(1024);
    EXPECT_EQ(outcome("rsa-sha2-256", enough.blob, enough.sign(kH, "rsa-sha2-256")), "ok");
}

TEST(HostKey, RsaSignatureWithoutItsLeadingZeroStillVerifies) {
    // Some servers send the signature as a number, dropping leading zero bytes. Sign until
    // one such signature turns up (1 in 256) with a small key to keep it quick.
    const TestKey k = rsaKey(1024);
    // The loop is bounded so the test cannot hang. With a chance of 1 in 256 per try, 4000 tries
    // all miss roughly once in six million runs.
    for (int i = 0; i < 4000; ++i) {
        Bytes h = kH;
        // This RSA padding is deterministic, so the same hash would give the same signature each
        // time. The counter fills two bytes to make each hash new: i = 300 gives 44 and 1.
        h[0] = std::uint8_t(i);
        h[1] = std::uint8_t(i >> 8);
        const Bytes sig = k.sign(h, "rsa-sha2-256");
        Reader r(sig);
        r.text();
        const ByteView raw = r.string();
        if (raw[0] != 0)
            continue;
        // The outer length is rebuilt to match, so a 128-byte signature arrives as a well-formed
        // string of 127 bytes. The verifier has to restore the width, because OpenSSL expects the
        // full modulus size.
        const Bytes stripped = Writer().string("rsa-sha2-256").string(raw.subspan(1)).take();
        EXPECT_EQ(outcome("rsa-sha2-256", k.blob, stripped, h), "ok");
        return;
    }
    GTEST_SKIP() << "no signature with a leading zero byte came up";
}

TEST(HostKey, EcdsaOnEachCurve) {
    for (auto& [type, k] : keys().ec) {
        EXPECT_EQ(outcome(type, k.blob, k.sign(kH, type)), "ok") << type;
        EXPECT_EQ(outcome(type, k.blob, k.sign(otherH(), type)),
                  "HostKeyError(Signature verification failed)")
            << type;
        // The type must come from the blob's own leading name, not from the curve id after it.
        EXPECT_EQ(hostKeyType(k.blob), type);
    }
}

TEST(HostKey, WrongFormatsGiveTheirTexts) {
    Keys& K = keys();
    const TestKey& p256 = K.ec.at("ecdsa-sha2-nistp256");
    const TestKey& p384 = K.ec.at("ecdsa-sha2-nistp384");
    const Bytes p256Point = ecPoint(p256.key.get());
    // Type, curve id and point are independent here, so a case can make them disagree while the
    // framing stays right.
    auto p256Blob = [&](std::string_view type, std::string_view curve, ByteView point) {
        return Writer().string(type).string(curve).string(point).take();
    };
    Bytes offCurve = p256Point;
    offCurve.back() ^= 1;
    // Tag and X only, 1 + 32 bytes for P-256; with 0x02 in front it has the compressed layout.
    Bytes compressed(p256Point.begin(), p256Point.begin() + 33);
    compressed[0] = 0x02;
    const Bytes edSig = K.ed.sign(kH, "ssh-ed25519");
    const Bytes rsaSig = K.rsa.sign(kH, "rsa-sha2-256");
    const Bytes p256Sig = p256.sign(kH, "ecdsa-sha2-nistp256");
    // The strings carry correct lengths for 31 and 63 bytes, so the blobs parse and the size
    // checks themselves are reached.
    Bytes edShortKey = Writer().string("ssh-ed25519").string(Bytes(31, 1)).take();
    Bytes edShortSig = Writer().string("ssh-ed25519").string(Bytes(63, 1)).take();

    struct Case {
        const char* what;
        std::string alg;
        Bytes key;
        Bytes sig;
        std::string expected;
    };
    // Some rows also fix the order of the checks. The Ed25519 key under rsa-sha2-512 comes with a
    // signature named rsa-sha2-256, and the key type must be reported first. Curve nistp192 also
    // disagrees with its key type, yet "Unsupported curve" wins. A point off the curve gets the
    // same text as a bad signature, while a compressed one is refused by its format.
    const std::vector<Case> cases = {
        {"RSA key under ed25519", "ssh-ed25519", K.rsa.blob, edSig,
         "HostKeyError(Invalid key type: ssh-rsa)"},
        {"RSA signature under ed25519", "ssh-ed25519", K.ed.blob, rsaSig,
         "HostKeyError(Invalid signature type: rsa-sha2-256)"},
        {"ed25519 key of 31 bytes", "ssh-ed25519", edShortKey, edSig,
         "HostKeyError(Ed25519 public key of 31 bytes (must be 32))"},
        {"ed25519 signature of 63 bytes", "ssh-ed25519", K.ed.blob, edShortSig,
         "HostKeyError(Ed25519 signature of 63 bytes (must be 64))"},
        {"ed25519 key under rsa-sha2-512", "rsa-sha2-512", K.ed.blob, rsaSig,
         "HostKeyError(Invalid key type: ssh-ed25519)"},
        {"RSA signature name not known", "rsa-sha2-256", K.rsa.blob,
         Writer().string("rsa-sha2-384").string(Bytes(256, 1)).take(),
         "HostKeyError(Invalid signature type: rsa-sha2-384 (negotiated rsa-sha2-256))"},
        {"ed25519 signature under RSA", "ssh-rsa", K.rsa.blob, edSig,
         "HostKeyError(Invalid signature type: ssh-ed25519 (negotiated ssh-rsa))"},
        {"curve not supported", "ecdsa-sha2-nistp256",
         p256Blob("ecdsa-sha2-nistp256", "nistp192", p256Point), p256Sig,
         "HostKeyError(Unsupported curve: nistp192)"},
        {"P-384 key under nistp256", "ecdsa-sha2-nistp256", p384.blob, p256Sig,
         "HostKeyError(Invalid key type: ecdsa-sha2-nistp384)"},
        {"curve id disagrees with the key type", "ecdsa-sha2-nistp256",
         p256Blob("ecdsa-sha2-nistp256", "nistp384", p256Point), p256Sig,
         "HostKeyError(Curve nistp384 does not match key type ecdsa-sha2-nistp256)"},
        {"ECDSA signature of another curve", "ecdsa-sha2-nistp256", p256.blob,
         p384.sign(kH, "ecdsa-sha2-nistp384"),
         "HostKeyError(Invalid signature type: ecdsa-sha2-nistp384)"},
        {"ECDSA point off the curve", "ecdsa-sha2-nistp256",
         p256Blob("ecdsa-sha2-nistp256", "nistp256", offCurve), p256Sig,
         "HostKeyError(Signature verification failed)"},
        {"ECDSA point compressed", "ecdsa-sha2-nistp256",
         p256Blob("ecdsa-sha2-nistp256", "nistp256", compressed), p256Sig,
         "HostKeyError(ECDSA public key is not an uncompressed point of nistp256)"},
        {"negotiated name not a host-key algorithm", "ssh-dss", K.ed.blob, edSig,
         "HostKeyError(Unsupported host key algorithm: ssh-dss)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(c.alg, c.key, c.sig), c.expected) << c.what;
}

TEST(HostKey, TruncatedOrOverlongBlobsAreProtocolErrors) {
    Keys& K = keys();
    const TestKey& p521 = K.ec.at("ecdsa-sha2-nistp521");
    struct Case {
        std::string alg;
        const TestKey* key;
    };
    const Case cases[] = {
        {"ssh-ed25519", &K.ed}, {"rsa-sha2-512", &K.rsa}, {"ecdsa-sha2-nistp521", &p521}};
    for (const Case& c : cases) {
        const Bytes sig = c.key->sign(kH, c.alg);
        // The untouched pair must verify first; otherwise the failures below could have another
        // cause than the single byte removed or added.
        ASSERT_EQ(outcome(c.alg, c.key->blob, sig), "ok") << c.alg;
        // Dropping the last byte leaves the final string's length promising one byte more than is
        // there.
        Bytes shortKey(c.key->blob.begin(), c.key->blob.end() - 1);
        Bytes longKey = c.key->blob;
        // The extra byte follows the last field, so a parser that stops after reading what it
        // needs would miss it.
        longKey.push_back(0);
        Bytes shortSig(sig.begin(), sig.end() - 1);
        Bytes longSig = sig;
        longSig.push_back(0);
        for (auto [key, s] : {std::pair{shortKey, sig}, std::pair{longKey, sig},
                              std::pair{c.key->blob, shortSig}, std::pair{c.key->blob, longSig}})
            EXPECT_TRUE(outcome(c.alg, key, s).starts_with("ProtocolError(")) << c.alg;
    }
    // Bytes left over inside the ECDSA (r, s) string.
    const Bytes p521Sig = p521.sign(kH, "ecdsa-sha2-nistp521");
    Reader r2(p521Sig);
    r2.text();
    const ByteView innerView = r2.string();
    // Copied into an owned buffer, since a view cannot grow.
    Bytes rs(innerView.begin(), innerView.end());
    rs.push_back(7);
    // The outer length is written afresh and covers the added byte, so the outer blob is correct
    // and only the parser of r and s can notice the leftover.
    const Bytes padded = Writer().string("ecdsa-sha2-nistp521").string(rs).take();
    EXPECT_TRUE(outcome("ecdsa-sha2-nistp521", p521.blob, padded).starts_with("ProtocolError("));

    EXPECT_THROW(hostKeyType(Bytes{}), ProtocolError);
    // The length announces 9 bytes but one follows, so the type name cannot be read; the empty
    // blob above lacks even the length.
    EXPECT_THROW(hostKeyType(Bytes{0, 0, 0, 9, 's'}), ProtocolError);
}
