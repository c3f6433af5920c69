#pragma once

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

} // namespace sshclock::ssh
