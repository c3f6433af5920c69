#pragma once

// Host-key fingerprints in OpenSSH's form, for people to compare: what `ssh-keygen -l` prints.

#include <string>
#include <string_view>

#include "bytes.h"
#include "ssh_errors.h"

namespace sshclock::ssh {

// "SHA256:" followed by the unpadded base64 of the SHA-256 of the whole key blob.
std::string sha256Fingerprint(ByteView keyBlob);

// The key's kind as `ssh-keygen -l` names it in parentheses: "ED25519", "RSA", "ECDSA"; any
// other type name upper-cased as it stands.
std::string keyTypeLabel(std::string_view keyType);

// The warning the command-line tools print on standard error for a changed host key, in the
// manner of OpenSSH's: both keys' types and fingerprints, the file and line of the recorded
// key and the `ssh-keygen -R` command that removes it. Lines end with '\n'.
std::string hostKeyChangedWarning(const HostKeyChange& change);

// A text as one shell word in single quotes.
std::string shellQuoted(std::string_view text);

} // namespace sshclock::ssh
