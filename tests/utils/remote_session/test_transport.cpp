// The client transport against the in-memory server of fake_server.h: what goes on the wire,
// negotiation, every key exchange with every host-key type, the host-key check's place,
// server rekeys with held messages, keep-alive accounting, and the failure rules.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_server.h"
#include "session.h"
#include "ssh_errors.h"
#include "transport.h"
#include "wire.h"

namespace sshclock::ssh {
namespace {

using testing::FakeServer;
using testing::HostKey;
using testing::HostKeyKind;
using testing::Link;
using Type = TransportEvent::Type;

constexpr const char* kPeer = "127.0.0.1:2222";

struct Logs {
    std::vector<std::string> debug, trace;
    LogSinks sinks() {
        return {[this](const std::string& l) { debug.push_back(l); },
                [this](const std::string& l) { trace.push_back(l); }};
    }
    bool any(const std::string& needle) const {
        for (const auto* v : {&debug, &trace})
            for (const std::string& l : *v)
                if (l.find(needle) != std::string::npos)
                    return true;
        return false;
    }
};

struct Connection {
    Logs logs;
    Transport client;
    FakeServer server;
    Link link;

    explicit Connection(FakeServer::Config config = {}, bool borrowMessages = false)
        : client(Transport::Options{kPeer, logs.sinks(), borrowMessages}),
          server(std::move(config)), link(client, server) {}

