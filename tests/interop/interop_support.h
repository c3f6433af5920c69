#pragma once

// What every interop test does: run one command through runRemoteCommand against a TestPeer,
// with debug and trace on, and keep the outcome, every diagnostic line and how often the
// password was asked for.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include "peer_fixture.h"
#include "remote_command.h"
#include "run_task.h"
#include "ssh_errors.h"

namespace sshclock::testing {

struct Outcome {
    std::optional<RemoteCommandResult> result;
    std::string error; // the failure's text form; empty when the call completed
    QStringList debug, trace;
    int passwordAsked = 0;

    QString output() const { return result ? QString::fromUtf8(result->output) : QString(); }
    bool debugHas(const QString& text) const {
        for (const QString& line : debug)
            if (line.contains(text))
                return true;
        return false;
    }
};

inline QCoro::Task<std::optional<QString>> yieldPassword(std::optional<QString> password) {
    co_return password;
}

// Runs `command` on a server as `user`. `password` is what the password source yields;
// `login` adds key files or the agent. Every run also checks that no diagnostic line and no
// error shows the password or any of `moreSecrets` (passphrases).
inline Outcome runOn(const QString& host, int port, const QString& user, const QString& command,
                     const QString& knownHostsPath, std::optional<QString> password,
                     LoginOptions login, QStringList moreSecrets) {
    Outcome out;
    RemoteCommandOptions options;
    options.login = std::move(login);
    options.knownHostsPath = knownHostsPath;
    options.debug = options.trace = true;
    options.debugSink = [&out](const QString& line) { out.debug << line; };
    options.traceSink = [&out](const QString& line) { out.trace << line; };
    PasswordSource source = [&out, password]() {
        ++out.passwordAsked;
        return yieldPassword(password);
    };
    try {
        out.result = runTask(runRemoteCommand(host, port, user, source, command, options));
    } catch (const Error& e) {
        out.error = e.text();
    } catch (const std::exception& e) {
        out.error = std::string("unexpected exception: ") + e.what();
    }
    EXPECT_LE(out.passwordAsked, 1);
    // The whole password and any telling piece of it ("sshclock-pw" is only ever part of one).
    QStringList secrets{testPassword(), QStringLiteral("sshclock-pw")};
    if (password && password->size() >= 4)
        secrets << *password;
    secrets << moreSecrets;
    for (const QStringList* lines : {&out.debug, &out.trace})
        for (const QString& line : *lines)
            for (const QString& secret : secrets)
                EXPECT_FALSE(line.contains(secret))
                    << "password in a diagnostic line: " << line.toStdString();
    for (const QString& secret : std::as_const(secrets))
        EXPECT_FALSE(QString::fromStdString(out.error).contains(secret)) << out.error;
    return out;
}

// Runs `command` on the peer. `password` defaults to the test user's; std::nullopt makes the
// source yield no value.
inline Outcome runOn(const TestPeer& peer, const QString& command, const QString& knownHostsPath,
                     std::optional<QString> password = testPassword(), LoginOptions login = {},
                     QStringList moreSecrets = {}) {
    return runOn(peer.host(), peer.port(), peer.user(), command, knownHostsPath,
                 std::move(password), std::move(login), std::move(moreSecrets));
}

// The methods of the user-auth requests sshd saw, in order (its DEBUG1 log has one
// "userauth-request ... method M" line per request).
inline QStringList sshdAuthMethods(const TestPeer& sshd) {
    QStringList methods;
    for (const QString& line : sshd.serverLogLines("userauth-request for user")) {
        const int at = line.indexOf(" method ");
        methods << line.mid(at + 8).section(' ', 0, 0);
    }
    return methods;
}

// Runs a helper program to its end: "" when it succeeded, else "failed: " and its stderr.
inline QString run(const QString& program, const QStringList& args,
                   const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return "failed: " + QString::fromUtf8(p.readAllStandardError());
    return {};
}

// A key made by ssh-keygen at `path` (0600), its .pub beside it.
inline QString makeTestKey(const QString& path, const QString& type, int bits = 0,
                           const QString& passphrase = {}, const QString& format = {}) {
    QStringList args{"-q", "-t", type, "-N", passphrase, "-C", "sshclock login test", "-f", path};
    if (bits)
        args << "-b" << QString::number(bits);
    if (!format.isEmpty())
        args << "-m" << format;
    EXPECT_EQ(run("ssh-keygen", args), "");
    return path;
}

// An authorized_keys file (0644) at `path` with the public halves of `keys`, for sshd's
// AuthorizedKeysFile (never the shared test user's ~/.ssh).
inline QString writeAuthorizedKeys(const QString& path, const QStringList& keys) {
    QFile out(path);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    for (const QString& key : keys) {
        QFile pub(key + ".pub");
        EXPECT_TRUE(pub.open(QIODevice::ReadOnly));
        out.write(pub.readAll());
    }
    out.close();
    ::chmod(QFile::encodeName(path).constData(), 0644);
    return path;
}

// sshd reads an AuthorizedKeysFile as the test user: its folder must let that user in.
inline void openToTheTestUser(const QString& folder) {
    ::chmod(QFile::encodeName(folder).constData(), 0755);
}

// A known_hosts file of its own for each test: the peers share host keys, ports change.
class InteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        SSHCLOCK_REQUIRE_TEST_PEERS();
        ASSERT_TRUE(_dir.isValid());
    }
    QString knownHosts() const { return _dir.filePath("known_hosts"); }
    QString tempPath(const QString& name) const { return _dir.filePath(name); }

    QTemporaryDir _dir;
};

inline QString dumpLines(const Outcome& out) {
    return "debug lines:\n  " + out.debug.join("\n  ");
}

} // namespace sshclock::testing
