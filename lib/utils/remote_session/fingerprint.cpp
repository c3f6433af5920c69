#include "fingerprint.h"

#include <openssl/evp.h>

#include "ssh_errors.h"

namespace sshclock::ssh {

std::string sha256Fingerprint(ByteView keyBlob) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    if (EVP_Digest(keyBlob.data(), keyBlob.size(), digest, &digestSize, EVP_sha256(), nullptr) != 1)
        throw CryptoError("SHA-256 of a host key failed");
    // EVP_EncodeBlock writes 4 characters per started 3 bytes and a terminating NUL.
    unsigned char encoded[(EVP_MAX_MD_SIZE + 2) / 3 * 4 + 1];
    const int length = EVP_EncodeBlock(encoded, digest, int(digestSize));
    std::string text(reinterpret_cast<const char*>(encoded), std::size_t(length));
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return "SHA256:" + text;
}

std::string keyTypeLabel(std::string_view keyType) {
    if (keyType == "ssh-ed25519")
        return "ED25519";
    if (keyType == "ssh-rsa")
        return "RSA";
    if (keyType.starts_with("ecdsa-sha2-"))
        return "ECDSA";
    std::string label(keyType);
    for (char& c : label)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return label;
}

} // namespace sshclock::ssh