    // Both sides start and run until quiet.
    void connect() {
        client.start();
        server.start();
        link.run();
    }
    void expectReady() {
        ASSERT_TRUE(link.has(Type::Ready));
        ASSERT_EQ(link.ended(), nullptr) << link.ended()->error->text();
        ASSERT_FALSE(server.failure()) << *server.failure();
    }
    void expectEndedWith(const std::string& text) {
        const TransportEvent* e = link.ended();
        ASSERT_NE(e, nullptr) << "not ended";
        ASSERT_TRUE(e->error.has_value());
        EXPECT_EQ(e->error->text(), text);
    }
    std::vector<Bytes> messagesReceived() const {
        std::vector<Bytes> m;
        for (const auto& e : link.events)
            if (e.type == Type::Message)
                m.push_back(e.payload);
        return m;
    }
};

// One clear-text packet from the front of `b`: its payload, checking the sending rules.
Bytes clearPacket(ByteView& b) {
    Reader r(b);
    const std::uint32_t len = r.uint32();
    const std::uint8_t pad = r.byte();
    EXPECT_GE(pad, 4);
    EXPECT_EQ((len + 4) % 8, 0u);
    ByteView payload = r.bytes(len - 1 - pad);
    r.bytes(pad);
    b = b.subspan(4 + len);
    return Bytes(payload.begin(), payload.end());
}

Bytes serviceRequest() {
    return Writer(5).string("ssh-userauth").take();
}

TEST(Transport, FirstFlightIsIdentificationThenKexInit) {
    Logs logs;
    Transport t({kPeer, logs.sinks()});
    t.start();
    const Bytes out = t.takeOutgoing();
    const std::string id = "SSH-2.0-sshclock_0.1\r\n";
    ASSERT_GT(out.size(), id.size());
    EXPECT_EQ(std::string(out.begin(), out.begin() + std::ptrdiff_t(id.size())), id);

    ByteView rest = ByteView(out).subspan(id.size());
    const Bytes payload = clearPacket(rest);
    EXPECT_TRUE(rest.empty()) << "more than one packet in the first flight";
    ASSERT_GE(payload.size(), 17u);
    const ByteView cookie = ByteView(payload).subspan(1, 16);

    Writer expected(20);
    expected.raw(cookie);
    expected.string("curve25519-sha256@libssh.org,ecdh-sha2-nistp521,ecdh-sha2-nistp384,"
                    "ecdh-sha2-nistp256,diffie-hellman-group-exchange-sha256,"
                    "diffie-hellman-group14-sha256,diffie-hellman-group14-sha1,"
                    "diffie-hellman-group-exchange-sha1,diffie-hellman-group1-sha1,ext-info-c,"
                    "kex-strict-c-v00@openssh.com");
    expected.string("ssh-ed25519,rsa-sha2-512,rsa-sha2-256,ssh-rsa,ecdsa-sha2-nistp521,"
                    "ecdsa-sha2-nistp384,ecdsa-sha2-nistp256");
    for (int dir = 0; dir < 2; ++dir)
        expected.string("aes128-ctr,aes128-cbc,aes256-ctr,aes256-cbc");
    for (int dir = 0; dir < 2; ++dir)
        expected.string("hmac-sha2-256-96,hmac-sha2-512-96,hmac-sha2-256-etm@openssh.com,"
                        "hmac-sha2-512-etm@openssh.com,hmac-sha1,hmac-sha2-256,hmac-sha2-512,"
                        "hmac-md5");
    expected.string("none").string("none").string("").string("");
    expected.boolean(false).uint32(0);
    EXPECT_EQ(payload, expected.data());

    // A fresh cookie per connection.
    Transport other({kPeer, {}});
    other.start();
    const Bytes out2 = other.takeOutgoing();
    EXPECT_NE(Bytes(out2.begin() + 27, out2.begin() + 43),
              Bytes(out.begin() + 27, out.begin() + 43));
    EXPECT_EQ(t.pollEvent(), std::nullopt);
}

TEST(Transport, NegotiationFollowsTheClientsOrder) {
    struct Case {
        FakeServer::Config config;
        Transport::Negotiated expected;
    };
    FakeServer::Config described;
    described.kex = {"sntrup761x25519-sha512@openssh.com", "kex-strict-s-v00@openssh.com",
                     "curve25519-sha256@libssh.org"};
    described.hostKeyAlgorithms = std::vector<std::string>{"ssh-dss", "ssh-ed25519"};
    described.cipherC2S = described.cipherS2C = {"chacha20-poly1305@openssh.com", "aes128-ctr"};
    described.macC2S = described.macS2C = {"umac-64@openssh.com", "hmac-sha2-256",
                                           "hmac-sha2-256-etm@openssh.com"};
    FakeServer::Config reversed;
    reversed.kex = {"diffie-hellman-group1-sha1", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384"};
    reversed.hostKey = HostKeyKind::Rsa;
    reversed.hostKeyAlgorithms = std::vector<std::string>{"ssh-rsa", "rsa-sha2-256"};
    reversed.cipherC2S = {"aes256-cbc", "aes256-ctr"};
    reversed.cipherS2C = {"aes256-cbc", "aes128-cbc"};
    reversed.macC2S = {"hmac-md5", "hmac-sha1"};
    reversed.macS2C = {"hmac-md5", "hmac-sha2-512-96"};
    Case cases[] = {
        {described,
         {"curve25519-sha256@libssh.org", "ssh-ed25519", "aes128-ctr", "aes128-ctr",
          "hmac-sha2-256-etm@openssh.com", "hmac-sha2-256-etm@openssh.com"}},
        {reversed,
         {"ecdh-sha2-nistp384", "rsa-sha2-256", "aes256-ctr", "aes128-cbc", "hmac-sha1",
          "hmac-sha2-512-96"}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.expected.kex);
        Connection conn(c.config);
        conn.connect();
        conn.expectReady();
        const auto& n = conn.client.negotiated();
        EXPECT_EQ(n.kex, c.expected.kex);
        EXPECT_EQ(n.hostKey, c.expected.hostKey);
        EXPECT_EQ(n.cipherClientToServer, c.expected.cipherClientToServer);
        EXPECT_EQ(n.cipherServerToClient, c.expected.cipherServerToClient);
        EXPECT_EQ(n.macClientToServer, c.expected.macClientToServer);
        EXPECT_EQ(n.macServerToClient, c.expected.macServerToClient);
        EXPECT_TRUE(conn.logs.any("cipher client to server: " + c.expected.cipherClientToServer));
    }
}

TEST(Transport, EachListWithoutACommonNameFailsAtOnce) {
    const char* messages[] = {
        "No matching key exchange algorithm",  "No matching host key algorithm",
        "No matching client cipher algorithm", "No matching server cipher algorithm",
        "No matching client MAC algorithm",    "No matching server MAC algorithm",
    };
    // Case i spoils list i and every list after it: the order of the checks decides.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(messages[i]);
        FakeServer::Config config;
        const std::vector<std::string> foreign = {"chacha20-poly1305@openssh.com",
                                                  "unknown@example.com"};
        if (i <= 0)
            config.kex = foreign;
        if (i <= 1)
            config.hostKeyAlgorithms = std::vector<std::string>{"ssh-dss"};
        if (i <= 2)
            config.cipherC2S = foreign;
        if (i <= 3)
            config.cipherS2C = foreign;
        if (i <= 4)
            config.macC2S = foreign;
        config.macS2C = {"umac-64@openssh.com"};
        Connection conn(config);
        conn.connect();
        conn.expectEndedWith(std::string("NegotiationError(") + messages[i] + ")");
        EXPECT_EQ(conn.server.numbers, (std::vector<std::uint8_t>{20})) << "sent after failing";
        EXPECT_TRUE(conn.logs.any(std::string("NegotiationError(") + messages[i] + ")"));
    }
}

TEST(Transport, EveryKexMethodAndHostKeyTypeCompletesWithTheSameKeys) {
    struct HostKeyCase {
        HostKeyKind kind;
        std::optional<std::vector<std::string>> algorithms;
    } hostKeys[] = {
        {HostKeyKind::Ed25519, std::nullopt},
        {HostKeyKind::Rsa, std::nullopt}, // rsa-sha2-512
        {HostKeyKind::Rsa, std::vector<std::string>{"rsa-sha2-256"}},
        {HostKeyKind::Rsa, std::vector<std::string>{"ssh-rsa"}},
        {HostKeyKind::EcdsaP256, std::nullopt},
        {HostKeyKind::EcdsaP384, std::nullopt},
        {HostKeyKind::EcdsaP521, std::nullopt},
    };
    std::size_t round = 0;
    for (std::string_view kex : profile::kKexAlgorithms) {
        for (const HostKeyCase& hk : hostKeys) {
            // Walk the ciphers and MACs too, so every pair meets several methods.
            const std::string cipher(profile::kCiphers[round % profile::kCiphers.size()]);
            const std::string mac(profile::kMacs[round % profile::kMacs.size()]);
            const std::string cipher2(profile::kCiphers[(round + 1) % profile::kCiphers.size()]);
            const std::string mac2(profile::kMacs[(round + 3) % profile::kMacs.size()]);
            ++round;
            SCOPED_TRACE(std::string(kex) + " " + testing::hostKeyKindName(hk.kind) + " " + cipher +
                         "/" + mac + " " + cipher2 + "/" + mac2);
            FakeServer::Config config;
            config.kex = {std::string(kex)};
            config.hostKey = hk.kind;
            config.hostKeyAlgorithms = hk.algorithms;
            config.cipherC2S = {cipher};
            config.macC2S = {mac};
            config.cipherS2C = {cipher2};
            config.macS2C = {mac2};
            Connection conn(config);
            conn.connect();
            conn.expectReady();
            ASSERT_EQ(conn.link.events.front().type, Type::CheckHostKey);
            EXPECT_EQ(conn.link.events.front().payload, HostKey::get(hk.kind).blob());
            EXPECT_EQ(conn.client.negotiated().kex, kex);

            // Data both ways under the new keys, several packets to move the ciphers' state.
            for (int i = 0; i < 3; ++i) {
                conn.client.send(serviceRequest());
                conn.server.send(
                    Writer(6).string("ssh-userauth").string(Bytes(100 + i, 'x')).take());
                conn.link.run();
            }
            ASSERT_FALSE(conn.server.failure()) << *conn.server.failure();
            EXPECT_EQ(conn.server.messages, std::vector<Bytes>(3, serviceRequest()));
            ASSERT_EQ(conn.messagesReceived().size(), 3u);
            EXPECT_EQ(conn.messagesReceived()[2],
                      Writer(6).string("ssh-userauth").string(Bytes(102, 'x')).take());
            EXPECT_EQ(conn.link.ended(), nullptr);
        }
    }
}

TEST(Transport, IdentificationForms) {
    struct Case {
        const char* name;
        std::vector<std::string> greeting;
        std::string identification;
        std::string lineEnd;
        bool accepted;
    } cases[] = {
        {"greeting lines dropped",
         {"Welcome", "", "not SSH- at the start"},
         "SSH-2.0-Srv_1",
         "\r\n",
         true},
        {"bare LF", {}, "SSH-2.0-Srv_1", "\n", true},
        {"comments field", {}, "SSH-2.0-Srv_1 with comments", "\r\n", true},
        {"1.99 is 2.0", {}, "SSH-1.99-Srv_1", "\r\n", true},
        {"1.5 refused", {"hello"}, "SSH-1.5-Old", "\r\n", false},
        {"2.00 is not 2.0", {}, "SSH-2.00-Odd", "\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer::Config config;
        config.greeting = c.greeting;
        config.identification = c.identification;
        config.lineEnd = c.lineEnd;
        Connection conn(config);
        conn.connect();
        if (c.accepted) {
            conn.expectReady();
            EXPECT_TRUE(conn.logs.any("<- " + std::string(kPeer) + ": " + c.identification));
            EXPECT_FALSE(conn.logs.any("Welcome") && !conn.logs.any("Dropping"));
        } else {
            conn.expectEndedWith("HandshakeError(Invalid version: " + c.identification + ")");
            const std::string mismatch = "Protocol mismatch\r\n";
            ASSERT_GE(conn.link.wire.size(), mismatch.size());
            EXPECT_EQ(std::string(conn.link.wire.end() - std::ptrdiff_t(mismatch.size()),
                                  conn.link.wire.end()),
                      mismatch);
        }
    }
}

TEST(Transport, BareLfIdentificationFollowedByPacketBytesHoldingCrLf) {
    // The server's KEXINIT carries CR LF inside a name: the line must still end at the LF.
    FakeServer::Config config;
    config.lineEnd = "\n";
    config.kex = {"odd\r\nname", "curve25519-sha256@libssh.org"};
    Connection conn(config);
    conn.connect();
    conn.expectReady();
}

TEST(Transport, IdentificationSplitAcrossReadsWaits) {
    Transport t({kPeer, {}});
    t.start();
    t.takeOutgoing();
    for (const char* part : {"Hello\r", "\nSSH-2.", "0-Srv", "_1\r"}) {
        t.receive(view(part));
        EXPECT_EQ(t.pollEvent(), std::nullopt) << part;
        EXPECT_FALSE(t.ended());
    }
    t.receive(view("\n"));
    EXPECT_FALSE(t.ended());
    EXPECT_EQ(t.pollEvent(), std::nullopt);
}

TEST(Transport, VersionExchangeLimit) {
    struct Case {
        const char* name;
        std::string bytes;
        bool fails;
    } cases[] = {
        {"10241 bytes without a line end", std::string(10241, 'a'), true},
        {"10240 bytes without a line end wait", std::string(10240, 'a'), false},
        {"greeting lines past the limit",
         [] {
             std::string s;
             for (int i = 0; i < 200; ++i)
                 s += std::string(60, 'g') + "\r\n";
             return s;
         }(),
         true},
        {"identification ending at byte 10240",
         std::string(10240 - 16, 'g').replace(10240 - 16 - 2, 2, "\r\n") + "SSH-2.0-Srv_1\r\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transport t({kPeer, {}});
        t.start();
        t.takeOutgoing();
        t.receive(view(c.bytes));
        auto e = t.pollEvent();
        if (c.fails) {
            ASSERT_TRUE(e.has_value());
            EXPECT_EQ(e->type, Type::Ended);
            EXPECT_EQ(e->error->text(), "HandshakeError(Version exchange too long)");
        } else {
            EXPECT_EQ(e, std::nullopt);
            EXPECT_FALSE(t.ended());
        }
    }
}

TEST(Transport, VersionExchangeLimitCountsGreetingLinesAcrossReads) {
    Transport t({kPeer, {}});
    t.start();
    t.takeOutgoing();
    const std::string line = std::string(98, 'g') + "\r\n";
    for (int i = 0; i < 102; ++i) // 10200 bytes of greeting, each in its own read
        t.receive(view(line));
    EXPECT_FALSE(t.ended());
    t.receive(view("SSH-2.0-Srv_with_a_long_name_past_the_limit\r\n"));
    auto e = t.pollEvent();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->error->text(), "HandshakeError(Version exchange too long)");
}

// A server whose key the known-host check then refuses has said nothing to the session, even
// after its NEWKEYS.
TEST(Transport, NothingReachesTheSessionFromARefusedHostKey) {
    Connection conn;
    conn.link.acceptHostKey.reset();
    conn.connect();
    conn.server.send(Writer(52).take());
    conn.server.send(Writer(94).uint32(0).string("forged").take());
    conn.link.run();
    conn.client.answerHostKeyCheck(false);
    conn.link.drainClient();
    conn.expectEndedWith("HostKeyError(Hostkey verification failed)");
    EXPECT_TRUE(conn.messagesReceived().empty());
    EXPECT_FALSE(conn.link.has(Type::Ready));
}

TEST(Transport, RefusedHostKeyEndsBeforeNewKeys) {
    Connection conn;
    conn.link.acceptHostKey = false;
    conn.connect();
    conn.expectEndedWith("HostKeyError(Hostkey verification failed)");
    EXPECT_EQ(conn.server.numbers, (std::vector<std::uint8_t>{20, 30}));
    EXPECT_FALSE(conn.link.has(Type::Ready));
    EXPECT_THROW(conn.client.send(serviceRequest()), ConnectionStateError);
    EXPECT_TRUE(conn.client.takeOutgoing().empty());
}

TEST(Transport, NothingIsSentWhileTheHostKeyCheckWaits) {
    Connection conn;
    conn.link.acceptHostKey.reset();
    conn.connect();
    ASSERT_EQ(conn.link.events.size(), 1u);
    ASSERT_EQ(conn.link.events[0].type, Type::CheckHostKey);
    EXPECT_EQ(conn.server.numbers, (std::vector<std::uint8_t>{20, 30}));
    // The server's NEWKEYS and a message after it arrive and are processed meanwhile; the
    // message is handed on only once the host key is accepted, after Ready.
    conn.server.send(Writer(2).string("ignored").take());
    conn.link.run();
    EXPECT_EQ(conn.messagesReceived().size(), 0u);
    EXPECT_TRUE(conn.client.takeOutgoing().empty());

    const std::size_t flightsBefore = conn.link.clientFlights.size();
    conn.client.answerHostKeyCheck(true);
    ASSERT_EQ(conn.client.pollEvent()->type, Type::Ready);
    const std::optional<TransportEvent> held = conn.client.pollEvent();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->type, Type::Message);
    EXPECT_EQ(held->payload, Writer(2).string("ignored").take());
    conn.client.send(serviceRequest()); // server NEWKEYS already in: goes out at once
    conn.link.run();
    // NEWKEYS and the service request leave in one write.
    ASSERT_EQ(conn.link.clientFlights.size(), flightsBefore + 1);
    EXPECT_EQ(conn.server.numbers, (std::vector<std::uint8_t>{20, 30, 21, 5}));
    EXPECT_FALSE(conn.server.failure());
    conn.client.answerHostKeyCheck(false); // a late second answer changes nothing
    EXPECT_FALSE(conn.client.ended());
}

TEST(Transport, MessagesWaitForTheServersNewKeysInTheFirstExchange) {
    Connection conn;
    conn.server.setHoldNewKeys(true);
    conn.connect();
    ASSERT_TRUE(conn.link.has(Type::Ready));
    conn.client.send(serviceRequest());
    conn.link.run();
    EXPECT_EQ(conn.server.numbers, (std::vector<std::uint8_t>{20, 30, 21}));
    conn.server.releaseNewKeys();
    conn.link.run();
    EXPECT_EQ(conn.server.numbers, (std::vector<std::uint8_t>{20, 30, 21, 5}));
    EXPECT_FALSE(conn.server.failure());
}

TEST(Transport, ServerRekeyHoldsSessionMessagesUntilItsNewKeys) {
    Connection conn;
    conn.connect();
    conn.expectReady();
    const SecretBytes firstSession = conn.server.sessionId;
    const Bytes a = Writer(90).string("session").uint32(0).uint32(2097152).uint32(32768).take();
    const Bytes b = Writer(98).uint32(0).string("exec").boolean(true).string("date").take();

    conn.server.setHoldNewKeys(true);
    conn.server.startRekey();
    conn.link.run();
    // The client answered with its own KEXINIT and its key exchange message at once.
    EXPECT_EQ(conn.server.numbers, (std::vector<std::uint8_t>{20, 30, 21, 20, 30, 21}));
    conn.client.send(a);
    conn.client.sendKeepAlive();
    conn.client.send(b);
    conn.link.run();
    EXPECT_TRUE(conn.server.messages.empty());
    EXPECT_EQ(conn.server.numbers.size(), 6u);

    conn.server.releaseNewKeys();
    conn.link.run();
    ASSERT_FALSE(conn.server.failure()) << *conn.server.failure();
    ASSERT_EQ(conn.server.messages.size(), 3u);
    EXPECT_EQ(conn.server.messages[0], a);
    EXPECT_EQ(conn.server.messages[1][0], 80);
    EXPECT_EQ(conn.server.messages[2], b);

    // Only the first exchange checks the host key and raises Ready; the session id stays.
    int checks = 0, readies = 0;
    for (const auto& e : conn.link.events) {
        checks += e.type == Type::CheckHostKey;
        readies += e.type == Type::Ready;
    }
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(readies, 1);
    EXPECT_EQ(Bytes(conn.server.sessionId.begin(), conn.server.sessionId.end()),
              Bytes(firstSession.begin(), firstSession.end()));

    // The new keys work both ways.
    conn.server.send(Writer(94).uint32(0).string("out").take());
    conn.client.send(Writer(93).uint32(0).uint32(3).take());
    conn.link.run();
    EXPECT_EQ(conn.messagesReceived().back(), Writer(94).uint32(0).string("out").take());
    EXPECT_EQ(conn.server.messages.back(), Writer(93).uint32(0).uint32(3).take());
    EXPECT_EQ(conn.link.ended(), nullptr);
}

TEST(Transport, KeepAliveRepliesAreConsumedFirstInFirstOut) {
    Connection conn;
    conn.connect();
    conn.expectReady();
    conn.client.sendKeepAlive();
    conn.client.sendKeepAlive();
    EXPECT_EQ(conn.client.keepAlivesPending(), 2u);
    conn.link.run();
    const Bytes request = Writer(80).string("keepalive@openssh.com").boolean(true).take();
    EXPECT_EQ(conn.server.messages, (std::vector<Bytes>{request, request}));

    conn.server.send(Bytes{81});
    conn.link.run();
    EXPECT_EQ(conn.client.keepAlivesPending(), 1u);
    conn.server.send(Bytes{82});
    conn.server.send(Bytes{81}); // none pending: the session's to see
    conn.server.send(Bytes{82});
    conn.link.run();
    EXPECT_EQ(conn.client.keepAlivesPending(), 0u);
    EXPECT_EQ(conn.messagesReceived(), (std::vector<Bytes>{Bytes{81}, Bytes{82}}));
}

TEST(Transport, WholeAndByteAtATimeGiveTheSameEvents) {
    auto scenario = [](bool byteAtATime) {
        FakeServer::Config config;
        config.greeting = {"banner line"};
        config.kex = {"diffie-hellman-group-exchange-sha256"};
        Connection conn(config);
        conn.link.byteAtATime = byteAtATime;
        conn.connect();
        conn.client.send(serviceRequest());
        conn.server.send(Writer(6).string("ssh-userauth").take());
        conn.server.send(Writer(53).string("banner").string("").take());
        conn.link.run();
        conn.server.send(Bytes{31, 0, 0}); // a kex reply out of place ends it
        conn.server.send(Writer(6).string("after the end").take());
        conn.link.run();
        std::vector<std::pair<Type, Bytes>> seen;
        for (const auto& e : conn.link.events)
            seen.emplace_back(e.type, e.type == Type::CheckHostKey ? Bytes{} : e.payload);
        EXPECT_EQ(conn.link.events.back().type, Type::Ended);
        EXPECT_EQ(conn.link.events.back().error->kind(), "ProtocolError");
        return seen;
    };
    const auto whole = scenario(false);
    const auto bytes = scenario(true);
    EXPECT_EQ(whole.size(), 5u); // check, ready, two messages, end
    EXPECT_EQ(whole, bytes);
}

// The driver's mode: payloads are views into the receive buffer, read before the next
// receive. Many packets per read, packets split across reads at every kind of place, reads
// larger than the buffer so far, and a server KEXINIT between data packets of one read (the
// client answers while views of that read are still unread). Each view must hold exactly
// the payload sent, under each packet layout.
TEST(Transport, BorrowedPayloadsStayIntactUntilTheNextRead) {
    struct Case {
        const char* name;
        const char* cipher;
        const char* mac;
    };
    for (const Case c : {Case{"encrypt-and-MAC, CTR", "aes128-ctr", "hmac-sha2-256"},
                         Case{"encrypt-then-MAC", "aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
                         Case{"encrypt-and-MAC, CBC", "aes128-cbc", "hmac-sha1"}}) {
        SCOPED_TRACE(c.name);
        FakeServer::Config config;
        config.cipherS2C = {c.cipher};
        config.macS2C = {c.mac};
        Connection conn(config, true);
        conn.connect();
        conn.expectReady();

        std::vector<Bytes> sent, got;
        auto data = [&](std::size_t i) {
            // Sizes from 0 to a whole channel packet, with contents that tell them apart.
            const std::size_t len = (i * 7919) % 32769;
            std::string text(len, char('a' + i % 26));
            if (len >= 4)
                text.replace(0, 4, std::to_string(1000 + i % 9000));
            sent.push_back(Writer(94).uint32(0).string(text).take());
            conn.server.send(sent.back());
        };
        // Feeds the server's bytes in reads of the given sizes (cycled); after each read the
        // client's answers go to the server and the views are read.
        auto deliver = [&](const std::vector<std::size_t>& sizes) {
            const Bytes wire = conn.server.takeOutgoing();
            std::size_t at = 0;
            for (std::size_t k = 0; at < wire.size(); ++k) {
                const std::size_t n = std::min(sizes[k % sizes.size()], wire.size() - at);
                conn.client.receive(ByteView(wire).subspan(at, n));
                at += n;
                conn.link.flushClient();
                while (auto e = conn.client.pollEvent()) {
                    ASSERT_NE(e->type, Type::Ended) << e->error->text();
                    if (e->type != Type::Message)
                        continue;
                    EXPECT_TRUE(e->payload.empty());
                    got.emplace_back(e->borrowed.begin(), e->borrowed.end());
                }
            }
        };

        for (std::size_t i = 0; i < 40; ++i)
            data(i);
        conn.server.startRekey(); // nothing but the exchange may follow until its NEWKEYS
        deliver({1, 5, 4096, 300000, 17, 65536, 33000, 2});
        conn.link.run(); // the rest of the exchange, through the link
        ASSERT_FALSE(conn.server.failure()) << *conn.server.failure();
        ASSERT_EQ(conn.server.completedExchanges, 2);
        for (std::size_t i = 40; i < 60; ++i)
            data(i);
        deliver({1, 5, 4096, 300000, 17, 65536, 33000, 2});
        for (std::size_t i = 60; i < 200; ++i)
            data(i);
        deliver({1 << 20, 3, 31000, 9});
        ASSERT_EQ(got.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i)
            EXPECT_EQ(got[i], sent[i]) << "message " << i;
    }
}

TEST(Transport, KexMessagesOutOfPlaceEndTheConnection) {
    struct Case {
        Bytes message;
        const char* kind;
    } cases[] = {
        {Writer(31).string("x").take(), "ProtocolError"},
        {Writer(33).take(), "ProtocolError"},
        {Bytes{21}, "ProtocolError"},
    };
    for (const Case& c : cases) {
        Connection conn;
        conn.connect();
        conn.expectReady();
        conn.server.send(c.message);
        conn.link.run();
        ASSERT_NE(conn.link.ended(), nullptr);
        EXPECT_EQ(conn.link.ended()->error->kind(), c.kind);
    }
}

TEST(Transport, EndsWithoutErrorAndStaysEnded) {
    for (bool byServer : {true, false}) {
        Connection conn;
        conn.connect();
        conn.expectReady();
        if (byServer)
            conn.client.peerClosed();
        else
            conn.client.close();
        auto e = conn.client.pollEvent();
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->type, Type::Ended);
        EXPECT_FALSE(e->error.has_value());
        conn.client.close();
        conn.client.peerClosed();
        conn.client.receive(Bytes(64, 1));
        conn.client.sendKeepAlive();
        conn.client.fail(ConnectionError("late"));
        EXPECT_EQ(conn.client.pollEvent(), std::nullopt);
        EXPECT_TRUE(conn.client.takeOutgoing().empty());
        try {
            conn.client.send(serviceRequest());
            ADD_FAILURE() << "send after the end did not throw";
        } catch (const ConnectionStateError& err) {
            EXPECT_EQ(err.text(), "ConnectionStateError(Transport is closed)");
        }
    }
}

TEST(Transport, LogsTraceOnlyTransportMessagesAndNeverSessionPayloads) {
    Connection conn;
    conn.connect();
    conn.expectReady();
    const Bytes password = Writer(50)
                               .string("root")
                               .string("ssh-connection")
                               .string("password")
                               .boolean(false)
                               .string("hunter2-secret")
                               .take();
    conn.client.send(password);
    conn.server.send(Writer(52).take());
    conn.link.run();
    EXPECT_FALSE(conn.logs.any("hunter2"));
    EXPECT_FALSE(conn.logs.any("password"));
    for (const std::string& line : conn.logs.trace)
        EXPECT_TRUE(line.rfind("-> 127.0.0.1:2222: ", 0) == 0 ||
                    line.rfind("<- 127.0.0.1:2222: ", 0) == 0)
            << line;
    EXPECT_TRUE(conn.logs.any("-> 127.0.0.1:2222: SSH-2.0-sshclock_0.1"));
    EXPECT_TRUE(
        conn.logs.any("-> 127.0.0.1:2222: SSH_MSG_KEXINIT kex=[curve25519-sha256@libssh.org"));
    EXPECT_TRUE(conn.logs.any("<- 127.0.0.1:2222: SSH_MSG_KEX_ECDH_REPLY K_S=ssh-ed25519"));
    EXPECT_TRUE(conn.logs.any("-> 127.0.0.1:2222: SSH_MSG_NEWKEYS"));
    EXPECT_TRUE(conn.logs.any("kex algorithm: curve25519-sha256@libssh.org"));
}

// ---- what the server may send, and when ---------------------------------------------------

// The forged end of a whole call: what an attacker who relays a genuine key exchange and drops
// the server's NEWKEYS would inject in clear text.
std::vector<Bytes> injectedCall() {
    return {
        Writer(6).string("ssh-userauth").take(),
        Writer(52).take(),
        Writer(91).uint32(0).uint32(100).uint32(2097152).uint32(32768).take(),
        Writer(99).uint32(0).take(),
        Writer(94).uint32(0).string("forged output\n").take(),
        Writer(98).uint32(0).string("exit-status").boolean(false).uint32(0).take(),
        Writer(96).uint32(0).take(),
        Writer(97).uint32(0).take(),
    };
}

// A client transport and a session wired together as the driver wires them, against the fake
// server: Ready, Message and Ended go to the session, its messages to the transport.
struct Call {
    Connection conn;
    std::unique_ptr<Session> session;
    std::vector<std::string> sessionDebug;
    std::size_t seen = 0;
    int messageEvents = 0;
    std::optional<Error> finished;

