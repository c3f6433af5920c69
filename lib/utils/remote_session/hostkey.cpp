/*
 * Checks that a server's signature over the exchange hash was made with the host key it sent,
 * under the algorithm that was negotiated. verifyHostKeySignature picks one checker by the
 * negotiated name; each checker parses the key blob, then the signature blob, tests names and
 * sizes, and hands the raw parts to the crypto layer last. Success is a plain return and any
 * failure is an exception, so a caller must not treat the key as proven until the call has
 * returned. Whether the key belongs to the expected host is not decided here.
 */
#include "hostkey.h"

#include "crypto.h"
#include "ssh_errors.h"
#include "wire.h"

namespace sshclock::ssh {

namespace {

constexpr std::string_view kEcdsaPrefix = "ecdsa-sha2-";

[[noreturn]] void verificationFailed() {
    throw HostKeyError("Signature verification failed");
}

// The exchange hash goes to the verifier whole, as the signed message; no hash algorithm is chosen
// here, unlike in the RSA and ECDSA checkers.
void checkEd25519(ByteView keyBlob, ByteView sigBlob, ByteView h) {
    Reader key(keyBlob, "host key blob");
    const std::string keyType = key.text();
    if (keyType != "ssh-ed25519")
        throw HostKeyError("Invalid key type: " + escapeText(keyType));
    const ByteView publicKey = key.string();
    // Refuses bytes after the last field, so that one key has just one accepted blob.
    key.expectEnd();
    if (publicKey.size() != 32)
        throw HostKeyError("Ed25519 public key of " + std::to_string(publicKey.size()) +
                           " bytes (must be 32)");

    Reader sig(sigBlob, "signature blob");
    const std::string sigType = sig.text();
    if (sigType != "ssh-ed25519")
        throw HostKeyError("Invalid signature type: " + escapeText(sigType));
    const ByteView signature = sig.string();
    sig.expectEnd();
    if (signature.size() != 64)
        throw HostKeyError("Ed25519 signature of " + std::to_string(signature.size()) +
                           " bytes (must be 64)");
    if (!crypto::verifyEd25519(publicKey, h, signature))
        verificationFailed();
}

// The number of significant bits of an unsigned big-endian magnitude.
std::size_t bitLength(ByteView magnitude) {
    // Leading zero bytes do not count, and a magnitude of zeros only, or an empty one, has 0 bits.
    // For 00 01 ff, i stops at 1, bits starts at 16 and the loop below takes off 7 for the top
    // byte 01, which leaves 9.
    std::size_t i = 0;
    while (i < magnitude.size() && magnitude[i] == 0)
        ++i;
    if (i == magnitude.size())
        return 0;
    std::size_t bits = (magnitude.size() - i) * 8;
    // Ends because magnitude[i] is not zero here: a set bit reaches the top position after at most
    // 7 shifts.
    for (std::uint8_t top = magnitude[i]; !(top & 0x80); top = std::uint8_t(top << 1))
        --bits;
    return bits;
}

constexpr std::size_t kMinRsaBits = 1024;

// For all three RSA names the key is "ssh-rsa" e n. The name inside the signature blob must be
// the negotiated one: a server (or a relay) must not answer a negotiated rsa-sha2-512 with a
// SHA-1 "ssh-rsa" signature.
void checkRsa(std::string_view negotiated, ByteView keyBlob, ByteView sigBlob, ByteView h) {
    Reader key(keyBlob, "host key blob");
    const std::string keyType = key.text();
    if (keyType != "ssh-rsa")
        throw HostKeyError("Invalid key type: " + escapeText(keyType));
    const ByteView e = key.mpintUnsigned();
    const ByteView n = key.mpintUnsigned();
    key.expectEnd();
    // Measured in significant bits rather than blob length, so zero bytes in front cannot make a
    // short modulus pass.
    if (const std::size_t bits = bitLength(n); bits < kMinRsaBits)
        throw HostKeyError("RSA key of " + std::to_string(bits) + " bits (minimum is " +
                           std::to_string(kMinRsaBits) + ")");

    Reader sig(sigBlob, "signature blob");
    const std::string sigType = sig.text();
    if (sigType != negotiated)
        throw HostKeyError("Invalid signature type: " + escapeText(sigType) + " (negotiated " +
                           std::string(negotiated) + ")");
    // The hash follows the name in the signature blob, since the key blob says "ssh-rsa" for
    // SHA-1, SHA-256 and SHA-512 alike.
    crypto::HashAlg alg;
    if (sigType == "rsa-sha2-512")
        alg = crypto::HashAlg::Sha512;
    else if (sigType == "rsa-sha2-256")
        alg = crypto::HashAlg::Sha256;
    else if (sigType == "ssh-rsa")
        alg = crypto::HashAlg::Sha1;
    else
        throw HostKeyError("Unknown signature type: " + escapeText(sigType));
    const ByteView signature = sig.string();
    sig.expectEnd();
    if (!crypto::verifyRsaPkcs1(e, n, alg, h, signature))
        verificationFailed();
}

void checkEcdsa(std::string_view negotiated, ByteView keyBlob, ByteView sigBlob, ByteView h) {
    Reader key(keyBlob, "host key blob");
    const std::string keyType = key.text();
    // Unlike RSA, an ECDSA key names itself by the full algorithm name, so key type, signature
    // type and negotiated name must all be equal.
    if (keyType != negotiated)
        throw HostKeyError("Invalid key type: " + escapeText(keyType));
    // The blob names its curve a second time, after the type name. This copy selects the curve and
    // hash, and is compared with the type name further down.
    const std::string curveId = key.text();
    crypto::Curve curve;
    crypto::HashAlg alg;
    if (curveId == "nistp256") {
        curve = crypto::Curve::P256;
        alg = crypto::HashAlg::Sha256;
    } else if (curveId == "nistp384") {
        curve = crypto::Curve::P384;
        alg = crypto::HashAlg::Sha384;
    } else if (curveId == "nistp521") {
        curve = crypto::Curve::P521;
        alg = crypto::HashAlg::Sha512;
    } else {
        throw HostKeyError("Unsupported curve: " + escapeText(curveId));
    }
    // The key type equals the negotiated name, which the dispatcher limits to names with this
    // prefix, so substr starts within the string: "ecdsa-sha2-nistp256" leaves "nistp256".
    if (keyType.substr(kEcdsaPrefix.size()) != curveId)
        throw HostKeyError("Curve " + escapeText(curveId) + " does not match key type " + keyType);
    const ByteView point = key.string();
    key.expectEnd();
    // An uncompressed point is the byte 04 followed by X and Y at full field width: 1 + 2 * 32 =
    // 65 bytes for P-256. The size is tested first, so point[0] is not read from an empty view.
    if (point.size() != 1 + 2 * crypto::curveFieldBytes(curve) || point[0] != 0x04)
        throw HostKeyError("ECDSA public key is not an uncompressed point of " + curveId);

    Reader sig(sigBlob, "signature blob");
    const std::string sigType = sig.text();
    if (sigType != negotiated)
        throw HostKeyError("Invalid signature type: " + escapeText(sigType));
    // The signature string is itself a container of two mpints, r and s, hence a second reader
    // with its own end check.
    const ByteView inner = sig.string();
    sig.expectEnd();
    Reader rs(inner, "ECDSA signature");
    const ByteView r = rs.mpintUnsigned();
    const ByteView s = rs.mpintUnsigned();
    rs.expectEnd();
    if (!crypto::verifyEcdsa(curve, point, alg, h, r, s))
        verificationFailed();
}

} // namespace

// Reads just the leading name; the rest of the blob stays unchecked until the signature is
// verified.
std::string hostKeyType(ByteView hostKeyBlob) {
    Reader r(hostKeyBlob, "host key blob");
    return r.text();
}

// Matches whole names, so a new algorithm needs a branch here as well as support in its checker.
// The exchange hash must be the one the signature covers, taken from the same exchange as both
// blobs.
void verifyHostKeySignature(std::string_view negotiatedAlgorithm, ByteView hostKeyBlob,
                            ByteView signatureBlob, ByteView exchangeHash) {
    if (negotiatedAlgorithm == "ssh-ed25519")
        checkEd25519(hostKeyBlob, signatureBlob, exchangeHash);
    else if (negotiatedAlgorithm == "rsa-sha2-512" || negotiatedAlgorithm == "rsa-sha2-256" ||
             negotiatedAlgorithm == "ssh-rsa")
        checkRsa(negotiatedAlgorithm, hostKeyBlob, signatureBlob, exchangeHash);
    else if (negotiatedAlgorithm == "ecdsa-sha2-nistp521" ||
             negotiatedAlgorithm == "ecdsa-sha2-nistp384" ||
             negotiatedAlgorithm == "ecdsa-sha2-nistp256")
        checkEcdsa(negotiatedAlgorithm, hostKeyBlob, signatureBlob, exchangeHash);
    else
        throw HostKeyError("Unsupported host key algorithm: " + std::string(negotiatedAlgorithm));
}

} // namespace sshclock::ssh
