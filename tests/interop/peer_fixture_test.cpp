// The peer helper itself: a started sshd listens on the announced port and speaks SSH, and
// stopping it takes its work directory away. Needs no client, so it runs before one exists.
#include <gtest/gtest.h>

#include <QDir>
#include <QTcpSocket>

#include "peer_fixture.h"

using sshclock::testing::TestPeer;

namespace {

QByteArray readIdentification(quint16 port) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(5000))
        return "connect failed: " + socket.errorString().toUtf8();
    while (!socket.canReadLine() && socket.waitForReadyRead(5000)) {
    }
    return socket.readLine();
}

} // namespace

TEST(PeerFixture, SshdListensAnnouncesAndCleansUp) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto peer = TestPeer::startSshd({"--ciphers", "aes256-ctr"});
    ASSERT_GT(peer->port(), 0);
    EXPECT_EQ(peer->user(), "sshclock-test");
    EXPECT_EQ(peer->password(), sshclock::testing::testPassword());
    EXPECT_TRUE(readIdentification(peer->port()).startsWith("SSH-2.0-OpenSSH_"));
    EXPECT_TRUE(peer->recordedCommands().isEmpty());
    EXPECT_TRUE(peer->publicKeyLine("ed25519-alt").startsWith("ssh-ed25519 AAAA"));
    const QString dir = peer->info().value("dir").toString();
    ASSERT_TRUE(QDir(dir).exists());
    peer->stop();
    EXPECT_FALSE(QDir(dir).exists());
}

TEST(PeerFixture, SshdRefusesAListItDoesNotKnow) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    // OpenSSH has no -96 MACs: the fixture reports sshd's own complaint instead of hanging.
    try {
        TestPeer::startSshd({"--macs", "hmac-sha2-256-96"});
        FAIL() << "sshd started with a MAC it does not implement";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Bad SSH2 mac"), std::string::npos) << e.what();
    }
}

TEST(PeerFixture, AsyncSshListens) {
    SSHCLOCK_REQUIRE_TEST_PEERS();
    auto peer = TestPeer::startAsyncSsh({"--macs", "hmac-sha2-512-96"});
    EXPECT_TRUE(readIdentification(peer->port()).startsWith("SSH-2.0-AsyncSSH_"));
}