    explicit Call(FakeServer::Config config = {}) : conn(std::move(config)) {
        Session::Options o;
        o.username = "alice";
        o.command = "date -s \"x\"";
        o.peer = kPeer;
        o.log.debug = [this](const std::string& l) { sessionDebug.push_back(l); };
        session = std::make_unique<Session>(std::move(o));
    }

    void pump() {
        for (int round = 0; round < 100; ++round) {
            conn.link.run();
            bool moved = false;
            while (seen < conn.link.events.size()) {
                const TransportEvent e = conn.link.events[seen++];
                moved = true;
                if (e.type == Type::Ready)
                    session->transportReady();
                else if (e.type == Type::Message) {
                    ++messageEvents;
                    session->messageReceived(e.message());
                } else if (e.type == Type::Ended)
                    session->transportEnded(e.error);
                drainSession();
            }
            if (!moved)
                return;
        }
    }

    void drainSession() {
        while (auto ev = session->pollEvent()) {
            switch (ev->type) {
            case SessionEvent::Type::SendMessage:
                try {
                    conn.client.send(ev->payload);
                } catch (const Error& e) {
                    session->sendFailed(e);
                }
                break;
            case SessionEvent::Type::AskPassword:
                session->passwordAnswered(SecretBytes{'p', 'w'});
                break;
            case SessionEvent::Type::CloseTransport:
                conn.client.close();
                break;
            case SessionEvent::Type::Finished:
                finished = ev->error;
                break;
            default:
                break;
            }
        }
    }

