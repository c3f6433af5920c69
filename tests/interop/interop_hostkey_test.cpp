// The known-host check against a real sshd: the first key is remembered in the OpenSSH format
// under "[127.0.0.1]:port", the same key passes later, and any other key ends the connection
// before the server hears a user name (no userauth-request in its log) with the record kept.
// The file is read as OpenSSH reads it: a record hashed by `ssh-keygen -H` is the host's
// record, and a key that an "@revoked" line names for the host is refused.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

#include "interop_support.h"

namespace sshclock::testing {
namespace {

QString readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

void writeFile(const QString& path, const QString& text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.toUtf8());
}

// "ssh-ed25519 AAAA..." without the comment.
QString typeAndKey(const QString& publicKeyLine) {
    return publicKeyLine.section(' ', 0, 1);
}

using HostKey = InteropTest;

TEST_F(HostKey, FirstConnectionRemembersTheKeyAndTheSecondPasses) {
    auto peer = TestPeer::startSshd({"--host-key-algorithms", "ssh-ed25519"});
    const Outcome first = runOn(*peer, QStringLiteral("echo one"), knownHosts());
    ASSERT_EQ(first.error, "") << dumpLines(first).toStdString();
    const QString expected = QString("[127.0.0.1]:%1 %2")
                                 .arg(peer->port())
                                 .arg(typeAndKey(peer->publicKeyLine("ed25519")));
    const QString stored = readFile(knownHosts());
    EXPECT_TRUE(stored.startsWith(expected)) << stored.toStdString();

    const Outcome second = runOn(*peer, QStringLiteral("echo two"), knownHosts());
    ASSERT_EQ(second.error, "") << dumpLines(second).toStdString();
    EXPECT_EQ(second.output(), "two\n");
    EXPECT_EQ(readFile(knownHosts()), stored);
    EXPECT_EQ(peer->recordedCommands(), (QStringList{"echo one", "echo two"}));
}

struct ChangedKeyCase {
    const char* name;
    const char* serverAlgorithm;
    const char* rememberedKey; // a cached key other than the one the server presents
};

void PrintTo(const ChangedKeyCase& c, std::ostream* os) {
    *os << c.name;
}

class ChangedHostKey : public InteropTest, public ::testing::WithParamInterface<ChangedKeyCase> {};

TEST_P(ChangedHostKey, EndsBeforeAuthenticationAndKeepsTheRecord) {
    const ChangedKeyCase& c = GetParam();
    auto peer = TestPeer::startSshd({"--host-key-algorithms", c.serverAlgorithm});
    const QString record = QString("[127.0.0.1]:%1 %2\n")
                               .arg(peer->port())
                               .arg(typeAndKey(peer->publicKeyLine(c.rememberedKey)));
    writeFile(knownHosts(), record);

    const Outcome out = runOn(*peer, QStringLiteral("echo hi"), knownHosts());
    EXPECT_EQ(out.error, "AuthenticationAbortedError(Connection closed before authentication)");
    EXPECT_TRUE(out.debugHas("Hostkey verification failed")) << dumpLines(out).toStdString();
    EXPECT_EQ(out.passwordAsked, 0);
    EXPECT_TRUE(peer->serverLogLines("userauth-request").isEmpty())
        << peer->serverLog().toStdString();
    EXPECT_TRUE(peer->serverLogLines("SSH2_MSG_NEWKEYS received").isEmpty())
        << "the client sent NEWKEYS for a refused key";
    EXPECT_EQ(readFile(knownHosts()), record);
    EXPECT_TRUE(peer->recordedCommands().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ChangedHostKey,
    ::testing::Values(ChangedKeyCase{"SameTypeOtherKey", "ssh-ed25519", "ed25519-alt"},
                      ChangedKeyCase{"OtherType", "ssh-ed25519", "rsa"},
                      ChangedKeyCase{"RsaOtherKey", "rsa-sha2-512", "rsa-alt"}),
    [](const auto& info) { return std::string(info.param.name); });

// Hashes every name in the file in place, as an operator's `ssh-keygen -H` does.
void hashWithSshKeygen(const QString& path) {
    QProcess keygen;
    keygen.start("ssh-keygen", {"-H", "-f", path});
    ASSERT_TRUE(keygen.waitForFinished(10000) && keygen.exitStatus() == QProcess::NormalExit &&
                keygen.exitCode() == 0)
        << "ssh-keygen -H (openssh-client) failed: " << keygen.readAllStandardError().toStdString();
    ASSERT_TRUE(readFile(path).startsWith("|1|")) << readFile(path).toStdString();
}

TEST_F(HostKey, AHashedRecordIsTheHostsRecord) {
    auto peer = TestPeer::startSshd({"--host-key-algorithms", "ssh-ed25519"});
    const QString right = typeAndKey(peer->publicKeyLine("ed25519"));
    writeFile(knownHosts(), QString("[127.0.0.1]:%1 %2\n").arg(peer->port()).arg(right));
    hashWithSshKeygen(knownHosts());
    const QString hashed = readFile(knownHosts());

    const Outcome out = runOn(*peer, QStringLiteral("echo hashed"), knownHosts());
    ASSERT_EQ(out.error, "") << dumpLines(out).toStdString();
    EXPECT_EQ(out.output(), "hashed\n");
    EXPECT_TRUE(out.debugHas("known host")) << dumpLines(out).toStdString();
    EXPECT_EQ(readFile(knownHosts()), hashed) << "a second record was appended";
}

struct RefusedFileCase {
    const char* name;
    // The file's lines; %1 is the port, %2 the server's own key, %3 another key.
    const char* lines;
    bool hash;         // run ssh-keygen -H over the file first
    const char* cause; // in the debug line of the refusal
};

void PrintTo(const RefusedFileCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedByFile : public InteropTest, public ::testing::WithParamInterface<RefusedFileCase> {};

TEST_P(RefusedByFile, EndsBeforeAuthenticationAndKeepsTheFile) {
    const RefusedFileCase& c = GetParam();
    auto peer = TestPeer::startSshd({"--host-key-algorithms", "ssh-ed25519"});
    writeFile(knownHosts(), QString(c.lines)
                                .replace("%1", QString::number(peer->port()))
                                .replace("%2", typeAndKey(peer->publicKeyLine("ed25519")))
                                .replace("%3", typeAndKey(peer->publicKeyLine("ed25519-alt"))));
    if (c.hash)
        hashWithSshKeygen(knownHosts());
    const QString before = readFile(knownHosts());

    const Outcome out = runOn(*peer, QStringLiteral("echo hi"), knownHosts());
    EXPECT_EQ(out.error, "AuthenticationAbortedError(Connection closed before authentication)");
    EXPECT_TRUE(out.debugHas("Hostkey verification failed")) << dumpLines(out).toStdString();
    EXPECT_TRUE(out.debugHas(c.cause)) << dumpLines(out).toStdString();
    EXPECT_EQ(out.passwordAsked, 0);
    EXPECT_TRUE(peer->serverLogLines("userauth-request").isEmpty())
        << peer->serverLog().toStdString();
    EXPECT_EQ(readFile(knownHosts()), before);
    EXPECT_TRUE(peer->recordedCommands().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedByFile,
    ::testing::Values(
        RefusedFileCase{"HashedRecordOfAnotherKey", "[127.0.0.1]:%1 %3\n", true, "differs"},
        RefusedFileCase{"RightKeyRevokedForEveryHost", "@revoked * %2\n", false, "@revoked"},
        RefusedFileCase{"RightKeyRecordedAndRevokedByPattern",
                        "[127.0.0.1]:%1 %2\n@revoked [127.0.0.*]:%1 %2\n", false, "@revoked"},
        RefusedFileCase{"HashedRecordAndRevokedRightKey",
                        "[127.0.0.1]:%1 %2\n@revoked [127.0.0.1]:* %2\n", true, "@revoked"}),
    [](const auto& info) { return std::string(info.param.name); });

// A record for another port of the same host does not count for this one.
TEST_F(HostKey, RecordForAnotherPortIsNotThisPortsRecord) {
    auto peer = TestPeer::startSshd({"--host-key-algorithms", "ssh-ed25519"});
    const quint16 otherPort = peer->port() == 65535 ? 65534 : peer->port() + 1;
    writeFile(knownHosts(), QString("[127.0.0.1]:%1 %2\n")
                                .arg(otherPort)
                                .arg(typeAndKey(peer->publicKeyLine("ed25519-alt"))));
    const Outcome out = runOn(*peer, QStringLiteral("echo hi"), knownHosts());
    ASSERT_EQ(out.error, "") << dumpLines(out).toStdString();
    EXPECT_TRUE(readFile(knownHosts()).contains(QString("[127.0.0.1]:%1 ").arg(peer->port())));
}

} // namespace
} // namespace sshclock::testing
