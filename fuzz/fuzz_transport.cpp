// Arbitrary server bytes through the client transport's clear-text phase: identification,
// KEXINIT, key-exchange replies. Nothing but sshclock::Error may escape, the transport must
// end at most once and give nothing after its end, it gives no Message event (nothing reaches
// the session before the server's NEWKEYS), and feeding the input whole or one byte at a time
// must give the same events.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "error.h"
#include "transport.h"

using namespace sshclock::ssh;

namespace {

struct Seen {
    std::vector<std::string> events;
    bool keyRangeFailure = false; // depends on the random exponent: not compared
};

std::string describe(const TransportEvent& e) {
    std::string s = std::to_string(int(e.type)) + ":" + std::to_string(e.payload.size()) + ":" +
                    std::string(e.payload.begin(), e.payload.end());
    if (e.error)
        s += ":" + e.error->text();
    return s;
}

void drain(Transport& t, Seen& seen, bool& ended) {
    while (auto e = t.pollEvent()) {
        if (ended)
            std::abort(); // an event after Ended
        if (e->type == TransportEvent::Type::Ended) {
            ended = true;
            if (e->error && e->error->message().rfind("DH shared secret out of range", 0) == 0)
                seen.keyRangeFailure = true;
        }
        if (e->type == TransportEvent::Type::CheckHostKey)
            t.answerHostKeyCheck(true);
        // Arbitrary bytes never make a key exchange whose signature verifies, so the server's
        // NEWKEYS is never reached and nothing may reach the session.
        if (e->type == TransportEvent::Type::Message)
            std::abort(); // a Message event before the server's NEWKEYS
        seen.events.push_back(describe(*e));
        t.takeOutgoing();
    }
}

Seen run(const std::uint8_t* data, std::size_t size, std::size_t step) {
    Seen seen;
    bool ended = false;
    Transport t({"127.0.0.1:22", {}});
    t.start();
    t.takeOutgoing();
    for (std::size_t i = 0; i < size; i += step) {
        const std::size_t n = size - i < step ? size - i : step;
        t.receive(ByteView(data + i, n));
        t.takeOutgoing();
        drain(t, seen, ended);
    }
    t.peerClosed();
    drain(t, seen, ended);
    try {
        t.send(ByteView(reinterpret_cast<const std::uint8_t*>("\x05"), 1));
    } catch (const sshclock::Error&) {
    }
    t.close();
    drain(t, seen, ended);
    if (!ended)
        std::abort(); // peerClosed always ends
    return seen;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024)
        return 0;
    const Seen whole = run(data, size, size ? size : 1);
    const Seen bytes = run(data, size, 1);
    if (!whole.keyRangeFailure && !bytes.keyRangeFailure && whole.events != bytes.events)
        std::abort();
    return 0;
}
