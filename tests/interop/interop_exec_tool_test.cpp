// sshclock-exec end to end against a real sshd: password on stdin, output on stdout,
// "exit-status: N" and the error text on stderr, exit code 0 when the call completed and 1
// when it failed, and the known_hosts file it is pointed at.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <QFile>
#include <QProcess>

#include "interop_support.h"

namespace sshclock::testing {
namespace {

// These tests start the sshclock-exec program as a child process against their own sshd and look
// at its exit code, its two output streams and what the server logged or recorded. Most go through
// runExec(), which feeds standard input, closes it, waits and returns an ExecRun; the concurrent
// test drives QProcess itself, since its processes must overlap. The known_hosts file is shared
// state: the tool writes it, or a test fills it beforehand to provoke a mismatch. Key logins are a
// table of cases run by one parameterised test.
struct ExecRun {
    int exitCode = -1;
    QString out, err;
    // Trimming drops the final newline, so last() is the last line of text and not an empty
    // string. With no error output the list still holds one empty string, so last() stays valid.
    QStringList errLines() const { return err.trimmed().split('\n'); }
};

ExecRun runExec(const QStringList& args, const QByteArray& stdinText) {
    QProcess p;
    p.start(QStringLiteral(SSHCLOCK_EXEC_PATH), args);
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(p.waitForStarted(10000));
    p.write(stdinText);
    // Ends the input, so a tool looking for a further line, such as a passphrase, meets the end of
    // input and does not wait.
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(60000));
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

using ExecTool = InteropTest;

TEST_F(ExecTool, CompletedCallExitsZeroAndReportsTheStatus) {
    auto peer = TestPeer::startSshd();
    // Debug and trace are both on so that the password check below searches the fullest diagnostic
    // output.
    const ExecRun run =
        runExec({"--debug", "--trace", "--known-hosts", knownHosts(), peer->host(),
                 QString::number(peer->port()), peer->user(), "echo out; write-stderr err; exit 3"},
                testPassword().toUtf8() + "\n");
    // The remote command's 3 is reported as text only; the tool's own exit code says that the call
    // completed.
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    // The remote standard error arrives on the tool's standard output too, after the line written
    // before it.
    EXPECT_EQ(run.out, "out\nerr\n");
    EXPECT_EQ(run.errLines().last(), "exit-status: 3") << run.err.toStdString();
    EXPECT_FALSE(run.err.contains("sshclock-pw")) << "password in the diagnostic output";
    EXPECT_TRUE(QFile(knownHosts()).size() > 0) << "--known-hosts file not written";
}

TEST_F(ExecTool, FailedCallExitsOneWithTheErrorLast) {
    auto peer = TestPeer::startSshd();
    const ExecRun run = runExec({"--known-hosts", knownHosts(), peer->host(),
                                 QString::number(peer->port()), peer->user(), "echo hi"},
                                "wrong-pw-Zebra\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.errLines().last(), "AuthenticationFailedError(All authentication methods failed)")
        << run.err.toStdString();
}

TEST_F(ExecTool, ChangedKeyInTheGivenKnownHostsAborts) {
    // The server offers only an ed25519 host key, the same type as the record written below. The
    // tool thus meets a changed key, not one of a type it has no record for.
    auto peer = TestPeer::startSshd({"--host-key-algorithms", "ssh-ed25519"});
    QFile f(knownHosts());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The [host]:port form is how known_hosts names a port other than 22. section() keeps the
    // first two words, key type and key, and drops whatever follows.
    f.write(QString("[127.0.0.1]:%1 %2\n")
                .arg(peer->port())
                .arg(peer->publicKeyLine("ed25519-alt").section(' ', 0, 1))
                .toUtf8());
    // Closing writes the buffered record to disk, which must happen before the tool reads the
    // file.
    f.close();
    const ExecRun run = runExec({"--known-hosts", knownHosts(), peer->host(),
                                 QString::number(peer->port()), peer->user(), "echo hi"},
                                testPassword().toUtf8() + "\n");
    // The password is the right one, so only the host key can make this run fail.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.errLines().last(),
              "AuthenticationAbortedError(Connection closed before authentication)")
        << run.err.toStdString();
    EXPECT_TRUE(peer->recordedCommands().isEmpty());
}

// Several processes that meet the same new host at once (the app and sshclock-exec, say) must
// leave one record: the store locks the file around its read-check-write.
TEST_F(ExecTool, ConcurrentProcessesRememberANewHostOnce) {
    auto peer = TestPeer::startSshd();
    // A QProcess cannot be copied or moved, so the vector holds pointers.
    std::vector<std::unique_ptr<QProcess>> runs;
    // All six are started before any is waited for; waiting inside this loop would run them one
    // after another and test no locking.
    for (int i = 0; i < 6; ++i) {
        auto p = std::make_unique<QProcess>();
        p->start(QStringLiteral(SSHCLOCK_EXEC_PATH),
                 {"--known-hosts", knownHosts(), peer->host(), QString::number(peer->port()),
                  peer->user(), "echo hi"});
        ASSERT_TRUE(p->waitForStarted(10000));
        p->write(testPassword().toUtf8() + "\n");
        p->closeWriteChannel();
        runs.push_back(std::move(p));
    }
    for (auto& p : runs) {
        ASSERT_TRUE(p->waitForFinished(60000));
        EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
        EXPECT_EQ(p->readAllStandardOutput(), "hi\n");
    }
    QFile f(knownHosts());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().trimmed().split('\n');
    // A process that checked before another had written, and then added its own record, would
    // leave a second line here.
    ASSERT_EQ(lines.size(), 1) << "records: " << lines.join(" | ").toStdString();
    EXPECT_TRUE(lines[0].startsWith(QString("[127.0.0.1]:%1 ").arg(peer->port()).toUtf8()));
}

// Key logins from the command line: -i / --identity (repeatable) and --agent, the passphrase
// as the line after the password on stdin (the first line with --no-password), never on the
// command line or in any output.
struct KeyArgsCase {
    const char* name;
    // KEY may stand inside a word, as in --identity=KEY; the test puts the path in a copy, as the
    // case is const.
    QStringList options; // with KEY for the key file
    QByteArray stdinText;
    int exitCode;
    const char* lastLine; // "" when the call completed
};

class ExecKeyLogin : public InteropTest, public ::testing::WithParamInterface<KeyArgsCase> {};

TEST_P(ExecKeyLogin, OptionsAndStdinLines) {
    const KeyArgsCase& c = GetParam();
    openToTheTestUser(_dir.path());
    const QString key = makeTestKey(tempPath("id"), "ed25519", 0, "tool phrase 1");
    // Password logins are off, so a case that succeeds did so with the key, and the password line
    // sent in some cases cannot hide a passphrase read from the wrong line.
    auto peer = TestPeer::startSshd(
        {"-o", "PubkeyAuthentication=yes", "-o",
         "AuthorizedKeysFile=" + writeAuthorizedKeys(tempPath("authorized_keys"), {key}), "-o",
         "PasswordAuthentication=no"});
    QStringList args{"--debug", "--trace", "--known-hosts", knownHosts()};
    for (const QString& o : c.options)
        args << QString(o).replace("KEY", key);
    args << peer->host() << QString::number(peer->port()) << peer->user() << "echo hi";
    const ExecRun run = runExec(args, c.stdinText);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
    // An empty lastLine marks a case that must succeed. The others compare only the start of the
    // last line, since some messages go on with details such as the key's path.
    if (std::string(c.lastLine).empty()) {
        EXPECT_EQ(run.out, "hi\n");
        EXPECT_EQ(peer->serverLogLines("Accepted publickey for sshclock-test").size(), 1);
    } else {
        EXPECT_TRUE(run.errLines().last().startsWith(c.lastLine)) << run.err.toStdString();
    }
    // "tool phrase" is the part that the right and the wrong passphrase share, so this covers
    // both.
    EXPECT_FALSE(run.err.contains("tool phrase")) << "passphrase in the diagnostic output";
    EXPECT_FALSE(run.err.contains("sshclock-pw")) << "password in the diagnostic output";
}

// In the repeated option case the error must name the first file: if a later -i replaced an
// earlier one, the missing file would go unnoticed. Without --no-password the first input line is
// the password, so the passphrase moves to line two.
INSTANTIATE_TEST_SUITE_P(
    ExecTool, ExecKeyLogin,
    ::testing::Values(
        KeyArgsCase{"ShortOptionPassphraseOnLineTwo",
                    {"-i", "KEY"},
                    testPassword().toUtf8() + "\ntool phrase 1\n",
                    0,
                    ""},
        KeyArgsCase{"LongOptionNoPasswordPassphraseOnLineOne",
                    {"--no-password", "--identity=KEY"},
                    "tool phrase 1\n",
                    0,
                    ""},
        KeyArgsCase{"RepeatedOptionMissingFileFirst",
                    {"-i", "/nonexistent/key", "-i", "KEY"},
                    "",
                    1,
                    "KeyFileError(Cannot read the key file '/nonexistent/key'"},
        KeyArgsCase{"WrongPassphrase",
                    {"--identity", "KEY"},
                    testPassword().toUtf8() + "\ntool phrase 2\n",
                    1,
                    "AuthenticationFailedError(All authentication methods failed; key file"},
        // Like ssh's -i, the next word is the file: here the host, leaving too few arguments.
        KeyArgsCase{"IdentityTakesTheNextWord", {"-i"}, "", 1, "expected HOST PORT USER COMMAND"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace sshclock::testing
