/*
 * Implements random bytes, hashing, HMAC, AES, key agreement and signature checks on OpenSSL
 * contexts and keys held in owning pointers. A failed library call normally goes through check or
 * checkPtr to fail and becomes a CryptoError, while an unusable peer value becomes a
 * KeyExchangeError in the key-agreement classes or false in the signature checks. A key pair is
 * created in its constructor, hands out its public half, then combines its private half with the
 * peer's value in sharedSecret. Hasher, Hmac and AesCipher keep a context between calls. OpenSSL's
 * error queue is shared by all of this, so paths that turn a library failure into a result clear
 * it.
 */
#include "crypto.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "ossl_handles.h"
#include "ssh_errors.h"

namespace sshclock::ssh::crypto {

namespace {

// One owner per OpenSSL handle type (ossl_handles.h).
using namespace ossl;

// Throws CryptoError naming the call and OpenSSL's first queued reason.
[[noreturn]] void fail(const char* call) {
    std::string msg = std::string(call) + " failed";
    // ERR_get_error removes and returns the oldest queued entry, or 0 when nothing is queued; the
    // message then ends after "failed".
    if (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        msg += ": ";
        msg += buf;
    }
    // Drops the remaining entries, so that a later failure does not report a reason left over from
    // this one.
    ERR_clear_error();
    throw CryptoError(msg);
}

// OpenSSL reports failure as 0 or as a negative value depending on the call, so anything but 1
// counts as failed.
void check(int rc, const char* call) {
    if (rc != 1)
        fail(call);
}

// Passes the pointer through, so an allocation can be checked and handed to its owner in one
// expression. Ownership does not change here.
template <class T> T* checkPtr(T* p, const char* call) {
    if (!p)
        fail(call);
    return p;
}

// The returned objects are OpenSSL's built-in static tables, so callers keep the bare pointer and
// must not free it.
const EVP_MD* mdFor(HashAlg alg) {
    switch (alg) {
    case HashAlg::Md5:
        return EVP_md5();
    case HashAlg::Sha1:
        return EVP_sha1();
    case HashAlg::Sha256:
        return EVP_sha256();
    case HashAlg::Sha384:
        return EVP_sha384();
    case HashAlg::Sha512:
        return EVP_sha512();
    }
    // Reached only when the value is none of the enumerators, for instance after a cast from an
    // integer.
    throw CryptoError("unknown hash algorithm");
}

// EVP_MAC takes its digest by name rather than as an EVP_MD, so Hmac needs this second mapping. It
// must list the same algorithms as mdFor and hashSize.
const char* mdName(HashAlg alg) {
    switch (alg) {
    case HashAlg::Md5:
        return "MD5";
    case HashAlg::Sha1:
        return "SHA1";
    case HashAlg::Sha256:
        return "SHA256";
    case HashAlg::Sha384:
        return "SHA384";
    case HashAlg::Sha512:
        return "SHA512";
    }
    throw CryptoError("unknown hash algorithm");
}

const char* groupName(Curve c) {
    switch (c) {
    case Curve::P256:
        return "P-256";
    case Curve::P384:
        return "P-384";
    case Curve::P521:
        return "P-521";
    }
    throw CryptoError("unknown curve");
}

// Reads big-endian bytes. Leading zeros do not change the value and an empty view gives 0: the
// bytes 01 00 become 256, and so do 00 01 00.
BnPtr bnFrom(ByteView magnitude) {
    BnPtr bn(checkPtr(BN_bin2bn(magnitude.data(), int(magnitude.size()), nullptr), "BN_bin2bn"));
    return bn;
}

BnPtr bnNew() {
    return BnPtr(checkPtr(BN_new(), "BN_new"));
}

// Writes the shortest big-endian form, so 256 gives 01 00 and 0 gives an empty result with no
// write at all. Out selects the container: SecretBytes for values that must be wiped on release,
// Bytes for public ones.
template <class Out> Out bnBytes(const BIGNUM* bn) {
    Out out(std::size_t(BN_num_bytes(bn)));
    if (!out.empty() && BN_bn2bin(bn, out.data()) != int(out.size()))
        fail("BN_bn2bin");
    return out;
}

// The peer's public key of a NIST curve from its uncompressed encoding. Returns null when the
// encoding is not a point on the curve (bad input from the peer, not a local failure).
PkeyPtr ecPublicKey(Curve curve, ByteView point) {
    const std::size_t field = curveFieldBytes(curve);
    // An uncompressed point is the byte 04 followed by X and Y at full field width: 1 + 2 * 32 =
    // 65 bytes for P-256 and 133 for P-521. The size is tested first, so point[0] is not read from
    // an empty view.
    if (point.size() != 1 + 2 * field || point[0] != 0x04)
        return nullptr;
    ParamBldPtr bld(checkPtr(OSSL_PARAM_BLD_new(), "OSSL_PARAM_BLD_new"));
    check(
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName(curve), 0),
        "OSSL_PARAM_BLD_push_utf8_string");
    // The builder only refers to the point's bytes until OSSL_PARAM_BLD_to_param copies them, so
    // the view has to stay valid up to that call.
    check(OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                           point.size()),
          "OSSL_PARAM_BLD_push_octet_string");
    ParamPtr params(checkPtr(OSSL_PARAM_BLD_to_param(bld.get()), "OSSL_PARAM_BLD_to_param"));
    PkeyCtxPtr ctx(
        checkPtr(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), "EVP_PKEY_CTX_new_from_name"));
    check(EVP_PKEY_fromdata_init(ctx.get()), "EVP_PKEY_fromdata_init");
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        // The caller gets null instead of an exception, so the queued reason is removed here;
        // otherwise the next fail() would report it as its own.
        ERR_clear_error();
        return nullptr;
    }
    PkeyPtr key(raw);
    // fromdata decodes the point; the explicit check makes "on the curve" not depend on it.
    PkeyCtxPtr checkCtx(checkPtr(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr),
                                 "EVP_PKEY_CTX_new_from_pkey"));
    if (EVP_PKEY_public_check(checkCtx.get()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return key;
}

// One-shot signature check with a digest; false for any failure.
bool digestVerify(EVP_PKEY* key, const EVP_MD* md, ByteView message, ByteView signature) {
    // Failing to get a context says nothing about the signature, so it throws instead of returning
    // false.
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx)
        fail("EVP_MD_CTX_new");
    // A null md is passed for Ed25519, which does its own hashing; RSA and ECDSA pass the digest
    // named by the caller.
    const bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                     message.size()) == 1;
    // Runs for both outcomes, since a rejected signature may leave entries in the queue.
    ERR_clear_error();
    return ok;
}

} // namespace

