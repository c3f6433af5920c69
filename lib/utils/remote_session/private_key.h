#pragma once

// Private keys for publickey authentication, read from the text of a key file: OpenSSH's own
// format ("openssh-key-v1", unencrypted or encrypted with bcrypt-pbkdf and AES), and PEM /
// PKCS#8 files through OpenSSL's decoders. Ed25519, ECDSA P-256/P-384/P-521 and RSA keys.
// No I/O and no Qt: the caller reads the file (and checks its permissions).
//
// Secrets: the passphrase and every private value live in wiped memory or inside OpenSSL
// (which clears keys when it frees them). Error messages name the format, the key type or the
// cipher, never a byte of the key or of the passphrase.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bytes.h"
#include "error.h"

namespace sshclock::ssh {

// The key file cannot be used: not a key, a format or type not supported, corrupt.
SSHCLOCK_ERROR_KIND(KeyFileError);
// The key file is encrypted and the passphrase is missing or wrong.
SSHCLOCK_ERROR_KIND(KeyPassphraseError);

// What a key file tells without its passphrase.
struct KeyFileInfo {
    bool encrypted = false;
    // The public key blob, when the file holds it in the clear (openssh-key-v1 always does;
    // an encrypted PEM file does not): empty otherwise.
    Bytes publicBlob;
};

class PrivateKey {
public:
    ~PrivateKey();
    PrivateKey(PrivateKey&&) noexcept;
    PrivateKey& operator=(PrivateKey&&) noexcept;

    // "ssh-ed25519", "ecdsa-sha2-nistp256", ..., "ssh-rsa".
    const std::string& type() const;
    const Bytes& publicBlob() const;
    // An SSH signature blob (string algorithm, string signature) over `data`. `algorithm` is
    // the key's type, or for an RSA key "rsa-sha2-512", "rsa-sha2-256" or "ssh-rsa". Throws
    // KeyFileError for an algorithm the key cannot sign with.
    Bytes sign(std::string_view algorithm, ByteView data) const;

    // The key in a key file's text. `passphrase` is only used when the file is encrypted;
    // KeyPassphraseError when it is needed and missing ("Passphrase needed") or wrong
    // ("Incorrect passphrase").
    static PrivateKey fromFile(ByteView fileText, std::optional<ByteView> passphrase);

private:
    struct Impl;
    explicit PrivateKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> _impl;
};

// KeyFileError for a text that is no key file this module reads.
KeyFileInfo inspectKeyFile(ByteView fileText);

// bcrypt_pbkdf as OpenSSH uses it for its key files: `out` filled from the passphrase, salt and
// rounds (SHA-512 and the Blowfish cipher underneath).
void bcryptPbkdf(ByteView passphrase, ByteView salt, unsigned rounds, std::uint8_t* out,
                 std::size_t outLen);

} // namespace sshclock::ssh
