#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bytes.h"
#include "error.h"

namespace sshclock::ssh {

// Failures that end a connection inside the transport. Before authentication the caller only
// ever sees AuthenticationAbortedError; these reach the debug log.
SSHCLOCK_ERROR_KIND(HandshakeError);
SSHCLOCK_ERROR_KIND(NegotiationError);
SSHCLOCK_ERROR_KIND(KeyExchangeError);
SSHCLOCK_ERROR_KIND(HostKeyError);
SSHCLOCK_ERROR_KIND(PacketError);
SSHCLOCK_ERROR_KIND(ProtocolError);   // a message that cannot be decoded or is out of place
SSHCLOCK_ERROR_KIND(CryptoError);     // an OpenSSL call that failed
SSHCLOCK_ERROR_KIND(ConnectionError); // the socket reported an error

// The errors a caller of runRemoteCommand sees.
SSHCLOCK_ERROR_KIND(AuthenticationAbortedError); // "Connection closed before authentication"
SSHCLOCK_ERROR_KIND(AuthenticationFailedError);  // "All authentication methods failed"
SSHCLOCK_ERROR_KIND(ChannelOpenError);           // "<reason code>: <description>"
SSHCLOCK_ERROR_KIND(CommandRefusedError);        // "Failed to execute"
SSHCLOCK_ERROR_KIND(ConnectionStateError);       // "Transport is closed"
SSHCLOCK_ERROR_KIND(TimeoutError);               // a bounded wait after authentication ran out
SSHCLOCK_ERROR_KIND(SocketException);            // the TCP connect failed

// What the known-host check found when a server presented another key than the one on record.
struct HostKeyChange {
    std::string host; // exactly as the call was given it
    std::uint16_t port = 22;
    std::string recordedType;        // "ssh-ed25519", ...
    std::string recordedFingerprint; // "SHA256:..."
    std::string presentedType;
    std::string presentedFingerprint;
    Bytes presentedKey;         // the whole blob the server presented
    std::string knownHostsFile; // the file that holds the recorded key
    std::size_t line = 0;       // its line there, from 1
};

// A changed host key, as its own cause. The text stays the one every refusal before
// authentication shows, "AuthenticationAbortedError(Connection closed before authentication)",
// so callers that catch AuthenticationAbortedError see no difference; callers that want the
// details catch this type.
class HostKeyChangedError : public AuthenticationAbortedError {
public:
    explicit HostKeyChangedError(HostKeyChange change)
        : AuthenticationAbortedError("Connection closed before authentication",
                                     Cause::HostKeyChanged),
          _change(std::make_shared<const HostKeyChange>(std::move(change))) {}
    const HostKeyChange& change() const noexcept { return *_change; }

private:
    std::shared_ptr<const HostKeyChange> _change; // shared: exceptions are copied around
};

} // namespace sshclock::ssh
