// The session after login against real servers: how each ends a command (OpenSSH sends the
// exit status before its EOF, asyncssh after it), a server rekey in the middle of a command,
// refused channels and exec requests, and the date -s command of the home screen.

#include <gtest/gtest.h>

#include "interop_support.h"

namespace sshclock::testing {
namespace {

using Session = InteropTest;

struct EndCase {
    const char* name;
    bool asyncssh;
    QStringList args;
    QString command;
    QString output;
    std::optional<int> exitStatus;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class CommandEnd : public InteropTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(CommandEnd, KeepsOutputAndStatus) {
    const EndCase& c = GetParam();
    auto peer = c.asyncssh ? TestPeer::startAsyncSsh(c.args) : TestPeer::startSshd(c.args);
    const Outcome out = runOn(*peer, c.command, knownHosts());
    ASSERT_EQ(out.error, "") << dumpLines(out).toStdString();
    EXPECT_EQ(out.output(), c.output);
    EXPECT_EQ(out.result->exitStatus, c.exitStatus);
    EXPECT_EQ(peer->recordedCommands(), QStringList{c.command});
}

const QString kMixed = QStringLiteral("echo out; write-stderr err; exit 3");

INSTANTIATE_TEST_SUITE_P(
    Servers, CommandEnd,
    ::testing::Values(
        // OpenSSH: DATA, exit-status, EOF, CLOSE.
        EndCase{"SshdStatusBeforeEof", false, {}, kMixed, "out\nerr\n", 3},
        EndCase{"SshdStderrOnly", false, {}, "write-stderr only-err; exit 0", "only-err\n", 0},
        // asyncssh: DATA, EOF, exit-status, CLOSE - the status must still be kept.
        EndCase{"AsyncSshStatusAfterEof", true, {}, kMixed, "out\nerr\n", 3},
        EndCase{
            "AsyncSshStatusWithoutEof", true, {"--behaviour", "no-eof"}, kMixed, "out\nerr\n", 3},
        EndCase{"AsyncSshCloseWithoutEof",
                true,
                {"--behaviour", "close-without-eof"},
                kMixed,
                "out\nerr\n",
                std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// sshd with RekeyLimit 1K starts key exchanges while the command writes: every byte arrives
// in order and the call ends normally.
TEST_F(Session, ServerRekeyDuringACommand) {
    auto peer = TestPeer::startSshd({"--rekey-limit", "1K"});
    const Outcome out =
        runOn(*peer, QStringLiteral("write-bytes 20000; echo; echo done"), knownHosts());
    ASSERT_EQ(out.error, "") << dumpLines(out).toStdString();
    QByteArray expected;
    while (expected.size() < 20000)
        expected += "0123456789abcdef";
    expected.truncate(20000);
    expected += "\ndone\n";
    EXPECT_EQ(out.result->output, expected);
    EXPECT_EQ(out.result->exitStatus, 0);
    // One KEXINIT of the client's per exchange, the first one included.
    EXPECT_GE(peer->serverLogLines("SSH2_MSG_KEXINIT received").size(), 3)
        << peer->serverLog().toStdString();
    EXPECT_EQ(out.passwordAsked, 1);
}

TEST_F(Session, AsyncSshRekeyDuringACommand) {
    auto peer = TestPeer::startAsyncSsh({"--rekey-bytes", "2048"});
    const Outcome out =
        runOn(*peer, QStringLiteral("write-bytes 30000; echo; echo done"), knownHosts());
    ASSERT_EQ(out.error, "") << dumpLines(out).toStdString();
    EXPECT_EQ(out.result->output.size(), 30000 + 6);
    EXPECT_TRUE(out.result->output.endsWith("\ndone\n"));
}

TEST_F(Session, RefusedChannelNamesReasonAndDescription) {
    auto peer = TestPeer::startAsyncSsh({"--behaviour", "refuse-channel"});
    const Outcome out = runOn(*peer, QStringLiteral("echo hi"), knownHosts());
    EXPECT_EQ(out.error, "ChannelOpenError(1: administratively prohibited)");
    EXPECT_TRUE(peer->recordedCommands().isEmpty());
}

TEST_F(Session, RefusedExecFailsTheCall) {
    auto peer = TestPeer::startAsyncSsh({"--behaviour", "refuse-exec"});
    const Outcome out = runOn(*peer, QStringLiteral("echo hi"), knownHosts());
    EXPECT_EQ(out.error, "CommandRefusedError(Failed to execute)");
    EXPECT_EQ(peer->recordedCommands(), QStringList{"echo hi"});
}

// The home screen's command reaches the server byte for byte; the server's verdict on the
// date text decides the exit status, which does not fail the call.
struct DateCase {
    const char* name;
    QStringList args;
    QString command;
    int exitStatus;
    const char* outputHas;
};

void PrintTo(const DateCase& c, std::ostream* os) {
    *os << c.name;
}

class DateCommand : public InteropTest, public ::testing::WithParamInterface<DateCase> {};

TEST_P(DateCommand, ArrivesExactlyAndReportsTheServersVerdict) {
    const DateCase& c = GetParam();
    auto peer = TestPeer::startSshd(c.args);
    const Outcome out = runOn(*peer, c.command, knownHosts());
    ASSERT_EQ(out.error, "") << dumpLines(out).toStdString();
    EXPECT_EQ(peer->recordedCommands(), QStringList{c.command});
    EXPECT_EQ(out.result->exitStatus, c.exitStatus);
    EXPECT_TRUE(out.output().contains(c.outputHas)) << out.output().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DateCommand,
    ::testing::Values(
        DateCase{"Valid", {}, R"(date -s "2024-03-05 08:30:00.000")", 0, "2024"},
        DateCase{"WithMicroseconds", {}, R"(date -s "2024-03-05 08:30:00.000123")", 0, "2024"},
        DateCase{"InvalidText", {}, R"(date -s "2024-13-05 08:30:00.000")", 1, "invalid date"},
        DateCase{"ServerMayNotSetTheClock",
                 {"--date-fails"},
                 R"(date -s "2024-03-05 08:30:00.000")",
                 1,
                 "cannot set date"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Session, NonAsciiCommandIsSentAsUtf8) {
    auto peer = TestPeer::startSshd();
    const QString command = QString::fromUtf8("echo 时间同步 Ö");
    const Outcome out = runOn(*peer, command, knownHosts());
    ASSERT_EQ(out.error, "") << dumpLines(out).toStdString();
    EXPECT_EQ(peer->recordedCommands(), QStringList{command});
    EXPECT_EQ(out.output(), QString::fromUtf8("时间同步 Ö\n"));
}

// Two calls one after the other: two connections, each with its own login.
TEST_F(Session, TwoCallsOpenTwoConnections) {
    auto peer = TestPeer::startSshd();
    for (const char* text : {"echo first", "echo second"}) {
        const Outcome out = runOn(*peer, QString::fromUtf8(text), knownHosts());
        ASSERT_EQ(out.error, "") << dumpLines(out).toStdString();
    }
    EXPECT_EQ(peer->serverLogLines("Accepted password for sshclock-test").size(), 2);
    EXPECT_EQ(peer->serverLogLines("Connection from 127.0.0.1").size(), 2);
}

TEST_F(Session, ClosedPortFailsWithTheSocketError) {
    quint16 port = 0;
    {
        auto peer = TestPeer::startSshd();
        port = peer->port();
    } // stopped: nothing listens there now
    Outcome out;
    RemoteCommandOptions options;
    options.knownHostsPath = knownHosts();
    options.debugSink = [&out](const QString& line) { out.debug << line; };
    options.traceSink = [&out](const QString& line) { out.trace << line; };
    bool asked = false;
    try {
        runTask(runRemoteCommand(
            "127.0.0.1", port, "sshclock-test",
            [&asked]() {
                asked = true;
                return yieldPassword(testPassword());
            },
            "echo hi", options));
        FAIL() << "connected to a closed port";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "SocketException") << e.text();
        EXPECT_NE(e.message().find(std::to_string(port)), std::string::npos) << e.text();
    }
    EXPECT_FALSE(asked);
    EXPECT_TRUE(out.trace.isEmpty()) << "SSH messages on a failed connect";
}

} // namespace
} // namespace sshclock::testing
