#include "tcp_path.h"

#ifdef __linux__
// The kernel's own struct: glibc's copy of tcp_info stops before min_rtt. Kept to this file,
// since <linux/tcp.h> and <netinet/tcp.h> cannot be included together.
#include <cstddef>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace sshclock::ssh {

std::int64_t tcpMinRoundTripNs(int descriptor) {
#ifdef __linux__
    if (descriptor < 0)
        return -1;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return -1;
    // An older kernel fills less of the struct; without a sample the value is ~0.
    if (size < offsetof(tcp_info, tcpi_min_rtt) + sizeof info.tcpi_min_rtt ||
        info.tcpi_min_rtt == 0 || info.tcpi_min_rtt == ~0U)
        return -1;
    return std::int64_t(info.tcpi_min_rtt) * 1000;
#else
    (void)descriptor;
    return -1;
#endif
}

} // namespace sshclock::ssh
