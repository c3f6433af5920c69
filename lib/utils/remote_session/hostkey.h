#pragma once

// Host-key formats and the check of the server's signature over the exchange hash.

#include <string>
#include <string_view>

#include "bytes.h"

namespace sshclock::ssh {

// The type name at the start of a host key blob ("ssh-ed25519", "ssh-rsa",
// "ecdsa-sha2-nistp256", ...). Throws ProtocolError for a blob too short.
std::string hostKeyType(ByteView hostKeyBlob);

// Checks K_S against the negotiated host-key algorithm and the signature blob over the
// exchange hash H. Throws HostKeyError with exactly "Invalid key type: <name found>",
// "Invalid signature type: <name found>", "Unknown signature type: <name in an RSA signature
// blob>", "Unsupported curve: <curve id>" or "Signature verification failed". A truncated
// blob, or one with bytes left over, throws ProtocolError; other malformed content (a key or
// signature of the wrong size, a curve that does not match the key type) throws HostKeyError.
void verifyHostKeySignature(std::string_view negotiatedAlgorithm, ByteView hostKeyBlob,
                            ByteView signatureBlob, ByteView exchangeHash);

} // namespace sshclock::ssh
