// Output handed on as it arrives (RemoteCommandOptions::outputSink, and sshclock-exec's
// stdout) against real servers: outputs larger than the channel window, key exchanges in the
// middle of them, and a sink that gives up.
#include <gtest/gtest.h>

#include <QProcess>

#include "interop_support.h"

namespace sshclock::testing {
namespace {

SSHCLOCK_ERROR_KIND(OutputError);

// More than twice the 2 MiB window, so the call only ends if every window adjust went out.
constexpr int kBulk = 5 * 1000 * 1000;
const QString kBulkCommand = QStringLiteral("echo start; write-bytes %1; echo end").arg(kBulk);

QByteArray bulkExpected() {
    QByteArray pattern;
    while (pattern.size() < kBulk)
        pattern += "0123456789abcdef";
    pattern.truncate(kBulk);
    return "start\n" + pattern + "end\n";
}

struct StreamCase {
    const char* name;
    bool asyncssh;
    QStringList args;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

class OutputSink : public InteropTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(OutputSink, GetsEveryByteInOrderAndNothingIsCollected) {
    const StreamCase& c = GetParam();
    auto peer = c.asyncssh ? TestPeer::startAsyncSsh(c.args) : TestPeer::startSshd(c.args);
    QByteArray streamed;
    int pieces = 0;
    RemoteCommandOptions options;
    options.knownHostsPath = knownHosts();
    options.debug = options.trace = false; // the data path as sshclock-exec runs it
    options.outputSink = [&](QByteArrayView data) {
        streamed.append(data);
        ++pieces;
    };
    PasswordSource source = [] { return yieldPassword(testPassword()); };
    const RemoteCommandResult result = runTask(runRemoteCommand(
        peer->host(), peer->port(), peer->user(), source, kBulkCommand, std::move(options)));
    EXPECT_TRUE(result.output.isEmpty());
    EXPECT_EQ(result.exitStatus, 0);
    ASSERT_EQ(streamed.size(), bulkExpected().size());
    EXPECT_TRUE(streamed == bulkExpected());
    EXPECT_GT(pieces, kBulk / 32768);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, OutputSink,
    ::testing::Values(StreamCase{"sshd", false, {}},
                      StreamCase{"sshd_rekey_every_256K", false, {"--rekey-limit", "256K"}},
                      StreamCase{"asyncssh_rekey_every_64K", true, {"--rekey-bytes", "65536"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A sink that cannot take the data ends the call with the sink's own error.
TEST_F(InteropTest, AFailingOutputSinkEndsTheCallWithItsError) {
    auto peer = TestPeer::startSshd();
    int calls = 0;
    RemoteCommandOptions options;
    options.knownHostsPath = knownHosts();
    options.debug = options.trace = false;
    options.outputSink = [&](QByteArrayView) {
        ++calls;
        throw OutputError("cannot write the output: Broken pipe");
    };
    PasswordSource source = [] { return yieldPassword(testPassword()); };
    try {
        runTask(runRemoteCommand(peer->host(), peer->port(), peer->user(), source, kBulkCommand,
                                 std::move(options)));
        ADD_FAILURE() << "the call completed";
    } catch (const Error& e) {
        EXPECT_EQ(e.text(), "OutputError(cannot write the output: Broken pipe)");
    }
    EXPECT_EQ(calls, 1);
}

// sshclock-exec writes the output to stdout as it comes: exactly the bytes, in order.
TEST_F(InteropTest, ExecToolWritesBulkOutputExactly) {
    auto peer = TestPeer::startSshd();
    QProcess p;
    p.start(QStringLiteral(SSHCLOCK_EXEC_PATH),
            {"--known-hosts", knownHosts(), peer->host(), QString::number(peer->port()),
             peer->user(), kBulkCommand});
    ASSERT_TRUE(p.waitForStarted(10000));
    p.write(testPassword().toUtf8() + "\n");
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(60000));
    const QByteArray err = p.readAllStandardError();
    EXPECT_EQ(p.exitCode(), 0) << err.toStdString();
    EXPECT_EQ(err, "exit-status: 0\n");
    const QByteArray out = p.readAllStandardOutput();
    ASSERT_EQ(out.size(), bulkExpected().size());
    EXPECT_TRUE(out == bulkExpected());
}

} // namespace
} // namespace sshclock::testing
