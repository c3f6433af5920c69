// Output handed on as it arrives (RemoteCommandOptions::outputSink, and sshclock-exec's
// stdout) against real servers: outputs larger than the channel window, key exchanges in the
// middle of them, and a sink that gives up. Then what the clock probe and sudo use: standard
// input for the command, arrival times, low latency and keep-alive round trips.
#include <gtest/gtest.h>

#include <thread>

#include <QElapsedTimer>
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

// --- standard input, arrival times, low latency, keep-alive round trips ---------------------

struct CallRun {
    std::optional<RemoteCommandResult> result;
    std::string error;
    QStringList lines; // debug and trace
    bool anyLineHas(const QString& text) const {
        for (const QString& line : lines)
            if (line.contains(text))
                return true;
        return false;
    }
};

CallRun runWith(const TestPeer& peer, const QString& command, RemoteCommandOptions options) {
    CallRun run;
    options.debug = options.trace = true;
    options.debugSink = [&run](const QString& line) { run.lines << line; };
    options.traceSink = [&run](const QString& line) { run.lines << line; };
    PasswordSource source = [] { return yieldPassword(testPassword()); };
    try {
        run.result = runTask(runRemoteCommand(peer.host(), peer.port(), peer.user(), source,
                                              command, std::move(options)));
    } catch (const Error& e) {
        run.error = e.text();
    }
    return run;
}

// A cancel while the command runs hangs up at once and fails the call: never a success.
TEST_F(InteropTest, ACancelWhileTheCommandRunsFailsTheCall) {
    auto peer = TestPeer::startSshd();
    auto control = std::make_shared<RemoteCommandControl>();
    RemoteCommandOptions options;
    options.knownHostsPath = knownHosts();
    options.control = control;
    options.outputSink = [control](QByteArrayView) { control->cancel(); };
    QElapsedTimer t;
    t.start();
    const CallRun run = runWith(*peer, "echo started; sleep 20; echo late", std::move(options));
    EXPECT_LT(t.elapsed(), 10000);
    EXPECT_EQ(run.error, "ConnectionError(Cancelled)");
    EXPECT_FALSE(run.result);
    EXPECT_TRUE(run.anyLineHas("cancelled while running"));
}

struct InputCase {
    const char* name;
    bool asyncssh;
    int bulk; // bytes of input after the password line; more than the 2 MiB window waits for
              // the server's WINDOW_ADJUST
};

void PrintTo(const InputCase& c, std::ostream* os) {
    *os << c.name;
}

class StandardInput : public InteropTest, public ::testing::WithParamInterface<InputCase> {};

