// sshclock-time end to end against a real sshd with the fake server clock: the JSON object,
// exit codes, the error as the last stderr line, one password line for two connections, and
// `set` texts that never leave this computer unless they are a date-time.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "fake_clock_support.h"
#include "interop_support.h"
#include "tool_run.h"

namespace sshclock::testing {
namespace {

// These tests run the sshclock-time program as a child process against an sshd started by the
// test, and compare what the program says with what the server saw. args() builds the command line
// and passwordLine() the standard input; runTool() runs the program and returns its exit code,
// output and error text. The server's side comes from the peer's recorded commands and log, and
// from FakeClock, which shows the sets that ran and the skew left after them. So a set is checked
// against the clock itself, and a refusal against a log without a connection.
ToolRun runTool(const QStringList& args, const QByteArray& stdinText) {
    return runProgram(QStringLiteral(SSHCLOCK_TIME_PATH), args, stdinText);
}

class ClockTool : public InteropTest {
protected:
    // Options come first, then host, port and user, then the action in rest. Pass json as false to
    // get the plain output, where a failure leaves standard output empty.
    QStringList args(const TestPeer& peer, const QStringList& rest, bool json = true) const {
        QStringList a{"--known-hosts", knownHosts()};
        if (json)
            a << "--json";
        return a + QStringList{peer.host(), QString::number(peer.port()), peer.user()} + rest;
    }
    QByteArray passwordLine() const { return testPassword().toUtf8() + "\n"; }
};

TEST_F(ClockTool, ShowPrintsOneObjectWithTheReading) {
    auto peer = TestPeer::startSshd(
        {"--fake-clock", "--clock-skew", "300", "--clock-zone", "+0800", "--clock-ntp", "yes"});
    const ToolRun run = runTool(args(*peer, {"show"}), passwordLine());
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.out.count('\n'), 1) << "one JSON line: " << run.out.toStdString();
    const QJsonObject o = run.json();
    EXPECT_EQ(o["ok"], true);
    EXPECT_EQ(o["action"], "show");
    // The skew is given in seconds and reported in milliseconds, so 300 becomes 300000. The 100 ms
    // either side leaves room for the time the reading takes.
    EXPECT_NEAR(o["offset_ms"].toDouble(), 300000.0, 100.0);
    EXPECT_GT(o["round_trip_ms"].toDouble(), 0.0);
    EXPECT_EQ(o["zone"], "+0800");
    EXPECT_EQ(o["ntp"], true);
    // A show sets nothing, so the key must be left out altogether.
    EXPECT_FALSE(o.contains("residual_ms"));
    EXPECT_FALSE(o.contains("error"));
    EXPECT_FALSE(run.err.contains("sshclock-pw"));
}

TEST_F(ClockTool, NowSetsAndReportsTheReadBackWithOnePasswordLine) {
    auto peer =
        TestPeer::startSshd({"--fake-clock", "--clock-skew", "-3600", "--clock-ntp", "absent"});
    FakeClock clock(*peer);
    const ToolRun run = runTool(args(*peer, {"now"}), passwordLine());
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QJsonObject o = run.json();
    EXPECT_EQ(o["ok"], true);
    EXPECT_EQ(o["action"], "now");
    EXPECT_NEAR(o["offset_ms"].toDouble(), -3600000.0, 100.0); // as read, before the set
    // o is const, so a key that is not there would read as Undefined, which differs from Null: the
    // tool has to write "ntp": null when the server has no NTP answer.
    EXPECT_EQ(o["ntp"], QJsonValue::Null);
    // The reported residual is held against the skew the fake clock really has left, divided by
    // 1e6 to turn nanoseconds into milliseconds. The next check is in nanoseconds, so its 100e6 is
    // the same 100 ms.
    EXPECT_NEAR(o["residual_ms"].toDouble(), double(clock.skewNs()) / 1e6, 100.0);
    EXPECT_NEAR(double(clock.skewNs()), 0.0, 100e6);
    // One command reads and one sets, over a login each, though standard input held a single
    // password line: the tool has to keep the password for the second login.
    EXPECT_EQ(peer->recordedCommands().size(), 2);
    EXPECT_EQ(peer->serverLogLines("Accepted password").size(), 2);
}

TEST_F(ClockTool, SetRunsTheDateCommandWithTheTextWrittenAgain) {
    auto peer = TestPeer::startSshd({"--fake-clock", "--clock-zone", "+0800"});
    FakeClock clock(*peer);
    const ToolRun run = runTool(args(*peer, {"set", "2024-03-05 08:30:00.5"}), passwordLine());
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QJsonObject o = run.json();
    // The tool formats the parsed time anew rather than passing the argument on: ".5" comes back
    // as ".500", here and in the command below.
    EXPECT_EQ(o["set_text"], "2024-03-05 08:30:00.500");
    // The text carries no zone and the server is at +0800. Mixing up the zones would show here as
    // eight hours, 28800000 ms.
    EXPECT_NEAR(o["residual_ms"].toDouble(), 0.0, 100.0);
    ASSERT_EQ(peer->recordedCommands().size(), 2);
    // Command 0 is the reading, command 1 the set. What follows && runs only if the set succeeded.
    EXPECT_TRUE(peer->recordedCommands()[1].contains(
        R"(sudo -S -p "" date -s "2024-03-05 08:30:00.500" +sshclock-set=%s.%N; } && )"))
        << peer->recordedCommands()[1].toStdString();
    EXPECT_EQ(clock.sets().size(), 1);
}

TEST_F(ClockTool, ATextThatIsNotADateTimeIsRefusedBeforeConnecting) {
    auto peer = TestPeer::startSshd({"--fake-clock"});
    // The set command puts the text between double quotes, so these try a closing quote,
    // separators, a substitution and a line break. The rest are a day that 2023 lacks, a valid
    // time inside quotes, and "now", a word date itself would take but set must not.
    const char* texts[] = {"2024-03-05 08:30:00\"; reboot; \"",
                           "2024-03-05 08:30:00; reboot",
                           "$(reboot)",
                           "2024-03-05 08:30:00\nreboot",
                           "2023-02-29 12:00:00",
                           "'2024-03-05 08:30:00'",
                           "now"};
    for (const char* text : texts) {
        const ToolRun run = runTool(args(*peer, {"set", QString::fromUtf8(text)}), passwordLine());
        // Exit code 2 is for a wrong argument; 1 is for a call that was tried and failed.
        EXPECT_EQ(run.exitCode, 2) << text;
        EXPECT_TRUE(run.lastErrLine().startsWith("DateTimeTextError(")) << run.err.toStdString();
        EXPECT_EQ(run.json()["ok"], false);
        EXPECT_EQ(run.json()["error"].toString(), run.lastErrLine());
    }
    // One server serves the whole loop, so this single look at its log covers all seven texts.
    EXPECT_TRUE(peer->serverLogLines("Connection from").isEmpty()) << "a refused text connected";
}

TEST_F(ClockTool, FailuresExitOneWithTheErrorLastAndTheReadingKept) {
    auto peer =
        TestPeer::startSshd({"--fake-clock", "--clock-skew", "300", "--clock-mode", "refuse"});
    const ToolRun refused = runTool(args(*peer, {"now"}), passwordLine());
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.lastErrLine(), "ClockSetError(date exited with status 1: date: cannot set "
                                     "date: Operation not permitted)");
    EXPECT_EQ(refused.json()["ok"], false);
    // The reading came before the refused set, so the failure still reports it: 300 s as 300000
    // ms.
    EXPECT_NEAR(refused.json()["offset_ms"].toDouble(), 300000.0, 100.0);
    EXPECT_EQ(refused.json()["residual_ms"], QJsonValue::Null);

