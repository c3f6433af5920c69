#pragma once

// A loopback port whose connects are refused: a socket holds it bound but never listens, so
// the kernel answers every SYN with a reset, and no other test's server can take the port
// meanwhile (as one could take a port merely probed free and let go). Only loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtGlobal>

namespace sshclock::testing {

// Binds `fd` to a loopback port the kernel picks; that port, or 0 when it could not.
inline quint16 bindToLoopback(int fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

struct ClosedPort {
    ClosedPort() = default;
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    quint16 port = bindToLoopback(fd); // 0: no port could be had (check it before use)
    ~ClosedPort() { ::close(fd); }
};

} // namespace sshclock::testing
