// Sets through real sudo (Debian's package) on a real sshd whose date and hwclock are the
// fake server clock's stand-ins. The fixture's sudo rule (sshd_fixture.py --sudo VARIANT)
// allows the test user only the stand-ins by absolute path, and the fixture checks with
// `sudo -l` that the real date and hwclock are refused before the server starts. Cases: the
// right password, NOPASSWD, each way sudo refuses (wrong password, not in sudoers, requiretty,
// no sudo on PATH: one call each, never retried, the clock untouched), the hardware clock on
// and succeeding, on and failing, off; the password in no command, log or trace line.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "clock_probe.h"
#include "fake_clock_support.h"
#include "interop_support.h"

namespace sshclock::testing {
namespace {

using namespace sshclock::clock;

constexpr std::int64_t kS = kNsPerSecond;
constexpr std::int64_t kMs = kNsPerMs;
constexpr std::int64_t kTolerance = 100 * kMs; // see interop_clock_probe_test.cpp

QCoro::Task<std::optional<QString>> password() {
    co_return testPassword();
}

class ClockSudo : public InteropTest {
protected:
    std::unique_ptr<TestPeer> start(const QStringList& args) {
        auto peer = TestPeer::startSshd(QStringList{"--fake-clock"} + args);
        EXPECT_TRUE(FakeClock(*peer).valid());
        return peer;
    }
    ClockTarget target(const TestPeer& peer) const {
        return {peer.host(), peer.port(), peer.user(), [] { return password(); }};
    }
    // Every debug and trace line of every call is kept, to look for the password in.
    ClockProbeOptions options() {
        ClockProbeOptions o;
        o.remote.knownHostsPath = knownHosts();
        o.remote.debugSink = [this](const QString& line) { lines << line; };
        o.remote.traceSink = [this](const QString& line) { lines << line; };
        return o;
    }
    void expectNoPasswordAnywhere(const TestPeer& peer, const ClockSetResult* set = nullptr) {
        const QString pw = testPassword();
        EXPECT_FALSE(lines.isEmpty());
        for (const QString& line : lines)
            EXPECT_FALSE(line.contains(pw)) << line.toStdString();
        for (const QString& command : peer.recordedCommands())
            EXPECT_FALSE(command.contains(pw)) << command.toStdString();
        EXPECT_FALSE(peer.serverLog().contains(pw));
        if (set) {
            EXPECT_FALSE(set->command.contains(pw));
        }
    }
    // The exec call's standard input: a data message that shows the length only.
    bool sentThePasswordLineAsData() const {
        const QString length = QString::number(testPassword().toUtf8().size() + 1);
        for (const QString& line : lines)
            if (line.contains("CHANNEL_DATA") && line.contains(length))
                return true;
        return false;
    }
    QStringList lines;
};

TEST_F(ClockSudo, TheRightPasswordSetsToNowAndToATextThroughSudo) {
    auto peer = start({"--sudo", "password", "--clock-skew", "-300"});
    FakeClock clock(*peer);
    const ClockReading before = runTask(readServerClock(target(*peer), options()));
    EXPECT_NEAR(double(before.offsetNs), double(-300 * kS), double(kTolerance));

    const ClockSetResult now = runTask(setServerClockToNow(target(*peer), before, options()));
    EXPECT_TRUE(now.sudo);
    EXPECT_TRUE(now.command.contains(R"(sudo -S -p "" date -s "+)")) << now.command.toStdString();
    EXPECT_FALSE(now.hwclock);
    ASSERT_EQ(clock.sets().size(), 1);
    const QJsonObject record = clock.sets()[0].toObject();
    EXPECT_EQ(record["euid"].toInt(), 0) << "the stand-in did not run through sudo";
    // Relative to the server's clock when date ran, after sudo's password check: no late set.
    EXPECT_EQ(record["form"].toString(), "relative");
    EXPECT_NEAR(double(clock.skewNs()), 0.0, double(kTolerance));
    EXPECT_NEAR(double(now.residualNs), double(clock.skewNs()), double(kTolerance));
    EXPECT_TRUE(sentThePasswordLineAsData());

    const ClockSetResult text = runTask(
        setServerClockTo(target(*peer), before, CivilDateTime{2024, 3, 5, 8, 30, 0, 0}, options()));
    EXPECT_TRUE(text.command.contains(
        R"(sudo -S -p "" date -s "2024-03-05 08:30:00.000" +sshclock-set=%s.%N; } && )"))
        << text.command.toStdString();
    ASSERT_EQ(clock.sets().size(), 2);
    EXPECT_EQ(clock.sets()[1].toObject()["euid"].toInt(), 0);
    EXPECT_NEAR(double(text.residualNs), 0.0, double(kTolerance));
    // Reading needs no sudo: the probe's own command has none.
    EXPECT_EQ(peer->recordedCommands()[0].toStdString(), probeScript().command);
    expectNoPasswordAnywhere(*peer, &now);
}

TEST_F(ClockSudo, NoPasswordNeededLeavesTheLineUnreadAndStillSets) {
    auto peer = start({"--sudo", "nopasswd", "--clock-skew", "42"});
    FakeClock clock(*peer);
    const ClockReading before = runTask(readServerClock(target(*peer), options()));
    const ClockSetResult now = runTask(setServerClockToNow(target(*peer), before, options()));
    ASSERT_EQ(clock.sets().size(), 1);
    EXPECT_EQ(clock.sets()[0].toObject()["euid"].toInt(), 0);
    EXPECT_NEAR(double(clock.skewNs()), 0.0, double(kTolerance));
    EXPECT_NEAR(double(now.residualNs), 0.0, double(kTolerance));
}

struct RefusalCase {
    const char* name;
    QStringList args;
    const char* sentence; // what the notice says before the server's line
    const char* line;     // the server's first line (part of it)
};

class ClockSudoRefusal : public ClockSudo, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ClockSudoRefusal, IsASudoErrorInPlainWordsAfterOneCallAndTheClockIsUntouched) {
    const RefusalCase& c = GetParam();
    auto peer = start(c.args + QStringList{"--clock-skew", "300"});
    FakeClock clock(*peer);
    const ClockReading before = runTask(readServerClock(target(*peer), options()));
    for (const bool toNow : {true, false}) {
        try {
            if (toNow)
                runTask(setServerClockToNow(target(*peer), before, options()));
            else
                runTask(setServerClockTo(target(*peer), before,
                                         CivilDateTime{2024, 3, 5, 8, 30, 0, 0}, options()));
            FAIL() << "a set sudo refused was reported as done";
        } catch (const SudoError& e) {
            EXPECT_EQ(e.message().rfind(c.sentence, 0), 0u) << e.message();
            const auto at = e.message().find("（服务器: ");
            ASSERT_NE(at, std::string::npos) << e.message();
            EXPECT_NE(e.message().find(c.line, at), std::string::npos) << e.message();
        }
    }
    EXPECT_TRUE(clock.sets().isEmpty());
    EXPECT_EQ(clock.skewNs(), 300 * kS);
    // One read, then each set once: never retried.
    EXPECT_EQ(peer->recordedCommands().size(), 3);
    expectNoPasswordAnywhere(*peer);
}

INSTANTIATE_TEST_SUITE_P(
    Sudo, ClockSudoRefusal,
    ::testing::Values(
        // targetpw: sudo asks for root's password, which the login password is not.
        RefusalCase{"WrongPassword",
                    {"--sudo", "targetpw"},
                    "sudo 没有接受该用户的登录密码",
                    "Sorry, try again."},
        RefusalCase{"NotInSudoers",
                    {"--sudo", "norule"},
                    "服务器不允许该用户通过 sudo 设置时间",
                    "sshclock-test is not in the sudoers file"},
        RefusalCase{"RequireTty",
                    {"--sudo", "requiretty"},
                    "服务器的 sudo 要求终端 (requiretty)",
                    "sudo: sorry, you must have a tty to run sudo"},
        RefusalCase{"NoSudoOnPath",
                    {"--sudo", "password", "--no-sudo-on-path"},
                    "服务器上没有 sudo",
                    "sudo: not found"}),
    [](const auto& info) { return std::string(info.param.name); });

// A date that refuses under sudo is the set's failure as before, not a sudo refusal.
TEST_F(ClockSudo, ADateThatRefusesUnderSudoIsStillAClockSetError) {
    auto peer = start({"--sudo", "password", "--clock-mode", "refuse"});
    const ClockReading before = runTask(readServerClock(target(*peer), options()));
    EXPECT_THROW(runTask(setServerClockToNow(target(*peer), before, options())), ClockSetError);
}

struct HwclockCase {
    const char* name;
    QStringList args;
    bool asked;
    bool written;
};

class ClockSudoHwclock : public ClockSudo, public ::testing::WithParamInterface<HwclockCase> {};

TEST_P(ClockSudoHwclock, FollowsASuccessfulSetAndItsFailureIsReportedNotThrown) {
    const HwclockCase& c = GetParam();
    auto peer = start(c.args + QStringList{"--sudo", "password", "--clock-skew", "60"});
    FakeClock clock(*peer);
    ClockProbeOptions o = options();
    o.hwclock = c.asked;
    const ClockReading before = runTask(readServerClock(target(*peer), o));
    const ClockSetResult set = runTask(setServerClockToNow(target(*peer), before, o));
    // The system time is set either way.
    EXPECT_NEAR(double(clock.skewNs()), 0.0, double(kTolerance));
    EXPECT_NEAR(double(set.residualNs), 0.0, double(kTolerance));
    const QJsonArray runs = clock.hwclockRuns();
    if (!c.asked) {
        EXPECT_FALSE(set.hwclock);
        EXPECT_TRUE(runs.isEmpty());
        EXPECT_FALSE(set.command.contains("hwclock"));
        return;
    }
    ASSERT_TRUE(set.hwclock);
    EXPECT_TRUE(set.hwclock->ran);
    EXPECT_EQ(set.hwclock->ok(), c.written);
    // Its own sudo, with its own copy of the password.
    EXPECT_TRUE(set.command.contains(R"(sudo -S -p "" hwclock --systohc)"))
        << set.command.toStdString();
    ASSERT_EQ(runs.size(), 1);
    EXPECT_EQ(runs[0].toObject()["euid"].toInt(), 0);
    // It copied the clock as set, not as it was.
    EXPECT_NEAR(double(runs[0].toObject()["skew_ns"].toInteger()), 0.0, double(kTolerance));
    if (!c.written) {
        EXPECT_EQ(set.hwclock->status, 1);
        EXPECT_EQ(hwclockFailureText(*set.hwclock),
                  "系统时间已设置，但硬件时钟未写入: hwclock: Cannot access the Hardware Clock via "
                  "any known method.");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sudo, ClockSudoHwclock,
    ::testing::Values(HwclockCase{"OnAndWritten", {}, true, true},
                      HwclockCase{"OnAndFailing", {"--clock-hwclock", "fail"}, true, false},
                      HwclockCase{"Off", {}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The server's lines that errors quote (a reading, date's or sudo's refusal) reach a terminal
// through sshclock-time and the screens' notices: control characters and NUL come out as \xHH,
// so no title is set, no screen cleared, and no text cut short at a NUL.
TEST(ClockProbeErrors, ServerLinesInReadAndSetErrorsAreEscaped) {
    const QByteArray hostile("\x1b]0;TITLE\x07\x1b[2J\x1b[31mred\x1b[0m\0tail", 31);
    const std::string escaped = R"(\x1b]0;TITLE\x07\x1b[2J\x1b[31mred\x1b[0m\x00tail)";
    struct Case {
        const char* name;
        const char* user;
        bool set;
        std::optional<int> status;
        QByteArray output;
        std::string text; // the error's whole text form
    } cases[] = {
        {"no reading", "root", false, 0, hostile + "\n",
         "ClockReadError(the server printed no clock reading: " + escaped + ")"},
        {"date failed to read", "root", false, 1, hostile + "\n",
         "ClockReadError(date exited with status 1: " + escaped + ")"},
        {"date refused the set", "root", true, 1, "date: " + hostile + "\n",
         "ClockSetError(date exited with status 1: date: " + escaped + ")"},
        {"sudo refused", "operator", true, 1,
         "operator is not in the sudoers file. " + hostile + "\n",
         "SudoError(" + sudoFailureSentence(SudoFailure::NotAllowed) +
             "（服务器: operator is not in the sudoers file. " + escaped + "）)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClockProbeOptions o;
        o.run = [&c](QString, qint64, QString, PasswordSource, QString,
                     RemoteCommandOptions) -> QCoro::Task<RemoteCommandResult> {
            co_return RemoteCommandResult{c.output, c.status, std::nullopt};
        };
        const ClockTarget target{"192.0.2.1", 22, c.user, [] { return password(); }};
        std::string text;
        std::size_t whole = 0;
        try {
            if (c.set)
                runTask(setServerClockTo(target, ClockReading{},
                                         CivilDateTime{2024, 3, 5, 8, 30, 0, 0}, o));
            else
                runTask(readServerClock(target, o));
        } catch (const Error& e) {
            text = e.text();
            whole = e.kind().size() + e.message().size() + 2;
        }
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(text.size(), whole) << "cut short";
    }
}

// For "root" the commands are the ones without sudo, byte for byte, and nothing goes to stdin.
TEST(ClockSudoRoot, RootKeepsTheExactCommandsAndSendsNoStandardInput) {
    std::vector<std::pair<QString, bool>> calls; // command, had standard input
    ClockProbeOptions o;
    o.run = [&calls](QString, qint64, QString, PasswordSource, QString command,
                     RemoteCommandOptions options) -> QCoro::Task<RemoteCommandResult> {
        calls.emplace_back(command, options.standardInput.has_value());
        // The read-back agrees with whichever set this is (zone UTC).
        const std::int64_t at = command.contains("2024-03-05")
                                    ? nsFromCivil(CivilDateTime{2024, 3, 5, 8, 30, 0, 0})
                                    : localNowNs();
        const QByteArray now = QByteArray::number(qint64(at / kNsPerSecond)) + "." +
                               QByteArray::number(qint64(at % kNsPerSecond)).rightJustified(9, '0');
        co_return RemoteCommandResult{"sshclock-set=" + now + "\nsshclock=" + now + "\nsshclock=" +
                                          now + "\nsshclock=" + now + "\nsshclock-end=0\n",
                                      0, std::nullopt};
    };
    const ClockTarget root{"192.0.2.1", 22, "root", [] { return password(); }};
    ClockReading before;
    before.offsetNs = -300'123'000'000;
    const ClockSetResult now = runTask(setServerClockToNow(root, before, o));
    const ClockSetResult text =
        runTask(setServerClockTo(root, before, CivilDateTime{2024, 3, 5, 8, 30, 0, 0}, o));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].first.toStdString(),
              setNowScript(before.offsetNs, false, {false, true}, false).command);
    EXPECT_EQ(
        calls[1].first.toStdString(),
        setTextScript(CivilDateTime{2024, 3, 5, 8, 30, 0, 0}, false, {false, true}, false).command);
    EXPECT_FALSE(calls[0].second);
    EXPECT_FALSE(calls[1].second);
    EXPECT_FALSE(now.sudo);
    EXPECT_FALSE(text.sudo);
}

// sshclock-time through sudo, with --hwclock: the JSON names what ran and how each part ended.
struct ToolRun {
    int exitCode = -1;
    QString out, err;
    QJsonObject json() const { return QJsonDocument::fromJson(out.toUtf8()).object(); }
};

ToolRun runTool(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral(SSHCLOCK_TIME_PATH), args);
    EXPECT_TRUE(p.waitForStarted(10000));
    p.write(testPassword().toUtf8() + "\n");
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(60000));
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

TEST_F(ClockSudo, ToolNamesEachStepWithTheHardwareClock) {
    auto peer = start({"--sudo", "password", "--clock-skew", "-60", "--clock-hwclock", "fail"});
    FakeClock clock(*peer);
    const QStringList base{"--known-hosts", knownHosts(), "--json",
                           "--hwclock",     peer->host(), QString::number(peer->port()),
                           peer->user()};
    const ToolRun failedHw = runTool(base + QStringList{"now"});
    // The system time was set, but a step that was asked for failed: exit 1, the hardware
    // clock's failure named, the date step's success kept.
    ASSERT_EQ(failedHw.exitCode, 1) << failedHw.err.toStdString();
    QJsonObject o = failedHw.json();
    EXPECT_EQ(o["ok"], false);
    EXPECT_EQ(o["error"], "HwclockError(系统时间已设置，但硬件时钟未写入: hwclock: Cannot access "
                          "the Hardware Clock via any known method.)");
    EXPECT_EQ(o["sudo"], true);
    const QJsonArray steps = o["steps"].toArray();
    ASSERT_EQ(steps.size(), 2);
    EXPECT_EQ(steps[0].toObject(), (QJsonObject{{"step", "date"}, {"ran", true}, {"ok", true}}));
    EXPECT_EQ(steps[1].toObject()["step"], "hwclock");
    EXPECT_EQ(steps[1].toObject()["ran"], true);
    EXPECT_EQ(steps[1].toObject()["ok"], false);
    EXPECT_EQ(steps[1].toObject()["status"], 1);
    EXPECT_EQ(steps[1].toObject()["message"],
              "hwclock: Cannot access the Hardware Clock via any known method.");
    EXPECT_NEAR(double(clock.skewNs()), 0.0, double(kTolerance));

    clock.set("hwclock", "ok");
    const ToolRun written = runTool(base + QStringList{"set", "2024-03-05 08:30:00"});
    ASSERT_EQ(written.exitCode, 0) << written.err.toStdString();
    o = written.json();
    EXPECT_EQ(o["steps"].toArray()[1].toObject()["ok"], true);
    EXPECT_EQ(clock.hwclockRuns().size(), 2);
    for (const ToolRun* run : {&failedHw, &written})
        EXPECT_FALSE((run->out + run->err).contains(testPassword()));
}

TEST_F(ClockSudo, ToolSaysSudoRefusedAndDateDidNotRun) {
    auto peer = start({"--sudo", "norule"});
    const ToolRun run = runTool({"--known-hosts", knownHosts(), "--json", peer->host(),
                                 QString::number(peer->port()), peer->user(), "now"});
    EXPECT_EQ(run.exitCode, 1);
    const QJsonObject o = run.json();
    EXPECT_EQ(o["ok"], false);
    EXPECT_TRUE(o["error"].toString().startsWith("SudoError(服务器不允许该用户通过 sudo 设置时间"))
        << o["error"].toString().toStdString();
    EXPECT_EQ(
        o["steps"].toArray()[0].toObject(),
        (QJsonObject{{"step", "date"}, {"ran", false}, {"ok", false}, {"sudo_refused", true}}));
    EXPECT_EQ(o["error"].toString(), run.err.trimmed().split('\n').last());
}

} // namespace
} // namespace sshclock::testing
