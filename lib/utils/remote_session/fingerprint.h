#pragma once

// Host-key fingerprints in OpenSSH's form, for people to compare: what `ssh-keygen -l` prints.

#include <string>
#include <string_view>

#include "bytes.h"

namespace sshclock::ssh {

// "SHA256:" followed by the unpadded base64 of the SHA-256 of the whole key blob.
std::string sha256Fingerprint(ByteView keyBlob);

// The key's kind as `ssh-keygen -l` names it in parentheses: "ED25519", "RSA", "ECDSA"; any
// other type name upper-cased as it stands.
std::string keyTypeLabel(std::string_view keyType);

} // namespace sshclock::ssh
