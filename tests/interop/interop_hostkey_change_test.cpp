// A changed host key against a real sshd: the call fails with the usual text but as a
// HostKeyChangedError that carries both keys' fingerprints (as `ssh-keygen -lf` prints them),
// the file and the line of the recorded key; removing that host's records and calling again
// learns the new key; two processes doing that at once leave one record.

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "interop_support.h"
#include "known_hosts.h"
#include "known_hosts_store.h"

namespace sshclock::testing {
namespace {

// A file that can't be opened reads as empty, so a missing known_hosts shows up as a failed
// comparison with the expected text. The bytes are not decoded, which keeps the comparisons exact
// down to the last newline.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ASSERT_TRUE needs a void function and returns from this helper only: after a failed open the
// test is marked as failed, but its caller runs on.
void writeFile(const QString& path, const QByteArray& text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

// "SHA256:..." as ssh-keygen -lf prints it for a public key file.
std::string keygenFingerprint(const QString& pubFile) {
    QProcess p;
    p.start(QStringLiteral("/usr/bin/ssh-keygen"), {"-lf", pubFile});
    EXPECT_TRUE(p.waitForFinished(10000));
    // The output looks like "256 SHA256:abc... comment (ED25519)", and section(' ', 1, 1) takes
    // the second field, "SHA256:abc...". If ssh-keygen prints nothing, the result is an empty
    // string.
    return QString::fromUtf8(p.readAllStandardOutput()).section(' ', 1, 1).toStdString();
}

// Handed to runRemoteCommand as a function, not as a finished task, so the password is produced
// when the call asks for it.
QCoro::Task<std::optional<QString>> password() {
    co_return testPassword();
}

// Gives each test its own sshd and a known_hosts file that holds a different key for that server.
// Tests compare the file with `before`, byte for byte, to show that the other hosts' records are
// untouched.
class HostKeyChange : public InteropTest {
protected:
    void SetUp() override {
        InteropTest::SetUp();
        // A fatal failure or a skip in the base SetUp returns from that function alone; without
        // this check a server would still be started here.
        if (HasFatalFailure() || IsSkipped())
            return;
        peer = TestPeer::startSshd({"--host-key-algorithms", "ssh-ed25519"});
        field = QString("[127.0.0.1]:%1").arg(peer->port()).toUtf8();
        // The server's old key on line 3, between a comment and other hosts' records.
        before =
            "# kept as it is\n"
            "[10.1.2.3]:22 " +
            typeAndKey("rsa") + "\n" + field + " " + typeAndKey("ed25519-alt") + " old\n" +
            "|1|rKjuvn8sIlRGsEEpDB64nzj5iy0=|4W0DAZuj7ZU02WHH3Fu8xCqN5h0= " + typeAndKey("rsa") +
            "\n";
        writeFile(knownHosts(), before);
    }
    // Keeps fields 0 and 1, as in "ssh-ed25519 AAAA...", and drops the comment, since records
    // written by the store carry none.
    QByteArray typeAndKey(const QString& name) const {
        return peer->publicKeyLine(name).section(' ', 0, 1).toUtf8();
    }
    // The path comes from the peer's own description of its keys; a name missing there gives an
    // empty path, with which ssh-keygen finds no fingerprint.
    QString pubFile(const QString& name) const {
        return peer->info().value("all_host_keys").toObject().value(name).toString();
    }
    RemoteCommandOptions options() const {
        RemoteCommandOptions o;
        o.knownHostsPath = knownHosts();
        o.debug = o.trace = false;
        return o;
    }
    std::unique_ptr<TestPeer> peer;
    QByteArray field, before;
};

TEST_F(HostKeyChange, IsItsOwnCauseWithBothFingerprintsAndTheRecordsLine) {
    try {
        runTask(runRemoteCommand(peer->host(), peer->port(), peer->user(), password,
                                 QStringLiteral("echo hi"), options()));
        FAIL() << "the call completed with a changed host key";
    } catch (const ssh::HostKeyChangedError& e) {
        // The text and kind are those of a plain aborted login. Callers tell a changed key apart
        // by the exception's type or by cause(), so neither string may change.
        EXPECT_EQ(e.text(), "AuthenticationAbortedError(Connection closed before authentication)");
        EXPECT_EQ(e.kind(), "AuthenticationAbortedError");
        EXPECT_EQ(e.cause(), Cause::HostKeyChanged);
        const ssh::HostKeyChange& c = e.change();
        EXPECT_EQ(c.host, "127.0.0.1");
        EXPECT_EQ(c.port, peer->port());
        EXPECT_EQ(c.recordedType, "ssh-ed25519");
        EXPECT_EQ(c.presentedType, "ssh-ed25519");
        EXPECT_EQ(c.recordedFingerprint, keygenFingerprint(pubFile("ed25519-alt")));
        EXPECT_EQ(c.presentedFingerprint, keygenFingerprint(pubFile("ed25519")));
        // Guards the two checks above: had ssh-keygen printed nothing for either file, both
        // expected values would be the same empty string.
        EXPECT_NE(c.recordedFingerprint, c.presentedFingerprint);
        EXPECT_EQ(c.knownHostsFile, QFileInfo(knownHosts()).absoluteFilePath().toStdString());
        EXPECT_EQ(c.line, 3u);
    }
    EXPECT_EQ(readFile(knownHosts()), before);
    EXPECT_TRUE(peer->recordedCommands().isEmpty());
}

TEST_F(HostKeyChange, RemovingTheOldRecordAndCallingAgainLearnsTheNewKey) {
    ssh::KnownHostsStore store(knownHosts());
    const ssh::ForgetResult forgot = runTask(store.forgetHost(peer->host(), peer->port()));
    ASSERT_TRUE(forgot.done) << forgot.detail;
    EXPECT_EQ(forgot.removedLines, std::vector<std::size_t>{3});

    // The count belongs to the class and not to one store, so the mark separates what this call
    // learns from anything learnt earlier in the process.
    const auto mark = ssh::KnownHostsStore::learntCount();
    const RemoteCommandResult result = runTask(runRemoteCommand(
        peer->host(), peer->port(), peer->user(), password, QStringLiteral("echo hi"), options()));
    EXPECT_EQ(result.output, "hi\n");
    QByteArray expected = before;
    // The newline is part of the removed text, so no blank line stays behind. The new record goes
    // to the end of the file, not into the old one's place.
    expected.replace(field + " " + typeAndKey("ed25519-alt") + " old\n", "");
    expected += field + " " + typeAndKey("ed25519") + "\n";
    EXPECT_EQ(readFile(knownHosts()), expected);

    const auto learnt = ssh::KnownHostsStore::learntSince(mark);
    ASSERT_EQ(learnt.size(), 1u);
    EXPECT_EQ(learnt[0].port, peer->port());
    EXPECT_EQ(learnt[0].keyType, "ssh-ed25519");
    EXPECT_EQ(learnt[0].fingerprint, keygenFingerprint(pubFile("ed25519")));
}

TEST_F(HostKeyChange, TwoProcessesRemovingAndReconnectingAtOnceLeaveOneRecord) {
    // A QProcess can be neither copied nor moved, hence the pointers. Its destructor kills a
    // process still running, so an early return from an ASSERT leaves no helper behind.
    std::vector<std::unique_ptr<QProcess>> runs;
    for (int i = 0; i < 2; ++i) {
        auto p = std::make_unique<QProcess>();
        p->start(
            QStringLiteral(SSHCLOCK_FORGET_HELPER_PATH),
            {knownHosts(), peer->host(), QString::number(peer->port()), peer->user(), "echo hi"});
        ASSERT_TRUE(p->waitForStarted(10000));
        runs.push_back(std::move(p));
    }
    // Both see the changed key first, then both press at once.
    for (auto& p : runs)
        p->write(testPassword().toUtf8() + "\n");
    for (auto& p : runs) {
        // Output may arrive in pieces, so one wait is not enough: the loop goes on until a whole
        // line is there, and 30 seconds of silence end the test.
        while (!p->canReadLine())
            ASSERT_TRUE(p->waitForReadyRead(30000)) << "no answer from the helper";
        EXPECT_EQ(p->readLine(), "changed key, recorded on line 3\n");
    }
    for (auto& p : runs) {
        p->write("press\n");
        p->closeWriteChannel();
    }
    for (auto& p : runs) {
        ASSERT_TRUE(p->waitForFinished(60000));
        const QByteArray out = p->readAllStandardOutput();
        EXPECT_EQ(p->exitCode(), 0) << out.toStdString();
        EXPECT_TRUE(out.contains("retry completed")) << out.toStdString();
    }
    const QByteArray after = readFile(knownHosts());
    // The space after the name keeps port 4002 from matching a record for port 40021. Two would
    // mean that both processes appended the key, zero that one removed what the other had learnt.
    EXPECT_EQ(after.count(field + " "), 1) << after.toStdString();
    EXPECT_TRUE(after.contains(field + " " + typeAndKey("ed25519") + "\n")) << after.toStdString();
    EXPECT_TRUE(after.startsWith(before.left(before.indexOf(field)))) << after.toStdString();
    EXPECT_TRUE(after.contains("|1|rKjuvn8sIlRGsEEpDB64nzj5iy0=")) << after.toStdString();
    EXPECT_EQ(peer->recordedCommands(), (QStringList{"echo hi", "echo hi"}));
}

// The dialog's button records the key it showed, so a server that shows yet another key on the
// retry is refused again instead of being learnt.
TEST_F(HostKeyChange, TrustingTheShownKeyRefusesAnyOtherOnTheRetry) {
    // The second field of "ssh-rsa AAAA..." is the key in base64; trustHostKey takes the decoded
    // bytes. This key is not the one the server presents, which the retry below depends on.
    const auto shown =
        ssh::known_hosts::base64Decode(typeAndKey("rsa").split(' ')[1].toStdString());
    ASSERT_TRUE(shown);
    ssh::KnownHostsStore store(knownHosts());
    const auto mark = ssh::KnownHostsStore::learntCount();
    const ssh::ForgetResult trusted =
        runTask(store.trustHostKey(peer->host(), peer->port(), *shown));
    ASSERT_TRUE(trusted.done) << trusted.detail;
    EXPECT_EQ(trusted.removedLines, std::vector<std::size_t>{3});
    QByteArray expected = before;
    expected.replace(field + " " + typeAndKey("ed25519-alt") + " old\n", "");
    expected += field + " " + typeAndKey("rsa") + "\n";
    EXPECT_EQ(readFile(knownHosts()), expected);
    // A key recorded through trustHostKey counts as learnt, just like one taken on a first
    // connection.
    ASSERT_EQ(ssh::KnownHostsStore::learntSince(mark).size(), 1u);

    try {
        runTask(runRemoteCommand(peer->host(), peer->port(), peer->user(), password,
                                 QStringLiteral("echo hi"), options()));
        FAIL() << "a key other than the one agreed to was accepted";
    } catch (const ssh::HostKeyChangedError& e) {
        // The record is now rsa while the server offers ed25519: a key of another type counts as a
        // change, not as a further key to learn.
        EXPECT_EQ(e.change().recordedType, "ssh-rsa");
        EXPECT_EQ(e.change().presentedFingerprint, keygenFingerprint(pubFile("ed25519")));
    }
    EXPECT_EQ(readFile(knownHosts()), expected);
    EXPECT_TRUE(peer->recordedCommands().isEmpty());
}

// A revocation of the key is not something the button can overrule.
TEST_F(HostKeyChange, ARevokedKeyIsNotRecorded) {
    const QByteArray revoked = before + "@revoked * " + typeAndKey("ed25519") + "\n";
    writeFile(knownHosts(), revoked);
    const auto key =
        ssh::known_hosts::base64Decode(typeAndKey("ed25519").split(' ')[1].toStdString());
    ASSERT_TRUE(key);
    ssh::KnownHostsStore store(knownHosts());
    const ssh::ForgetResult trusted = runTask(store.trustHostKey(peer->host(), peer->port(), *key));
    EXPECT_FALSE(trusted.done);
    EXPECT_TRUE(trusted.detail.find("still refuses") != std::string::npos) << trusted.detail;
    // The refusal leaves the old record in place as well: either the whole exchange of keys
    // happens or nothing does.
    EXPECT_EQ(readFile(knownHosts()), revoked);
}

// sshclock-exec describes the change the way OpenSSH does, and the command it prints works.
TEST_F(HostKeyChange, ExecToolPrintsBothFingerprintsTheLineAndTheRemovalCommand) {
    // Runs the tool once and returns its exit code and stderr, so the same call can be made before
    // and after the removal. The checks inside are EXPECTs because an ASSERT returns without a
    // value, which a lambda with a result can't do.
    auto exec = [&] {
        QProcess p;
        p.start(QStringLiteral(SSHCLOCK_EXEC_PATH),
                {"--known-hosts", knownHosts(), peer->host(), QString::number(peer->port()),
                 peer->user(), "echo hi"});
        EXPECT_TRUE(p.waitForStarted(10000));
        p.write(testPassword().toUtf8() + "\n");
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(60000));
        return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardError()));
    };
    const auto [code, err] = exec();
    EXPECT_EQ(code, 1);
    // Without trimmed() the final newline would make the last entry an empty string, and the check
    // on lines.last() would fail.
    const QStringList lines = err.trimmed().split('\n');
    EXPECT_EQ(lines.last(), "AuthenticationAbortedError(Connection closed before authentication)");
    const QString where = QString("[127.0.0.1]:%1").arg(peer->port());
    EXPECT_TRUE(err.contains("HOST KEY OF " + where + " HAS CHANGED")) << err.toStdString();
    EXPECT_TRUE(err.contains(QString::fromStdString(keygenFingerprint(pubFile("ed25519-alt")))))
        << err.toStdString();
    EXPECT_TRUE(err.contains(QString::fromStdString(keygenFingerprint(pubFile("ed25519")))))
        << err.toStdString();
    const QString file = QFileInfo(knownHosts()).absoluteFilePath();
    // The newline after ":3" keeps a longer number such as ":30" from passing.
    EXPECT_TRUE(err.contains(file + ":3\n")) << err.toStdString();
    const QString removal = "ssh-keygen -R '" + where + "' -f '" + file + "'";
    EXPECT_TRUE(err.contains(removal)) << err.toStdString();
    EXPECT_EQ(readFile(knownHosts()), before);