    const ToolRun wrong = runTool(args(*peer, {"show"}, false), "wrong-pw-Zebra\n");
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_EQ(wrong.out, "");
    EXPECT_EQ(wrong.lastErrLine(), "AuthenticationFailedError(All authentication methods failed)");
}

TEST_F(ClockTool, APortIsDecimalFrom1To65535AndNothingElse) {
    auto peer = TestPeer::startSshd({"--fake-clock"});
    const QString port = QString::number(peer->port());
    // Apart from "0", these spell the server's real port in another way (2222 would be 0x8ae,
    // +2222, 02222 and " 2222 "). A lenient parser would therefore reach the server and leave a
    // connection in its log.
    for (const QString& text : {QStringLiteral("0x%1").arg(peer->port(), 0, 16), "+" + port,
                                "0" + port, " " + port + " ", QStringLiteral("0")}) {
        const ToolRun run = runTool(
            {"--known-hosts", knownHosts(), "--json", peer->host(), text, peer->user(), "show"},
            passwordLine());
        EXPECT_EQ(run.exitCode, 2) << text.toStdString(); // a wrong argument
        EXPECT_EQ(run.lastErrLine(),
                  "FormatException(not a port (a decimal number from 1 to 65535): \"" + text +
                      "\")");
    }
    EXPECT_TRUE(peer->serverLogLines("Connection from").isEmpty()) << "a refused port connected";
}

