// Experiment only, never shipped: an LD_PRELOAD shim that turns TCP_QUICKACK on after every
// read from a TCP socket, so the kernel acknowledges at once instead of delaying the ACK.
// The benchmark runs the client with and without it to measure what the server-side Nagle
// stall costs; the client itself sets no socket options.
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

extern "C" {

static void quickack(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
}

ssize_t read(int fd, void* buf, size_t n) {
    static ssize_t (*real)(int, void*, size_t);
    if (!real)
        real = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    ssize_t r = real(fd, buf, n);
    if (r > 0)
        quickack(fd);
    return r;
}

ssize_t recv(int fd, void* buf, size_t n, int flags) {
    static ssize_t (*real)(int, void*, size_t, int);
    if (!real)
        real = (ssize_t(*)(int, void*, size_t, int))dlsym(RTLD_NEXT, "recv");
    ssize_t r = real(fd, buf, n, flags);
    if (r > 0)
        quickack(fd);
    return r;
}

ssize_t recvfrom(int fd, void* buf, size_t n, int flags, struct sockaddr* a, socklen_t* al) {
    static ssize_t (*real)(int, void*, size_t, int, struct sockaddr*, socklen_t*);
    if (!real)
        real = (ssize_t(*)(int, void*, size_t, int, struct sockaddr*, socklen_t*))dlsym(RTLD_NEXT,
                                                                                        "recvfrom");
    ssize_t r = real(fd, buf, n, flags, a, al);
    if (r > 0)
        quickack(fd);
    return r;
}

ssize_t recvmsg(int fd, struct msghdr* m, int flags) {
    static ssize_t (*real)(int, struct msghdr*, int);
    if (!real)
        real = (ssize_t(*)(int, struct msghdr*, int))dlsym(RTLD_NEXT, "recvmsg");
    ssize_t r = real(fd, m, flags);
    if (r > 0)
        quickack(fd);
    return r;
}

} // extern "C"
