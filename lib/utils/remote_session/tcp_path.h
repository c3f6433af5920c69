#pragma once

// What the kernel knows of a connected TCP socket's path, apart from the peer process.

#include <cstdint>

namespace sshclock::ssh {

// The least round trip the kernel has measured on the connection (Linux: TCP_INFO's min_rtt,
// from the SYN's answer on), in ns; −1 when it is not known (another system, no sample yet, not
// a TCP socket). It is the network's share alone: the kernels answer the SYN and ACK the data
// whether or not the processes at either end are busy, so a loaded server cannot make it look
// long the way it makes a keep-alive's or an exec request's round trip long.
std::int64_t tcpMinRoundTripNs(int descriptor);

} // namespace sshclock::ssh