// ---- random ----------------------------------------------------------------------------

void randomBytes(std::uint8_t* out, std::size_t n) {
    // RAND_bytes takes an int length, so the request is cut into pieces of at most 1 MiB. 2.5 MiB
    // takes three calls, of 1048576, 1048576 and 524288 bytes; n == 0 makes none.
    while (n > 0) {
        const int chunk = int(std::min<std::size_t>(n, 1 << 20));
        check(RAND_bytes(out, chunk), "RAND_bytes");
        out += chunk;
        n -= std::size_t(chunk);
    }
}

// With n == 0 the vector's data() may be null, which is harmless because the loop in the other
// overload does not run.
Bytes randomBytes(std::size_t n) {
    Bytes out(n);
    randomBytes(out.data(), n);
    return out;
}

// ---- hashes ------------------------------------------------------------------------------

std::size_t hashSize(HashAlg alg) {
    // Digest lengths in bytes. Hmac uses them as the upper limit for the output it can be asked
    // for.
    switch (alg) {
    case HashAlg::Md5:
        return 16;
    case HashAlg::Sha1:
        return 20;
    case HashAlg::Sha256:
        return 32;
    case HashAlg::Sha384:
        return 48;
    case HashAlg::Sha512:
        return 64;
    }
    throw CryptoError("unknown hash algorithm");
}