// `cat` gives back exactly what the command read; the input's bytes are in no log line.
TEST_P(StandardInput, ReachesTheCommandExactlyThenEof) {
    const InputCase& c = GetParam();
    auto peer = c.asyncssh ? TestPeer::startAsyncSsh() : TestPeer::startSshd();
    QString text = QStringLiteral("Sud0-line-pw-\u00d6\n");
    for (int i = 0; text.size() < 16 + c.bulk; ++i)
        text += QChar('A' + i % 23);
    const QByteArray input = text.toUtf8();
    RemoteCommandOptions options;
    options.knownHostsPath = knownHosts();
    options.standardInput = secretUtf8(text);
    // Through a sink: a call without one keeps only the first 1 MiB of the output.
    QByteArray output;
    options.outputSink = [&output](QByteArrayView data) { output += data; };
    const CallRun run = runWith(*peer, "cat", std::move(options));
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.result->exitStatus, 0);
    EXPECT_EQ(run.result->outputBytes, quint64(input.size()));
    ASSERT_EQ(output.size(), input.size());
    EXPECT_TRUE(output == input);
    EXPECT_TRUE(
        run.anyLineHas(QStringLiteral("sending standard input: %1 bytes").arg(input.size())));
    for (const QString& line : run.lines)
        EXPECT_FALSE(line.contains("Sud0")) << line.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Peers, StandardInput,
                         ::testing::Values(InputCase{"sshd_line", false, 0},
                                           InputCase{"sshd_past_the_window", false, 3000000},
                                           InputCase{"asyncssh_line", true, 0},
                                           InputCase{"asyncssh_past_the_window", true, 3000000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Low latency on, each piece of output with its arrival time, and a keep-alive sent on demand
// when the first piece arrives: timed, and answered long before the second piece (sent a
// second later) arrives.
TEST_F(InteropTest, ArrivalTimesLowLatencyAndAKeepAliveRoundTrip) {
    using Clock = std::chrono::steady_clock;
    auto peer = TestPeer::startSshd();
    auto control = std::make_shared<RemoteCommandControl>();
    EXPECT_FALSE(control->sendKeepAlive()) << "no call yet";
    struct Piece {
        QByteArray data;
        Clock::time_point arrived, handed;
    };
    std::vector<Piece> pieces;
    std::vector<std::chrono::nanoseconds> roundTrips;
    std::vector<std::string> order;
    bool sent = false;
    RemoteCommandOptions options;
    options.knownHostsPath = knownHosts();
    options.lowLatency = true;
    options.control = control;
    options.timedOutputSink = [&](QByteArrayView data, Clock::time_point arrived) {
        pieces.push_back({data.toByteArray(), arrived, Clock::now()});
        order.push_back("output");
        if (!sent)
            sent = control->sendKeepAlive();
    };
    options.keepAliveRoundTrip = [&](std::chrono::nanoseconds rtt) {
        roundTrips.push_back(rtt);
        order.push_back("keep-alive");
    };
    const Clock::time_point start = Clock::now();
    const CallRun run = runWith(*peer, "echo a; sleep 1; echo b", std::move(options));
    const Clock::time_point end = Clock::now();
    ASSERT_EQ(run.error, "");
    EXPECT_TRUE(run.result->output.isEmpty());
    EXPECT_EQ(run.result->exitStatus, 0);
    EXPECT_TRUE(run.anyLineHas("low latency: TCP_NODELAY on, TCP_QUICKACK on"));
    EXPECT_TRUE(sent);
    EXPECT_FALSE(control->sendKeepAlive()) << "the call is over";

    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].data, "a\n");
    EXPECT_EQ(pieces[1].data, "b\n");
    for (const Piece& p : pieces) {
        EXPECT_LE(start, p.arrived);
        EXPECT_LE(p.arrived, p.handed);
        EXPECT_LE(p.handed, end);
    }
    EXPECT_GE(pieces[1].arrived - pieces[0].arrived, std::chrono::milliseconds(500));
    ASSERT_EQ(roundTrips.size(), 1u);
    EXPECT_GT(roundTrips[0].count(), 0);
    EXPECT_EQ(order, (std::vector<std::string>{"output", "keep-alive", "output"}));
}

// With low latency each piece carries the kernel's receive time: a reply that sits in the
// socket while this event loop is busy elsewhere (here: the sink itself, for 700 ms) is not
// stamped with the moment the loop got to it, which would put a clock reading that much late.
TEST_F(InteropTest, ArrivalTimesAreTheKernelsNotTheBusyLoops) {
    using Clock = std::chrono::steady_clock;
    auto peer = TestPeer::startSshd();
    std::vector<std::pair<QByteArray, Clock::time_point>> pieces;
    RemoteCommandOptions options;
    options.knownHostsPath = knownHosts();
    options.lowLatency = true;
    options.timedOutputSink = [&](QByteArrayView data, Clock::time_point arrived) {
        pieces.emplace_back(data.toByteArray(), arrived);
        if (pieces.size() == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
    };
    const CallRun run = runWith(*peer, "echo a; sleep 0.05; echo b", std::move(options));
    ASSERT_EQ(run.error, "");
    EXPECT_TRUE(run.anyLineHas("kernel receive times on"));
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].first, "a\n");
    EXPECT_EQ(pieces[1].first, "b\n");
    const auto apart = pieces[1].second - pieces[0].second;
    EXPECT_GE(apart, std::chrono::milliseconds(40));
    EXPECT_LT(apart, std::chrono::milliseconds(400))
        << "b was stamped when the loop read it, not when it arrived";
}

// Without the new options a call sets no socket option and sends no channel data.
TEST_F(InteropTest, ADefaultCallSetsNoSocketOption) {
    auto peer = TestPeer::startSshd();
    RemoteCommandOptions options;
    options.knownHostsPath = knownHosts();
    const CallRun run = runWith(*peer, "echo hi", std::move(options));
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.result->output, "hi\n");
    EXPECT_FALSE(run.anyLineHas("low latency"));
    for (const QString& line : run.lines)
        EXPECT_FALSE(line.startsWith("-> ") && line.contains("SSH_MSG_CHANNEL_DATA"))
            << "channel data sent: " << line.toStdString();
}

} // namespace
} // namespace sshclock::testing