    // The server's genuine side of a login and a running command, under the current keys.
    void toRunning() {
        for (const Bytes& m : std::vector<Bytes>{
                 Writer(6).string("ssh-userauth").take(), Writer(52).take(),
                 Writer(91).uint32(0).uint32(100).uint32(2097152).uint32(32768).take(),
                 Writer(99).uint32(0).take()}) {
            conn.server.send(m);
            pump();
        }
        ASSERT_EQ(session->phase(), Session::Phase::Running);
    }
};

// Strict key exchange: offered by the client in its first KEXINIT; when the server offers it
// too, its KEXINIT must be its first packet and nothing but key-exchange messages may come
// before its first NEWKEYS (an inserted IGNORE shifts the sequence numbers for a deletion
// later: the Terrapin attack), and both sequence numbers restart at 0 after each NEWKEYS.
// Without the server's marker the old rules hold.
TEST(Transport, StrictKeyExchangeRefusesInsertionsAndRestartsSequenceNumbers) {
    const std::string strictS(profile::kStrictKexServer);
    const Bytes ignore = Writer(2).string("inserted").take();
    const Bytes debugMessage = Writer(4).boolean(false).string("inserted").string("").take();
    struct Case {
        const char* name;
        bool strict;
        std::vector<Bytes> beforeKexInit, beforeNewKeys;
        const char* error; // nullptr: the connection comes up
    } cases[] = {
        {"strict", true, {}, {}, nullptr},
        {"strict, IGNORE before NEWKEYS",
         true,
         {},
         {ignore},
         "ProtocolError(Unexpected message 2 during the strict initial key exchange)"},
        {"strict, DEBUG before NEWKEYS",
         true,
         {},
         {debugMessage},
         "ProtocolError(Unexpected message 4 during the strict initial key exchange)"},
        {"strict, IGNORE before KEXINIT",
         true,
         {ignore},
         {},
         "ProtocolError(Strict key exchange: the server's KEXINIT was not its first packet)"},
        {"not strict, IGNORE before NEWKEYS", false, {}, {ignore}, nullptr},
        {"not strict, IGNORE before KEXINIT", false, {ignore}, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer::Config config;
        if (c.strict)
            config.kex.push_back(strictS);
        config.beforeKexInit = c.beforeKexInit;
        config.beforeNewKeys = c.beforeNewKeys;
        Connection conn(config);
        conn.connect();
        if (c.error) {
            conn.expectEndedWith(c.error);
            EXPECT_FALSE(conn.link.has(Type::Message));
            continue;
        }
        conn.expectReady();
        EXPECT_EQ(conn.server.strictKex, c.strict);
        // Packets after NEWKEYS carry the sequence numbers both sides expect: a service
        // request and its answer pass their MACs, and so does a second exchange.
        conn.client.send(serviceRequest());
        conn.link.run();
        ASSERT_FALSE(conn.server.messages.empty());
        EXPECT_EQ(conn.server.messages.back(), serviceRequest());
        conn.server.send(Writer(6).string("ssh-userauth").take());
        conn.server.startRekey();
        conn.link.run();
        conn.server.send(Writer(6).string("ssh-userauth").take());
        conn.link.run();
        ASSERT_EQ(conn.link.ended(), nullptr) << conn.link.ended()->error->text();
        EXPECT_EQ(conn.server.completedExchanges, 2);
        EXPECT_EQ(conn.messagesReceived().size(), 2u);
    }
}

// The attack: a genuine first exchange is relayed, the server's NEWKEYS dropped, and a whole
// call injected in clear text. Nothing of it reaches the session; the password and the
// command never leave the client.
TEST(Transport, InjectedClearTextBeforeTheServersFirstNewKeysEndsTheConnection) {
    Call call;
    call.conn.server.setHoldNewKeys(true);
    call.conn.client.start();
    call.conn.server.start();
    call.pump();
    ASSERT_TRUE(call.conn.link.has(Type::Ready));
    ASSERT_EQ(call.conn.server.completedExchanges, 1); // our NEWKEYS went out
    // Transport-generic messages are still fine here, and reach no one.
    call.conn.server.send(Writer(2).string("padding").take());
    call.conn.server.send(Writer(4).boolean(false).string("debug text").string("").take());
    call.pump();
    ASSERT_EQ(call.conn.link.ended(), nullptr);
    for (const Bytes& m : injectedCall())
        call.conn.server.send(m); // clear text: the server's keys are not in use yet
    call.pump();

    call.conn.expectEndedWith(
        "ProtocolError(Unexpected message 6 before the server's first SSH_MSG_NEWKEYS)");
    EXPECT_EQ(call.messageEvents, 0);
    ASSERT_TRUE(call.session->finished());
    ASSERT_TRUE(call.finished);
    EXPECT_EQ(call.finished->text(),
              "AuthenticationAbortedError(Connection closed before authentication)");
    EXPECT_TRUE(call.session->result().output.empty());
    EXPECT_FALSE(call.session->result().exitStatus);
    // The service request was held for the server's NEWKEYS and never sent; no user name, no
    // password, no command.
    EXPECT_TRUE(call.conn.server.messages.empty());
}

// The same inside a key exchange the server started while the command runs: what arrives
// between the server's KEXINIT and its NEWKEYS reaches the session only after that NEWKEYS, so
// an exchange that fails (here: another host key) hands on nothing of it and the call fails.
TEST(Transport, SessionMessagesInsideAFailedReExchangeReachNoOne) {
    Call call;
    call.conn.client.start();
    call.conn.server.start();
    call.pump();
    call.toRunning();
    const int before = call.messageEvents;

    call.conn.server.setHostKey(HostKeyKind::Ed25519, 1);
    call.conn.server.startRekey();
    for (const Bytes& m : injectedCall())
        if (m[0] == 94 || (m[0] >= 96 && m[0] <= 98)) // data, exit status, EOF, CLOSE
            call.conn.server.send(m);
    call.pump();

    call.conn.expectEndedWith(
        "HostKeyError(Host key changed in a key re-exchange: ssh-ed25519 key of 51 bytes)");
    EXPECT_EQ(call.messageEvents, before);
    ASSERT_TRUE(call.finished);
    EXPECT_EQ(call.finished->text(),
              "HostKeyError(Host key changed in a key re-exchange: ssh-ed25519 key of 51 bytes)");
    EXPECT_TRUE(call.session->result().output.empty());
    EXPECT_FALSE(call.session->result().exitStatus);
}

// A server that keeps sending channel data during its own re-exchange (asyncssh does): the
// data is handed on after its NEWKEYS, in order, and not before.
TEST(Transport, SessionMessagesInsideAReExchangeComeAfterItsNewKeys) {
    Connection conn;
    conn.connect();
    conn.expectReady();
    conn.server.setHoldNewKeys(true);
    conn.server.startRekey();
    const Bytes a = Writer(94).uint32(0).string("inside 1").take();
    const Bytes b = Writer(94).uint32(0).string("inside 2").take();
    conn.server.send(a);
    conn.server.send(b);
    conn.link.run();
    EXPECT_TRUE(conn.messagesReceived().empty());
    conn.server.releaseNewKeys();
    const Bytes c = Writer(94).uint32(0).string("after").take();
    conn.server.send(c);
    conn.link.run();
    EXPECT_EQ(conn.link.ended(), nullptr);
    EXPECT_EQ(conn.messagesReceived(), (std::vector<Bytes>{a, b, c}));
}

TEST(Transport, ReExchangeMustPresentTheFirstHostKey) {
    struct Case {
        const char* name;
        HostKeyKind kind;
        int variant;
        const char* error; // nullptr: the exchange completes
    } cases[] = {
        {"the same key", HostKeyKind::Ed25519, 0, nullptr},
        {"another key of the same type", HostKeyKind::Ed25519, 1,
         "HostKeyError(Host key changed in a key re-exchange: ssh-ed25519 key of 51 bytes)"},
        {"a key of another type", HostKeyKind::EcdsaP256, 0,
         "HostKeyError(Host key changed in a key re-exchange: ecdsa-sha2-nistp256 key of 104 "
         "bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn;
        conn.connect();
        conn.expectReady();
        conn.server.setHostKey(c.kind, c.variant);
        conn.server.startRekey();
        conn.link.run();
        if (!c.error) {
            EXPECT_EQ(conn.link.ended(), nullptr);
            EXPECT_EQ(conn.server.completedExchanges, 2);
            continue;
        }
        conn.expectEndedWith(c.error);
        // The new keys were never taken into use.
        EXPECT_EQ(conn.server.completedExchanges, 1);
    }
}

// No control character or line break chosen by the server reaches a log line as such.
TEST(Transport, ServerTextIsEscapedInEveryLogLine) {
    auto clean = [](const Logs& logs) {
        for (const auto* lines : {&logs.debug, &logs.trace})
            for (const std::string& l : *lines)
                for (unsigned char ch : l)
                    if (ch < 0x20 || ch == 0x7f)
                        return "control byte " + std::to_string(ch) + " in: " + l;
        return std::string();
    };
    {
        FakeServer::Config config;
        config.greeting = {"Welcome\x1b[2J\x1b]0;owned\x07"};
        config.identification = "SSH-2.0-Evil\x1b[31m\x7f\tx";
        config.kex.push_back("fake\rdebug: Host key accepted");
        Connection conn(config);
        conn.connect();
        conn.expectReady();
        EXPECT_EQ(clean(conn.logs), "");
        EXPECT_TRUE(conn.logs.any("Server identification: SSH-2.0-Evil\\x1b[31m\\x7f\\tx"));
        EXPECT_TRUE(conn.logs.any("fake\\rdebug: Host key accepted"));
    }
    {
        // DISCONNECT before the server's first NEWKEYS: handled by the transport itself.
        Connection conn;
        conn.server.setHoldNewKeys(true);
        conn.connect();
        conn.server.send(
            Writer(1).uint32(2).string("bye\r\ndebug: Host key accepted\x1b[0m").string("").take());
        conn.link.run();
        ASSERT_NE(conn.link.ended(), nullptr);
        EXPECT_EQ(conn.messagesReceived().size(), 0u);
        EXPECT_EQ(clean(conn.logs), "");
        EXPECT_TRUE(conn.logs.any("reason 2: bye\\r\\ndebug: Host key accepted\\x1b[0m"));
    }
}

} // namespace
} // namespace sshclock::ssh