// md is kept beside the context because finish() needs it twice: to size the output and to start
// the next hash.
struct Hasher::Impl {
    const EVP_MD* md;
    MdCtxPtr ctx;
};

Hasher::Hasher(HashAlg alg) : _impl(std::make_unique<Impl>()) {
    _impl->md = mdFor(alg);
    _impl->ctx.reset(checkPtr(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
    check(EVP_DigestInit_ex(_impl->ctx.get(), _impl->md, nullptr), "EVP_DigestInit_ex");
}
// Defaulted here and not in the header because destroying or moving the unique_ptr needs the
// complete Impl. A moved-from object holds a null _impl and may only be destroyed or assigned to;
// the same goes for the other classes below.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

// Successive calls hash the same as one call over the joined data. Returning the object allows
// chains such as the one in hash().
Hasher& Hasher::update(ByteView data) {
    check(EVP_DigestUpdate(_impl->ctx.get(), data.data(), data.size()), "EVP_DigestUpdate");
    return *this;
}

SecretBytes Hasher::finish() {
    SecretBytes out(std::size_t(EVP_MD_get_size(_impl->md)));
    unsigned int len = 0;
    check(EVP_DigestFinal_ex(_impl->ctx.get(), out.data(), &len), "EVP_DigestFinal_ex");
    // EVP_DigestFinal_ex reports how much it wrote, and the result is cut to that length.
    out.resize(len);
    // A finalized context accepts no more data, so it is started again with the same digest. This
    // is what makes the object reusable.
    check(EVP_DigestInit_ex(_impl->ctx.get(), _impl->md, nullptr), "EVP_DigestInit_ex");
    return out;
}

SecretBytes hash(HashAlg alg, ByteView data) {
    return Hasher(alg).update(data).finish();
}

// ---- HMAC --------------------------------------------------------------------------------

struct Hmac::Impl {
    MacCtxPtr ctx;
    std::size_t size;
};

Hmac::Hmac(HashAlg alg, ByteView key) : _impl(std::make_unique<Impl>()) {
    // The MAC context holds its own reference to the algorithm, so this handle may be released
    // when the constructor ends.
    MacPtr mac(checkPtr(EVP_MAC_fetch(nullptr, "HMAC", nullptr), "EVP_MAC_fetch"));
    _impl->ctx.reset(checkPtr(EVP_MAC_CTX_new(mac.get()), "EVP_MAC_CTX_new"));
    // The length 0 tells OpenSSL to measure the string itself. The const_cast is there only
    // because the parameter type takes a non-const pointer.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(mdName(alg)), 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key is legal for HMAC; hand OpenSSL a non-null pointer for it.
    static const std::uint8_t kEmpty = 0;
    check(EVP_MAC_init(_impl->ctx.get(), key.empty() ? &kEmpty : key.data(), key.size(), params),
          "EVP_MAC_init");
    _impl->size = hashSize(alg);
}
Hmac::~Hmac() = default;
Hmac::Hmac(Hmac&&) noexcept = default;
Hmac& Hmac::operator=(Hmac&&) noexcept = default;

std::size_t Hmac::size() const {
    return _impl->size;
}

void Hmac::compute(std::initializer_list<ByteView> parts, std::uint8_t* out, std::size_t outLen) {
    // A shorter request is a truncated MAC: the hmac-sha2-256-96 row has macBytes 12, so the first
    // 12 of 32 bytes are used. A longer one would copy bytes that the hash did not produce.
    if (outLen > _impl->size)
        throw CryptoError("HMAC output of " + std::to_string(outLen) + " bytes asked from a " +
                          std::to_string(_impl->size) + "-byte hash");
    EVP_MAC_CTX* ctx = _impl->ctx.get();
    // A null key restarts the HMAC with the key given at construction.
    check(EVP_MAC_init(ctx, nullptr, 0, nullptr), "EVP_MAC_init");
    // Only the concatenation counts, so the caller may split the message wherever its buffers
    // happen to divide.
    for (ByteView p : parts)
        check(EVP_MAC_update(ctx, p.data(), p.size()), "EVP_MAC_update");
    // The full MAC goes into a local buffer first, since out may have room for only outLen bytes.
    std::uint8_t full[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    check(EVP_MAC_final(ctx, full, &len, sizeof full), "EVP_MAC_final");
    std::memcpy(out, full, outLen);
    // The bytes beyond outLen are not part of the result and would otherwise stay on the stack.
    OPENSSL_cleanse(full, sizeof full);
}

bool constantTimeEqual(ByteView a, ByteView b) {
    if (a.size() != b.size())
        return false;
    // Two empty views are equal; returning here avoids passing null pointers to the comparison.
    if (a.empty())
        return true;
    // CRYPTO_memcmp goes through every byte without stopping at the first difference, and returns
    // 0 on equality.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- AES ---------------------------------------------------------------------------------

struct AesCipher::Impl {
    CipherCtxPtr ctx;
    CipherMode mode;
};

AesCipher::AesCipher(CipherMode mode, ByteView key, ByteView iv, bool encrypt)
    : _impl(std::make_unique<Impl>()) {
    const EVP_CIPHER* cipher = nullptr;
    // Only 16- and 32-byte keys are accepted, matching the keyBytes values in the cipher table.
    // AES-192 is refused like any other length.
    if (key.size() == 16)
        cipher = mode == CipherMode::Ctr ? EVP_aes_128_ctr() : EVP_aes_128_cbc();
    else if (key.size() == 32)
        cipher = mode == CipherMode::Ctr ? EVP_aes_256_ctr() : EVP_aes_256_cbc();
    else
        throw CryptoError("AES key of " + std::to_string(key.size()) + " bytes");
    // Both modes use one 16-byte AES block here: as the first chaining block in CBC and as the
    // starting counter in CTR.
    if (iv.size() != 16)
        throw CryptoError("AES IV of " + std::to_string(iv.size()) + " bytes");
    _impl->mode = mode;
    _impl->ctx.reset(checkPtr(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new"));
    check(EVP_CipherInit_ex(_impl->ctx.get(), cipher, nullptr, key.data(), iv.data(),
                            encrypt ? 1 : 0),
          "EVP_CipherInit_ex");
    // With padding on, CBC decryption would hold back its last block in case it was padding.
    // Turning it off lets update() return as many bytes as it was given.
    check(EVP_CIPHER_CTX_set_padding(_impl->ctx.get(), 0), "EVP_CIPHER_CTX_set_padding");
}
AesCipher::~AesCipher() = default;
AesCipher::AesCipher(AesCipher&&) noexcept = default;
AesCipher& AesCipher::operator=(AesCipher&&) noexcept = default;

void AesCipher::update(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    // Checked before anything is processed, so a refused call leaves the chaining state untouched.
    // CTR takes any length and continues within the keystream block on the next call.
    if (_impl->mode == CipherMode::Cbc && n % 16 != 0)
        throw CryptoError("AES-CBC input of " + std::to_string(n) + " bytes");
    while (n > 0) {
        // The limit keeps the length within int. 1 << 30 is a multiple of 16, so a large CBC input
        // is still split on block boundaries.
        const int chunk = int(std::min<std::size_t>(n, 1 << 30));
        int outLen = 0;
        check(EVP_CipherUpdate(_impl->ctx.get(), out, &outLen, in, chunk), "EVP_CipherUpdate");
        // Fewer bytes out than in would mean the context is buffering, which would shift
        // everything written after this point.
        if (outLen != chunk)
            throw CryptoError("EVP_CipherUpdate returned " + std::to_string(outLen) + " of " +
                              std::to_string(chunk) + " bytes");
        in += chunk;
        out += chunk;
        n -= std::size_t(chunk);
    }
}

// ---- finite-field Diffie-Hellman -----------------------------------------------------------

struct DhKeyPair::Impl {
    // x is the secret exponent and e the public value derived from it. pMinus1 is stored because
    // sharedSecret compares against it twice. bnCtx is scratch space that even the const
    // sharedSecret writes to, so one object must not be used from two threads at once.
    BnPtr p, g, x, e;
    BnPtr pMinus1;
    BnCtxPtr bnCtx;
};

DhKeyPair::DhKeyPair(ByteView p, ByteView g, int secretBits) : _impl(std::make_unique<Impl>()) {
    Impl& d = *_impl;
    d.p = bnFrom(p);
    d.g = bnFrom(g);
    d.bnCtx.reset(checkPtr(BN_CTX_secure_new(), "BN_CTX_secure_new"));
    const int pBits = BN_num_bits(d.p.get());
    // The group comes from the server as it is (group exchange) and is not judged here; it
    // only has to be odd and have at least 3 bits so that an exponent 1 < x < p - 1 exists.
    // A degenerate generator shows up as a shared secret of 0, 1 or p - 1 and is refused there.
    if (pBits < 3 || !BN_is_odd(d.p.get()))
        throw KeyExchangeError("DH prime is not usable (" + std::to_string(pBits) + " bits" +
                               (BN_is_odd(d.p.get()) ? ")" : ", even)"));
    d.pMinus1 = bnNew();
    check(BN_sub(d.pMinus1.get(), d.p.get(), BN_value_one()), "BN_sub");

    // The exponent has max(secretBits, 256) random bits, which is at least twice the security
    // level of every group offered (group 1: 80, group 14: 112, group exchange up to 8192
    // bits: ~200). It is kept below p - 1 by taking at most one bit fewer than p (p is odd, so
    // every number of that many bits is below p - 1); the top bit is set, so x > 1.
    int bits = std::max(secretBits, 256);
    // For a 2048-bit p and secretBits 512 this leaves 512. For p = 7 it gives min(256, 2) = 2
    // bits, and with the top bit set x is 2 or 3, below p - 1 = 6.
    bits = std::min(bits, pBits - 1);
    d.x = bnNew();
    // Selects the constant-time exponentiation for this exponent; it has to be set before x is
    // used in BN_mod_exp.
    BN_set_flags(d.x.get(), BN_FLG_CONSTTIME);
    check(BN_priv_rand_ex(d.x.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY, 0, d.bnCtx.get()),
          "BN_priv_rand_ex");

    d.e = bnNew();
    // Computed once, so each call of publicValue() returns the same e, the one that belongs to x.
    check(BN_mod_exp(d.e.get(), d.g.get(), d.x.get(), d.p.get(), d.bnCtx.get()), "BN_mod_exp");
}
DhKeyPair::~DhKeyPair() = default;
DhKeyPair::DhKeyPair(DhKeyPair&&) noexcept = default;
DhKeyPair& DhKeyPair::operator=(DhKeyPair&&) noexcept = default;

// The result has no leading zero bytes and can therefore be shorter than p.
Bytes DhKeyPair::publicValue() const {
    return bnBytes<Bytes>(_impl->e.get());
}

int DhKeyPair::primeBits() const {
    return BN_num_bits(_impl->p.get());
}

SecretBytes DhKeyPair::sharedSecret(ByteView f) const {
    const Impl& d = *_impl;
    BnPtr peer = bnFrom(f);
    // 1 < f < p - 1: rejects 0, 1 and p - 1 (which force K into {0, 1, p - 1}) and anything
    // not reduced mod p.
    if (BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), d.pMinus1.get()) >= 0)
        throw KeyExchangeError("DH public value out of range");
    // The range test on f must come first. For p = 23 it lets through 2 to 21; the test after the
    // exponentiation applies the same bounds to K.
    BnPtr k = bnNew();
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);
    check(BN_mod_exp(k.get(), peer.get(), d.x.get(), d.p.get(), d.bnCtx.get()), "BN_mod_exp");
    if (BN_cmp(k.get(), BN_value_one()) <= 0 || BN_cmp(k.get(), d.pMinus1.get()) >= 0)
        throw KeyExchangeError("DH shared secret is degenerate");
    // Leading zero bytes are dropped, so the length varies with the value, unlike the fixed-length
    // X25519 and ECDH results.
    return bnBytes<SecretBytes>(k.get());
}

namespace {
// Given null, the OpenSSL getter allocates a new number, which the owner here must free. The call
// argument only names the getter in an error message.
Bytes primeBytes(BIGNUM* (*get)(BIGNUM*), const char* call) {
    BnPtr p(checkPtr(get(nullptr), call));
    return bnBytes<Bytes>(p.get());
}
} // namespace

ByteView modpGroup14Prime() {
    // Built on the first call and kept until the program ends, so the returned view stays valid.
    // C++ makes this initialization happen once even with concurrent callers.
    static const Bytes p = primeBytes(BN_get_rfc3526_prime_2048, "BN_get_rfc3526_prime_2048");
    return p;
}

ByteView modpGroup1Prime() {
    static const Bytes p = primeBytes(BN_get_rfc2409_prime_1024, "BN_get_rfc2409_prime_1024");
    return p;
}

// ---- X25519 ------------------------------------------------------------------------------

struct X25519KeyPair::Impl {
    PkeyPtr key;
};

X25519KeyPair::X25519KeyPair() : _impl(std::make_unique<Impl>()) {
    _impl->key.reset(checkPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), "EVP_PKEY_Q_keygen"));
}

// Takes over a prepared Impl, which lets fromPrivateKey avoid generating a random key first.
X25519KeyPair::X25519KeyPair(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}

X25519KeyPair X25519KeyPair::fromPrivateKey(ByteView privateKey32) {
    // The length must be tested here because the call below is told to read 32 bytes whatever the
    // view's size is.
    if (privateKey32.size() != 32)
        throw CryptoError("X25519 private key of " + std::to_string(privateKey32.size()) +
                          " bytes");
    auto impl = std::make_unique<Impl>();
    impl->key.reset(
        checkPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey32.data(), 32),
                 "EVP_PKEY_new_raw_private_key"));
    return X25519KeyPair(std::move(impl));
}

