#pragma once

// The client side of the ssh-agent protocol (draft-miller-ssh-agent): the two requests the
// login needs (REQUEST_IDENTITIES, SIGN_REQUEST with the RSA SHA-2 flags), their answers, and
// the framing (uint32 length, then the message). Sans-I/O like the transport: the driver
// owns the socket and feeds what it reads to AgentReader.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "error.h"

namespace sshclock::ssh::agent {

// The agent answered something that cannot be used, or refused.
SSHCLOCK_ERROR_KIND(AgentError);

struct Identity {
    Bytes blob;
    std::string comment;
};

// Framed requests, ready to write.
Bytes requestIdentities();
// `algorithm` picks the flags: rsa-sha2-256 and rsa-sha2-512 ask for those signatures of an
// RSA key; any other name asks for the key's own.
Bytes signRequest(ByteView keyBlob, ByteView data, std::string_view algorithm);

// Collects the bytes read from the agent's socket into whole messages.
class AgentReader {
public:
    void feed(ByteView data);
    // The next whole message (its first byte is the type), or nothing yet. Throws AgentError
    // for a length past 256 KiB.
    std::optional<Bytes> next();

private:
    Bytes _buffer;
};

// Throw AgentError for a failure answer, another type, or a malformed body.
std::vector<Identity> parseIdentities(ByteView message);
// The signature blob (string algorithm, string signature) as the agent gave it; its algorithm
// must be `algorithm`.
Bytes parseSignResponse(ByteView message, std::string_view algorithm);

} // namespace sshclock::ssh::agent
