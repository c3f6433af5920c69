#pragma once

// Real SSH servers on loopback for tests: a private OpenSSH sshd or an asyncssh server, started
// per test from tests/interop/peers/ and stopped (by PID) when the TestPeer goes away. See
// tests/interop/README.md.
//
//   SSHCLOCK_REQUIRE_TEST_PEERS();                      // fails (CI) or skips (no root)
//   auto peer = sshclock::testing::TestPeer::startSshd({"--ciphers", "aes256-ctr"});
//   runRemoteCommand(peer->host(), peer->port(), peer->user(), ..., "echo hi");
//   EXPECT_EQ(peer->recordedCommands(), QStringList{"echo hi"});

#include <chrono>
#include <memory>

#include <QJsonObject>
#include <QString>
#include <QStringList>

class QProcess;

namespace sshclock::testing {

class TestPeer {
public:
    // Starts tests/interop/peers/sshd_fixture.py (or asyncssh_server.py) with `args` and waits
    // until it listens. Throws std::runtime_error with the peer's own error text on failure.
    static std::unique_ptr<TestPeer> startSshd(const QStringList& args = {});
    static std::unique_ptr<TestPeer> startAsyncSsh(const QStringList& args = {});

    ~TestPeer(); // stop()
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const;
    QString user() const;     // "sshclock-test"
    QString password() const; // "sshclock-pw-Ö1"

    // Every command the server was asked to run, oldest first (one per line of the record).
    QStringList recordedCommands() const;
    // The server's log: sshd's -E file at LogLevel DEBUG1, or the asyncssh server's event log
    // (one JSON object a line: auth attempts, channel and global requests).
    QString serverLog() const;
    // Lines of serverLog() that contain `needle`.
    QStringList serverLogLines(const QString& needle) const;
    // The OpenSSH public-key line ("ssh-ed25519 AAAA... comment") of a cached host key:
    // "ed25519", "rsa", "ecdsa256", "ecdsa384", "ecdsa521", "ed25519-alt", "rsa-alt".
    QString publicKeyLine(const QString& keyName) const;
    // Everything the peer announced (port, pid, dir, record, log, host_keys, ...).
    const QJsonObject& info() const { return _info; }

    // Stops the peer (SIGTERM to its PID, then SIGKILL after 5 s) and waits for it. The peer
    // removes its work directory, so read the record and log before. Idempotent.
    void stop();

private:
    TestPeer() = default;
    static std::unique_ptr<TestPeer> start(const QString& script, const QStringList& args);

    std::unique_ptr<QProcess> _process;
    QJsonObject _info;
    bool _holdsSharedRule = false; // holds the sudo rule's lock shared (sshd_fixture.py)
};

// Empty when the peers can run here; otherwise why not (no test user, no /run/sshd, no sshd
// binary, no python3-asyncssh), with the command that fixes it.
QString testPeerProblem();
// True when a missing peer set-up should skip rather than fail: not root (so the set-up script
// could not have run) and not in CI (the CI variable unset).
bool mayskipWithoutPeers();

// The test user's password, as scripts/setup-test-peers.sh sets it.
QString testPassword();

} // namespace sshclock::testing

// At the top of a test that needs a real server. In CI, or as root, a missing set-up FAILS the
// test with the reason; a developer without root gets a skip with the same reason.
#define SSHCLOCK_REQUIRE_TEST_PEERS()                                                              \
    do {                                                                                           \
        const QString problem_ = ::sshclock::testing::testPeerProblem();                           \
        if (!problem_.isEmpty()) {                                                                 \
            if (::sshclock::testing::mayskipWithoutPeers())                                        \
                GTEST_SKIP() << problem_.toStdString();                                            \
            FAIL() << problem_.toStdString();                                                      \
        }                                                                                          \
    } while (0)