X25519KeyPair::~X25519KeyPair() = default;
X25519KeyPair::X25519KeyPair(X25519KeyPair&&) noexcept = default;
X25519KeyPair& X25519KeyPair::operator=(X25519KeyPair&&) noexcept = default;

Bytes X25519KeyPair::publicKey() const {
    Bytes out(32);
    std::size_t len = out.size();
    check(EVP_PKEY_get_raw_public_key(_impl->key.get(), out.data(), &len),
          "EVP_PKEY_get_raw_public_key");
    out.resize(len);
    return out;
}

SecretBytes X25519KeyPair::sharedSecret(ByteView peer) const {
    if (peer.size() != 32)
        throw KeyExchangeError("X25519 public key must be 32 bytes, got " +
                               std::to_string(peer.size()));
    PkeyPtr peerKey(checkPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32),
                             "EVP_PKEY_new_raw_public_key"));
    PkeyCtxPtr ctx(checkPtr(EVP_PKEY_CTX_new_from_pkey(nullptr, _impl->key.get(), nullptr),
                            "EVP_PKEY_CTX_new_from_pkey"));
    check(EVP_PKEY_derive_init(ctx.get()), "EVP_PKEY_derive_init");
    check(EVP_PKEY_derive_set_peer(ctx.get(), peerKey.get()), "EVP_PKEY_derive_set_peer");
    SecretBytes out(32);
    std::size_t len = out.size();
    // OpenSSL itself refuses an all-zero result (a small-order peer point); that is the
    // peer's fault, so it is a key-exchange failure rather than a local crypto error.
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) {
        // The exception carries its own text, so the queued OpenSSL reason is removed rather than
        // left for a later fail().
        ERR_clear_error();
        throw KeyExchangeError("X25519 shared secret is all zero");
    }
    if (len != 32)
        throw CryptoError("EVP_PKEY_derive returned " + std::to_string(len) + " bytes");
    // ORs all bytes together without an early exit; acc stays 0 only if every byte is 0.
    std::uint8_t acc = 0;
    for (std::uint8_t b : out)
        acc |= b;
    if (acc == 0)
        throw KeyExchangeError("X25519 shared secret is all zero");
    return out;
}