    // The printed command removes the old record and nothing of the other hosts.
    QProcess shell;
    // Started through a shell, as a user would paste it, so that the quotes are read as quotes and
    // don't reach ssh-keygen as part of its arguments.
    shell.start(QStringLiteral("/bin/sh"), {"-c", removal + " >/dev/null 2>&1"});
    ASSERT_TRUE(shell.waitForFinished(10000));
    EXPECT_EQ(shell.exitCode(), 0);
    const QByteArray after = readFile(knownHosts());
    EXPECT_FALSE(after.contains(field + " ")) << after.toStdString();
    EXPECT_TRUE(after.contains("[10.1.2.3]:22 ")) << after.toStdString();
    // With the old record gone the host is unknown again, so this run learns the presented key and
    // completes.
    const auto [again, againErr] = exec();
    EXPECT_EQ(again, 0) << againErr.toStdString();
}

// sshclock-time (the clock probe's tool) warns the same way, before its error text, and
// changes nothing in the file.
TEST_F(HostKeyChange, ClockToolPrintsTheSameWarningAsTheExecTool) {
    QProcess p;
    p.start(QStringLiteral(SSHCLOCK_TIME_PATH),
            {"--known-hosts", knownHosts(), peer->host(), QString::number(peer->port()),
             peer->user(), "show"});
    ASSERT_TRUE(p.waitForStarted(10000));
    p.write(testPassword().toUtf8() + "\n");
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 1);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    const QStringList lines = err.trimmed().split('\n');
    EXPECT_EQ(lines.last(), "AuthenticationAbortedError(Connection closed before authentication)");
    const QString where = QString("[127.0.0.1]:%1").arg(peer->port());
    const QString file = QFileInfo(knownHosts()).absoluteFilePath();
    // Each part is looked for on its own, so a failure names the one that is missing. Their order
    // is not checked, apart from the error text being last.
    for (const QString& part : {"HOST KEY OF " + where + " HAS CHANGED",
                                QString::fromStdString(keygenFingerprint(pubFile("ed25519-alt"))),
                                QString::fromStdString(keygenFingerprint(pubFile("ed25519"))),
                                file + ":3\n", "ssh-keygen -R '" + where + "' -f '" + file + "'"})
        EXPECT_TRUE(err.contains(part)) << part.toStdString() << "\n" << err.toStdString();
    EXPECT_EQ(readFile(knownHosts()), before);
}

} // namespace
} // namespace sshclock::testing
