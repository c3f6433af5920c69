#pragma once

// Thin RAII wrappers over OpenSSL 3 libcrypto. Every return code is checked (a failure throws
// CryptoError naming the call); every secret is wiped with OPENSSL_cleanse when released.
// Nothing here knows about SSH framing: callers pass and receive raw byte strings.
//
// Big numbers cross this interface as unsigned big-endian magnitudes without leading zeros
// (so 0 is the empty string); Writer::mpintUnsigned turns one into an mpint.

#include <memory>
#include <string_view>

#include "bytes.h"

namespace sshclock::ssh::crypto {

// ---- random ----------------------------------------------------------------------------
// The operating system's CSPRNG through RAND_bytes.
void randomBytes(std::uint8_t* out, std::size_t n);
Bytes randomBytes(std::size_t n);

// ---- hashes and HMAC ---------------------------------------------------------------------
enum class HashAlg { Md5, Sha1, Sha256, Sha384, Sha512 };
std::size_t hashSize(HashAlg alg);

// Incremental hash over an EVP_MD_CTX.
class Hasher {
public:
    explicit Hasher(HashAlg alg);
    ~Hasher();
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    Hasher& update(ByteView data);
    Hasher& update(std::string_view s) { return update(view(s)); }
    SecretBytes finish(); // the hasher is reset afterwards and may be used again

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

SecretBytes hash(HashAlg alg, ByteView data);

// HMAC with a fixed key, reusable for many messages (one key per direction and key set).
class Hmac {
public:
    Hmac(HashAlg alg, ByteView key);
    ~Hmac();
    Hmac(Hmac&&) noexcept;
    Hmac& operator=(Hmac&&) noexcept;
    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;

    std::size_t size() const; // full output size of the hash
    // Computes HMAC over the concatenation of the parts and writes the first outLen bytes.
    void compute(std::initializer_list<ByteView> parts, std::uint8_t* out, std::size_t outLen);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// Compares in time that depends only on the length.
bool constantTimeEqual(ByteView a, ByteView b);

// ---- AES ---------------------------------------------------------------------------------
enum class CipherMode { Ctr, Cbc };

// AES-128/256 in CTR or CBC mode without padding, state kept across calls (the SSH stream
// continues from packet to packet). Key length picks AES-128 or AES-256.
class AesCipher {
public:
    AesCipher(CipherMode mode, ByteView key, ByteView iv, bool encrypt);
    ~AesCipher();
    AesCipher(AesCipher&&) noexcept;
    AesCipher& operator=(AesCipher&&) noexcept;
    AesCipher(const AesCipher&) = delete;
    AesCipher& operator=(const AesCipher&) = delete;

    // In-place allowed (in == out). For CBC, n must be a multiple of 16.
    void update(const std::uint8_t* in, std::uint8_t* out, std::size_t n);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// ---- key agreement -----------------------------------------------------------------------
// Finite-field Diffie-Hellman over a prime p with generator g (both unsigned magnitudes).
class DhKeyPair {
public:
    // The secret exponent x has max(secretBits, 256) random bits with the top one set, capped
    // at one bit fewer than p, so 1 < x < p - 1. Pass at least twice the security level of
    // the group (e.g. 2 * the exchange hash's bits). p must be odd and have 3 bits or more
    // (else KeyExchangeError); p and g are otherwise taken as given.
    DhKeyPair(ByteView p, ByteView g, int secretBits);
    ~DhKeyPair();
    DhKeyPair(DhKeyPair&&) noexcept;
    DhKeyPair& operator=(DhKeyPair&&) noexcept;

    Bytes publicValue() const; // e = g^x mod p
    // K = f^x mod p. Throws KeyExchangeError unless 1 < f < p - 1, and when K is 1 or p - 1.
    SecretBytes sharedSecret(ByteView f) const;
    int primeBits() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// The 2048-bit MODP group 14 (RFC 3526) and the 1024-bit Oakley group 2 (RFC 2409).
ByteView modpGroup14Prime();
ByteView modpGroup1Prime();

class X25519KeyPair {
public:
    X25519KeyPair();
    // A key pair from a known 32-byte private scalar, for known-answer tests.
    static X25519KeyPair fromPrivateKey(ByteView privateKey32);
    ~X25519KeyPair();
    X25519KeyPair(X25519KeyPair&&) noexcept;
    X25519KeyPair& operator=(X25519KeyPair&&) noexcept;

    Bytes publicKey() const; // 32 bytes
    // The 32-byte X25519 result. Throws KeyExchangeError for a peer key that is not 32 bytes
    // or a result that is all zero.
    SecretBytes sharedSecret(ByteView peer) const;

private:
    struct Impl;
    explicit X25519KeyPair(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> _impl;
};

enum class Curve { P256, P384, P521 };
std::size_t curveFieldBytes(Curve c); // 32, 48, 66

class EcdhKeyPair {
public:
    explicit EcdhKeyPair(Curve curve);
    ~EcdhKeyPair();
    EcdhKeyPair(EcdhKeyPair&&) noexcept;
    EcdhKeyPair& operator=(EcdhKeyPair&&) noexcept;

    Bytes publicPoint() const; // uncompressed: 0x04 || X || Y
    // The x-coordinate of the shared point, curveFieldBytes() long. Throws KeyExchangeError
    // for a point that is not an uncompressed point on the curve.
    SecretBytes sharedSecret(ByteView peerPoint) const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// ---- signature checks --------------------------------------------------------------------
// Each returns false when the signature does not verify (or the key cannot be used); they
// never throw for bad input from the peer.
bool verifyEd25519(ByteView publicKey32, ByteView message, ByteView signature64);
bool verifyRsaPkcs1(ByteView e, ByteView n, HashAlg alg, ByteView message, ByteView signature);
// r and s are unsigned magnitudes; the point is uncompressed.
bool verifyEcdsa(Curve curve, ByteView point, HashAlg alg, ByteView message, ByteView r,
                 ByteView s);

} // namespace sshclock::ssh::crypto
