#pragma once

// A loopback port whose connects are never answered, for the bounds on a connect: a listener
// that never accepts, its backlog full, so that the kernel drops every further SYN as a
// firewall's DROP rule would, and a connect to it stays in SYN-SENT for the system's minutes
// of retries. Only loopback; nothing outside this process is touched.

#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtGlobal>

#include "closed_port.h"
#include "event_loop.h"

namespace sshclock::testing {

struct BlackholedPort {
    BlackholedPort(const BlackholedPort&) = delete;
    BlackholedPort& operator=(const BlackholedPort&) = delete;

    int listener = -1;
    std::vector<int> queued;
    quint16 port = 0;
    bool ok = false; // the listener is set up (check it before use)
    BlackholedPort() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        port = bindToLoopback(listener);
        ok = port != 0 && ::listen(listener, 0) == 0;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        // Backlog 0 still queues one connection; a few more make sure the queue is full.
        for (int i = 0; i < 3; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            queued.push_back(c);
        }
        sshclock::testing::spinFor(100);
    }
    ~BlackholedPort() {
        for (int c : queued)
            ::close(c);
        ::close(listener);
    }
};

} // namespace sshclock::testing