// ---- ECDH on the NIST curves ----------------------------------------------------------------

std::size_t curveFieldBytes(Curve c) {
    switch (c) {
    case Curve::P256:
        return 32;
    case Curve::P384:
        return 48;
    case Curve::P521:
        // 521 bits do not fill whole bytes: 521 / 8 = 65.125, rounded up to 66.
        return 66;
    }
    throw CryptoError("unknown curve");
}

// The curve is stored because it fixes the length of both points and of the shared secret.
struct EcdhKeyPair::Impl {
    Curve curve;
    PkeyPtr key;
};

EcdhKeyPair::EcdhKeyPair(Curve curve) : _impl(std::make_unique<Impl>()) {
    _impl->curve = curve;
    _impl->key.reset(
        checkPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", groupName(curve)), "EVP_PKEY_Q_keygen"));
}
EcdhKeyPair::~EcdhKeyPair() = default;
EcdhKeyPair::EcdhKeyPair(EcdhKeyPair&&) noexcept = default;
EcdhKeyPair& EcdhKeyPair::operator=(EcdhKeyPair&&) noexcept = default;

Bytes EcdhKeyPair::publicPoint() const {
    const std::size_t want = 1 + 2 * curveFieldBytes(_impl->curve);
    Bytes out(want);
    std::size_t len = 0;
    check(EVP_PKEY_get_octet_string_param(_impl->key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                          out.data(), out.size(), &len),
          "EVP_PKEY_get_octet_string_param");
    // The wire form must be the byte 04 and two full-width coordinates, for example 1 + 2 * 48 =
    // 97 bytes for P-384; anything else is refused instead of being sent.
    if (len != want || out[0] != 0x04)
        throw CryptoError("EC public key is not in uncompressed form");
    return out;
}

SecretBytes EcdhKeyPair::sharedSecret(ByteView peerPoint) const {
    const std::size_t field = curveFieldBytes(_impl->curve);
    // ecPublicKey makes the same test, but its null would not tell a wrong encoding from a point
    // off the curve; testing here gives each its own message.
    if (peerPoint.size() != 1 + 2 * field || peerPoint[0] != 0x04)
        throw KeyExchangeError("EC point is not an uncompressed point of " +
                               std::string(groupName(_impl->curve)));
    PkeyPtr peer = ecPublicKey(_impl->curve, peerPoint);
    if (!peer)
        throw KeyExchangeError("EC point is not on the curve");
    PkeyCtxPtr ctx(checkPtr(EVP_PKEY_CTX_new_from_pkey(nullptr, _impl->key.get(), nullptr),
                            "EVP_PKEY_CTX_new_from_pkey"));
    check(EVP_PKEY_derive_init(ctx.get()), "EVP_PKEY_derive_init");
    // The last argument asks OpenSSL to validate the peer key once more before accepting it.
    if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1) {
        ERR_clear_error();
        throw KeyExchangeError("EC point is not on the curve");
    }
    // The x-coordinate is kept at full field width, leading zeros included, so the length check
    // below can demand exactly field bytes.
    SecretBytes out(field);
    std::size_t len = out.size();
    check(EVP_PKEY_derive(ctx.get(), out.data(), &len), "EVP_PKEY_derive");
    if (len != field)
        throw CryptoError("EVP_PKEY_derive returned " + std::to_string(len) + " bytes");
    return out;
}