// No password line: standard input empty, or closed (then fd 0 is never read: a socket the
// tool opens later could take it).
TEST_F(ClockTool, NoPasswordOnStandardInputSaysSo) {
    auto peer = TestPeer::startSshd({"--fake-clock"});
    const QStringList a = args(*peer, {"show"}, false);
    // Here standard input is open but ends at once, which has its own message, unlike the closed
    // one below.
    const ToolRun empty = runTool(a, "");
    EXPECT_EQ(empty.exitCode, 1);
    EXPECT_EQ(empty.lastErrLine(),
              "NoPasswordError(no password: standard input held no password line, and the server "
              "accepted no login without one)");
    QProcess closed;
    // QProcess gives its child a pipe as standard input, so a shell closes fd 0 first. The word
    // after the script is $0, the tool's path, and the rest become "$@". With exec the tool
    // replaces the shell, so the exit code and error text are its own.
    closed.start("/bin/sh", QStringList{"-c", "exec \"$0\" \"$@\" <&-", SSHCLOCK_TIME_PATH} + a);
    ASSERT_TRUE(closed.waitForFinished(60000));
    EXPECT_EQ(closed.exitCode(), 1);
    EXPECT_EQ(QString::fromUtf8(closed.readAllStandardError()).trimmed().split('\n').last(),
              "NoPasswordError(no password: standard input is closed, and the server accepted no "
              "login without one)");
    // Neither run may offer the server an empty password in place of the missing one.
    EXPECT_TRUE(peer->serverLogLines("Failed password").isEmpty());
}

TEST_F(ClockTool, PlainOutputNamesEachFigure) {
    auto peer = TestPeer::startSshd({"--fake-clock", "--clock-mode", "busybox"});
    const ToolRun run = runTool(args(*peer, {"show"}, false), passwordLine());
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.startsWith("offset_ms: ")) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("(read to the second)")) << run.out.toStdString();
    // The newlines on both sides make this match a whole line, not part of another.
    EXPECT_TRUE(run.out.contains("\nntp: off\n")) << run.out.toStdString();
}

// -i with an encrypted key: the passphrase is the second stdin line, the password (for sudo)
// the first; the login itself is by key (the server takes no password).
TEST_F(ClockTool, ShowWithAnEncryptedKey) {
    openToTheTestUser(_dir.path());
    const QString key = makeTestKey(tempPath("id"), "ecdsa", 256, "time tool phrase");
    // With password logins off, the first standard input line cannot get the tool in; the key has
    // to be unlocked with the second.
    auto peer = TestPeer::startSshd(
        {"--fake-clock", "--clock-skew", "30", "-o", "PubkeyAuthentication=yes", "-o",
         "AuthorizedKeysFile=" + writeAuthorizedKeys(tempPath("authorized_keys"), {key}), "-o",
         "PasswordAuthentication=no"});
    const ToolRun run = runTool(QStringList{"-i", key} + args(*peer, {"show"}),
                                passwordLine() + "time tool phrase\n");
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_NEAR(run.json()["offset_ms"].toDouble(), 30000.0, 200.0) << run.out.toStdString();
    // A show needs one connection, so one key login, where a set has two.
    EXPECT_EQ(peer->serverLogLines("Accepted publickey for sshclock-test").size(), 1);
    EXPECT_FALSE((run.out + run.err).contains("time tool phrase"));
}

} // namespace
} // namespace sshclock::testing
