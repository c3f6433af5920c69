// What the server may send inside a key exchange, with a genuine exchange around it: the
// in-memory server of tests/utils/remote_session/fake_server.h runs a real first exchange
// (and, when the input asks, a real re-exchange), holds its NEWKEYS back, and sends the fuzzed
// payloads under the keys then in use (clear text in the first exchange, as an attacker on the
// path would). The oracle: the client transport gives no Message event between the server's
// KEXINIT and its NEWKEYS, and none at all before the first NEWKEYS; it ends at most once and
// gives nothing after its end.
//
// Input: one byte of options (bit 0: fuzz inside a re-exchange instead of the first exchange),
// then parts (fuzz_input.h): a part is one payload for the server to send, and an empty part
// releases the server's held NEWKEYS (once).

#include <cstdint>
#include <cstdlib>

#include "error.h"
#include "fake_server.h"
#include "fuzz_input.h"
#include "transport.h"

using namespace sshclock;
using namespace sshclock::ssh;
using sshclock::fuzzing::Cursor;
using sshclock::fuzzing::fault;

namespace {

struct Rig {
    Transport client{Transport::Options{"127.0.0.1:22", {}}};
    testing::FakeServer server{testing::FakeServer::Config{}};
    bool newKeysReleased = false; // the server's NEWKEYS of the watched exchange went out
    bool watching = false;        // the watched exchange has started
    bool ended = false;

    void drain() {
        while (auto e = client.pollEvent()) {
            if (ended)
                fault("an event after Ended");
            if (e->type == TransportEvent::Type::Ended)
                ended = true;
            if (e->type == TransportEvent::Type::CheckHostKey)
                client.answerHostKeyCheck(true);
            if (e->type == TransportEvent::Type::Message && watching && !newKeysReleased)
                fault("a Message event before the server's NEWKEYS");
            const Bytes out = client.takeOutgoing();
            if (!out.empty())
                server.receive(out);
        }
        const Bytes out = client.takeOutgoing();
        if (!out.empty())
            server.receive(out);
    }

    // Moves bytes both ways until quiet.
    void run() {
        for (int i = 0; i < 100; ++i) {
            const Bytes fromServer = server.takeOutgoing();
            const Bytes fromClient = client.takeOutgoing();
            if (fromServer.empty() && fromClient.empty())
                break;
            if (!fromClient.empty())
                server.receive(fromClient);
            if (!fromServer.empty())
                client.receive(fromServer);
            drain();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 16 * 1024)
        return 0;
    Cursor in(data, size);
    const bool reExchange = in.byte() & 1;
    Rig rig;
    rig.client.start();
    if (reExchange) {
        rig.server.start();
        rig.run();
        if (rig.ended || rig.server.completedExchanges != 1)
            fault("the genuine first exchange did not complete");
        rig.server.setHoldNewKeys(true);
        rig.watching = true;
        rig.server.startRekey();
    } else {
        rig.server.setHoldNewKeys(true);
        rig.watching = true;
        rig.server.start();
    }
    rig.run();
    while (!in.empty() && !rig.ended) {
        const ByteView part = in.part();
        if (part.empty()) {
            if (!rig.newKeysReleased) {
                rig.newKeysReleased = true;
                rig.server.releaseNewKeys();
            }
        } else {
            // A fuzzed NEWKEYS is the server's NEWKEYS as far as the client can tell.
            if (part[0] == 21)
                rig.newKeysReleased = true;
            rig.server.send(part);
        }
        rig.run();
    }
    rig.client.peerClosed();
    rig.drain();
    if (!rig.ended)
        fault("peerClosed did not end the transport");
    return 0;
}