// ---- signature checks --------------------------------------------------------------------

bool verifyEd25519(ByteView publicKey32, ByteView message, ByteView signature64) {
    if (publicKey32.size() != 32 || signature64.size() != 64)
        return false;
    // Not wrapped in checkPtr, because a key that OpenSSL refuses is bad peer input and has to
    // give false, not an exception.
    PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey32.data(), 32));
    if (!key) {
        ERR_clear_error();
        return false;
    }
    return digestVerify(key.get(), nullptr, message, signature64);
}

bool verifyRsaPkcs1(ByteView e, ByteView n, HashAlg alg, ByteView message, ByteView signature) {
    BnPtr bnE = bnFrom(e);
    BnPtr bnN = bnFrom(n);
    // Empty or all-zero input reads as 0, which cannot be an RSA modulus or exponent.
    if (BN_is_zero(bnN.get()) || BN_is_zero(bnE.get()))
        return false;
    ParamBldPtr bld(checkPtr(OSSL_PARAM_BLD_new(), "OSSL_PARAM_BLD_new"));
    check(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bnN.get()),
          "OSSL_PARAM_BLD_push_BN");
    check(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bnE.get()),
          "OSSL_PARAM_BLD_push_BN");
    ParamPtr params(checkPtr(OSSL_PARAM_BLD_to_param(bld.get()), "OSSL_PARAM_BLD_to_param"));
    PkeyCtxPtr ctx(checkPtr(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                            "EVP_PKEY_CTX_new_from_name"));
    check(EVP_PKEY_fromdata_init(ctx.get()), "EVP_PKEY_fromdata_init");
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        ERR_clear_error();
        return false;
    }
    PkeyPtr key(raw);
    // Some servers drop leading zero bytes of the signature; PKCS#1 wants it modulus-sized.
    const std::size_t modBytes = std::size_t(BN_num_bytes(bnN.get()));
    // This also keeps the subtraction below from wrapping around.
    if (signature.size() > modBytes)
        return false;
    // Declared outside the if because signature is re-pointed at it and is still read in
    // digestVerify. With a 256-byte modulus and a 255-byte signature, one zero byte goes in front.
    Bytes padded;
    if (signature.size() < modBytes) {
        padded.assign(modBytes - signature.size(), 0);
        padded.insert(padded.end(), signature.begin(), signature.end());
        signature = padded;
    }
    return digestVerify(key.get(), mdFor(alg), message, signature);
}

