/*
 * Builds the requests to an ssh-agent and decodes its answers, without touching the socket. The
 * caller writes the bytes of requestIdentities or signRequest, passes what it reads to
 * AgentReader::feed, and takes whole messages from next until it returns nothing. Each message
 * then goes to the parse function that fits the request sent. The only state is the reader's
 * buffer of bytes not yet handed out.
 */
#include "agent_client.h"

#include "ssh_errors.h"
#include "wire.h"

namespace sshclock::ssh::agent {

namespace {

enum : std::uint8_t {
    kFailure = 5,
    kRequestIdentities = 11,
    kIdentitiesAnswer = 12,
    kSignRequest = 13,
    kSignResponse = 14,
};

constexpr std::uint32_t kRsaSha2_256 = 2;
constexpr std::uint32_t kRsaSha2_512 = 4;
// Bounds how much next waits for: without it a corrupt length could ask for almost 4 GiB.
constexpr std::size_t kMaxMessage = 256 * 1024;
constexpr std::uint32_t kMaxIdentities = 1024;

// An SSH string is a uint32 length followed by the bytes, which is also the agent's framing, so
// writing the body as a string frames it. The one-byte identities request becomes 00 00 00 01 0b.
Bytes framed(const Writer& body) {
    Writer w;
    w.string(body.data());
    return w.take();
}

// The message's type, checked; a failure answer says the agent refused.
Reader open(ByteView message, std::uint8_t expected, const char* what) {
    Reader r(message, "agent answer");
    // Moves past the type, so the returned Reader stands at the first field of the body.
    const std::uint8_t type = r.byte();
    if (type == kFailure)
        throw AgentError(std::string("The agent refused ") + what);
    if (type != expected)
        throw AgentError(std::string("Unexpected agent answer ") + std::to_string(type) + " to " +
                         what);
    return r;
}

} // namespace

Bytes requestIdentities() {
    return framed(Writer(kRequestIdentities));
}

Bytes signRequest(ByteView keyBlob, ByteView data, std::string_view algorithm) {
    std::uint32_t flags = 0;
    if (algorithm == "rsa-sha2-256")
        flags = kRsaSha2_256;
    else if (algorithm == "rsa-sha2-512")
        flags = kRsaSha2_512;
    // The flags field is written even when it is 0, as the message format requires.
    return framed(Writer(kSignRequest).string(keyBlob).string(data).uint32(flags));
}

void AgentReader::feed(ByteView data) {
    _buffer.insert(_buffer.end(), data.begin(), data.end());
}

std::optional<Bytes> AgentReader::next() {
    if (_buffer.size() < 4)
        return std::nullopt;
    // Big-endian: 00 00 01 02 is 258. The casts come before the shifts because a byte promotes to
    // int, where a high bit shifted by 24 would not fit.
    const std::uint32_t length = std::uint32_t(_buffer[0]) << 24 | std::uint32_t(_buffer[1]) << 16 |
                                 std::uint32_t(_buffer[2]) << 8 | _buffer[3];
    // Throws with the buffer untouched, so later calls throw again; the reader is of no use after
    // this.
    if (length == 0 || length > kMaxMessage)
        throw AgentError("Agent message of " + std::to_string(length) + " bytes");
    if (_buffer.size() < 4 + std::size_t(length))
        return std::nullopt;
    Bytes message(_buffer.begin() + 4, _buffer.begin() + 4 + std::ptrdiff_t(length));
    // Bytes past this message stay, as one read may hold the start of the next answer.
    _buffer.erase(_buffer.begin(), _buffer.begin() + 4 + std::ptrdiff_t(length));
    return message;
}

std::vector<Identity> parseIdentities(ByteView message) {
    try {
        Reader r = open(message, kIdentitiesAnswer, "to list its keys");
        const std::uint32_t count = r.uint32();
        if (count > kMaxIdentities)
            throw AgentError("The agent lists " + std::to_string(count) + " keys");
        std::vector<Identity> out;
        for (std::uint32_t i = 0; i < count; ++i) {
            const ByteView blob = r.string();
            // Copies the blob, so that the identities do not depend on the message's storage.
            out.push_back({Bytes(blob.begin(), blob.end()), r.text()});
        }
        r.expectEnd();
        return out;
    } catch (const ProtocolError& e) {
        throw AgentError("Malformed agent answer: " + e.message());
    }
}

Bytes parseSignResponse(ByteView message, std::string_view algorithm) {
    try {
        Reader r = open(message, kSignResponse, "to sign");
        const ByteView blob = r.string();
        r.expectEnd();
        Reader inner(blob, "agent signature");
        const std::string name = inner.text();
        // Read only to step over the signature bytes, so that expectEnd can check that nothing
        // follows them.
        inner.string();
        inner.expectEnd();
        // The flags in the request only ask for an algorithm, so the name in the answer has to be
        // compared.
        if (name != algorithm)
            throw AgentError("The agent signed with " + escapeText(name) + " instead of " +
                             std::string(algorithm));
        return Bytes(blob.begin(), blob.end());
    } catch (const ProtocolError& e) {
        throw AgentError("Malformed agent answer: " + e.message());
    }
}

} // namespace sshclock::ssh::agent