bool verifyEcdsa(Curve curve, ByteView point, HashAlg alg, ByteView message, ByteView r,
                 ByteView s) {
    PkeyPtr key = ecPublicKey(curve, point);
    if (!key)
        return false;
    EcdsaSigPtr sig(checkPtr(ECDSA_SIG_new(), "ECDSA_SIG_new"));
    // r and s stay raw pointers because ECDSA_SIG_set0 takes them over on success. Until then they
    // belong to this function, so each failure branch frees them by hand.
    BIGNUM* bnR = checkPtr(BN_bin2bn(r.data(), int(r.size()), nullptr), "BN_bin2bn");
    BIGNUM* bnS = BN_bin2bn(s.data(), int(s.size()), nullptr);
    if (!bnS) {
        BN_free(bnR);
        fail("BN_bin2bn");
    }
    if (ECDSA_SIG_set0(sig.get(), bnR, bnS) != 1) {
        BN_free(bnR);
        BN_free(bnS);
        fail("ECDSA_SIG_set0");
    }
    // OpenSSL verifies ECDSA signatures in DER form, so r and s are encoded as one structure. The
    // first call, with a null output, only returns the length needed.
    const int derLen = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (derLen <= 0)
        fail("i2d_ECDSA_SIG");
    Bytes der(static_cast<std::size_t>(derLen));
    // i2d_ECDSA_SIG moves the pointer it is given past the written bytes, so it gets a copy and
    // der keeps its start.
    std::uint8_t* p = der.data();
    if (i2d_ECDSA_SIG(sig.get(), &p) != derLen)
        fail("i2d_ECDSA_SIG");
    return digestVerify(key.get(), mdFor(alg), message, der);
}

} // namespace sshclock::ssh::crypto
