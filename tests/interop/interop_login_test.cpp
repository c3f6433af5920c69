// Logging in with keys against real servers: OpenSSH set up key-only, with PAM's
// keyboard-interactive, with "publickey,password" and without SHA-1 RSA signatures; dropbear
// and asyncssh with a key; a real ssh-agent holding a passphrase-protected key. Key files are
// made by ssh-keygen at test time in the test's own folder; sshd reads them from an
// AuthorizedKeysFile there (never the shared test user's ~/.ssh).

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>

#include <signal.h>
#include <sys/stat.h>

#include "interop_support.h"

namespace sshclock::testing {
namespace {

// The text is taken by value, so the coroutine holds its own copy. Being a separate function, it
// also lets the passphrase sources below stay ordinary lambdas: a lambda that is itself a
// coroutine reaches its captures through the lambda object, which may be gone when it resumes.
QCoro::Task<std::optional<QString>> yieldText(std::optional<QString> text) {
    co_return text;
}

// Shared by all login tests: keys and the authorized_keys file are made in the test's own folder,
// and passphrase requests are counted, so a test can tell a key that was unlocked from one that
// needed no passphrase.
class Login : public InteropTest {
protected:
    void SetUp() override {
        InteropTest::SetUp();
        // sshd opens an AuthorizedKeysFile with the rights of the user who logs in, so that user
        // has to be able to reach this folder.
        openToTheTestUser(_dir.path());
    }

    // Returns the private key's path; the public half lies beside it with ".pub" added. The tests
    // leave bits at 0 for ed25519, whose size is fixed, and give 256, 384 or 521 for ecdsa and
    // 3072 for rsa.
    QString makeKey(const QString& name, const QString& type, int bits = 0,
                    const QString& passphrase = {}, const QString& format = {}) {
        return makeTestKey(tempPath(name), type, bits, passphrase, format);
    }
    // Returns the path to hand to sshd. An empty list stands for a server that knows none of the
    // keys.
    QString authorize(const QStringList& keys) {
        return writeAuthorizedKeys(tempPath("authorized_keys"), keys);
    }

    // The source counts each request before it answers, so a wrong passphrase counts as well. It
    // captures this, so the options must not be used after the test object is gone. Without a
    // passphrase it yields nullopt, which is no answer and differs from an empty text.
    LoginOptions keyLogin(const QStringList& files, std::optional<QString> passphrase = {}) {
        LoginOptions login;
        login.identityFiles = files;
        login.passphraseSource = [this, passphrase](QString) {
            ++passphraseAsked;
            return yieldText(passphrase);
        };
        return login;
    }

    // Starts at 0 in every test and every row, because GoogleTest builds a new fixture object for
    // each.
    int passphraseAsked = 0;
};

// --- OpenSSH, one row per way a server may be set up ------------------------------------------

struct SshdCase {
    const char* name;
    const char* keyType;
    int bits;
    const char* passphrase;  // "" for none; the source always yields this
    bool authorized;         // the key is in the AuthorizedKeysFile
    // Each entry is one "Keyword=value"; the test puts the "-o" in front of it.
    QStringList sshdOptions; // -o lines
    // An accepted key appears as two "publickey" entries, first the question whether the key would
    // do and then the signed request. A refused key appears once, since nothing is signed after a
    // no.
    QStringList methods;     // what sshd saw, in order
    const char* error;       // "" for success, else the start of the error's text
    // Has to appear exactly once, so a second login or a repeated partial success fails the row
    // too.
    const char* logLine;     // a line sshd must have logged ("" for none)
    int passwordAsked;
};

class SshdLogin : public Login, public ::testing::WithParamInterface<SshdCase> {};

TEST_P(SshdLogin, MethodsAndOutcome) {
    const SshdCase& c = GetParam();
    const QString key = makeKey("id", c.keyType, c.bits, c.passphrase);
    const QString authorized = authorize(c.authorized ? QStringList{key} : QStringList{});
    // sshd keeps the first value it gets for a keyword. The row's options follow these two, so a
    // row can add settings but can't replace either of them.
    QStringList args{"-o", "PubkeyAuthentication=yes", "-o", "AuthorizedKeysFile=" + authorized};
    for (const QString& o : c.sshdOptions)
        args << "-o" << o;
    auto peer = TestPeer::startSshd(args);
    const QString passphrase = QString::fromUtf8(c.passphrase);
    // The last argument gets the passphrase only if it has at least four characters: "phrase for
    // the key" has 18 and is passed on, while "" gives an empty list.
    const Outcome out =
        runOn(*peer, "echo hi", knownHosts(), testPassword(), keyLogin({key}, passphrase),
              passphrase.size() >= 4 ? QStringList{passphrase} : QStringList{});
    if (std::string(c.error).empty()) {
        ASSERT_EQ(out.error, "") << dumpLines(out).toStdString();
        EXPECT_EQ(out.output(), "hi\n");
    } else {
        // rfind with position 0 can match only at the very start, so this is a prefix test: it
        // gives 0 for a match and npos otherwise.
        EXPECT_EQ(out.error.rfind(c.error, 0), 0u) << out.error;
    }
    // The whole list is compared, so an extra attempt fails the row even when the login succeeds.
    EXPECT_EQ(sshdAuthMethods(*peer), c.methods) << peer->serverLog().toStdString();
    if (std::string(c.logLine) != "") {
        EXPECT_EQ(peer->serverLogLines(c.logLine).size(), 1) << peer->serverLog().toStdString();
    }
    EXPECT_EQ(out.passwordAsked, c.passwordAsked);
    // One request, although an accepted key is used in two publickey messages: the client must not
    // ask again for the signature. A key without a passphrase must not cause a question at all.
    EXPECT_EQ(passphraseAsked, passphrase.isEmpty() ? 0 : 1);
}

// Has no closing bracket because the reasons follow it in the full text; the wrong-passphrase test
// looks for one of them there.
const char* kFailed = "AuthenticationFailedError(All authentication methods failed";

// In KeyAndPassword the server takes the key but wants more, so the list goes on after the two
// "publickey" entries: none, publickey, publickey, password. In UnknownKeyThenPassword the key is
// turned down at the question, which leaves none, publickey, password. UnknownKeyOnKeyOnlyServer
// stops after none, publickey, and passwordAsked stays 0 because the user must not be asked for a
// password the server won't take.
INSTANTIATE_TEST_SUITE_P(
    OpenSsh, SshdLogin,
    ::testing::Values(SshdCase{"KeyOnlyEd25519",
                               "ed25519",
                               0,
                               "",
                               true,
                               {"PasswordAuthentication=no"},
                               {"none", "publickey", "publickey"},
                               "",
                               "Accepted publickey for sshclock-test",
                               0},
                      SshdCase{"KeyOnlyEncryptedEcdsa",
                               "ecdsa",
                               384,
                               "phrase for the key",
                               true,
                               {"PasswordAuthentication=no"},
                               {"none", "publickey", "publickey"},
                               "",
                               "Accepted publickey for sshclock-test",
                               0},
                      SshdCase{"RsaWithoutSha1",
                               "rsa",
                               3072,
                               "",
                               true,
                               {"PasswordAuthentication=no",
                                "PubkeyAcceptedAlgorithms=rsa-sha2-512,rsa-sha2-256"},
                               {"none", "publickey", "publickey"},
                               "",
                               "Accepted publickey for sshclock-test",
                               0},
                      SshdCase{"KeyAndPassword",
                               "ed25519",
                               0,
                               "",
                               true,
                               {"AuthenticationMethods=publickey,password"},
                               {"none", "publickey", "publickey", "password"},
                               "",
                               "Partial publickey",
                               1},
                      SshdCase{"UnknownKeyThenPassword",
                               "ed25519",
                               0,
                               "",
                               false,
                               {},
                               {"none", "publickey", "password"},
                               "",
                               "Accepted password for sshclock-test",
                               1},
                      SshdCase{"UnknownKeyOnKeyOnlyServer",
                               "ed25519",
                               0,
                               "",
                               false,
                               {"PasswordAuthentication=no"},
                               {"none", "publickey"},
                               kFailed,
                               "",
                               0},
                      SshdCase{"UnknownKeyThenPamPrompt",
                               "ecdsa",
                               256,
                               "",
                               false,
                               {"UsePAM=yes", "KbdInteractiveAuthentication=yes",
                                "PasswordAuthentication=no"},
                               {"none", "publickey", "keyboard-interactive"},
                               "",
                               "Accepted keyboard-interactive/pam for sshclock-test",
                               1}),
    [](const auto& info) { return std::string(info.param.name); });

// Without keys the client keeps its password order; a PAM-only server refuses the password
// method unread, and keyboard-interactive gets the password instead.
TEST_F(Login, PasswordOnlyClientOnPamServer) {
    auto peer = TestPeer::startSshd({"-o", "UsePAM=yes", "-o", "KbdInteractiveAuthentication=yes",
                                     "-o", "PasswordAuthentication=no"});
    const Outcome out = runOn(*peer, "echo hi", knownHosts());
    ASSERT_EQ(out.error, "") << dumpLines(out).toStdString();
    // No "none" in front, unlike the rows with a key: without keys the client opens with the
    // password itself.
    EXPECT_EQ(sshdAuthMethods(*peer), (QStringList{"password", "keyboard-interactive"}));
    EXPECT_EQ(peer->serverLogLines("Accepted keyboard-interactive/pam").size(), 1);
}

TEST_F(Login, WrongPassphraseSkipsTheKeyAndSaysSo) {
    const QString key = makeKey("id", "ed25519", 0, "the right phrase");
    // The key is authorized and passwords are off, so only the passphrase can make this login
    // fail. With passwords on, the client could still get in and hide the skipped key.
    auto peer = TestPeer::startSshd({"-o", "PubkeyAuthentication=yes", "-o",
                                     "AuthorizedKeysFile=" + authorize({key}), "-o",
                                     "PasswordAuthentication=no"});
    const Outcome out = runOn(*peer, "echo hi", knownHosts(), testPassword(),
                              keyLogin({key}, QStringLiteral("a wrong phrase")),
                              {"the right phrase", "a wrong phrase"});
    EXPECT_EQ(out.error.rfind(kFailed, 0), 0u);
    EXPECT_NE(out.error.find("Incorrect passphrase"), std::string::npos) << out.error;
    // A wrong passphrase is not asked for a second time within the same login.
    EXPECT_EQ(passphraseAsked, 1);
    EXPECT_TRUE(peer->serverLogLines("Accepted publickey").isEmpty());
}

// OpenSSH refuses a private key that others can read; so does the client, before it connects.
TEST_F(Login, KeyFileReadableByOthersIsRefused) {
    const QString key = makeKey("id", "ed25519");
    ::chmod(QFile::encodeName(key).constData(), 0644);
    auto peer = TestPeer::startSshd();
    const Outcome out = runOn(*peer, "echo hi", knownHosts(), testPassword(), keyLogin({key}));
    // The text is compared in full, so it fixes the mode in octal, the quoted path and the advice
    // on how to put it right.
    EXPECT_EQ(out.error, "KeyFileError(Permissions 0644 for '" + key.toStdString() +
                             "' are too open: a private key file must not be accessible by "
                             "others (chmod 600))");
    // An empty list means the server saw no authentication request, not even for the password that
    // was also at hand.
    EXPECT_TRUE(sshdAuthMethods(*peer).isEmpty());
}

// --- the agent ---------------------------------------------------------------------------------

TEST_F(Login, AgentKeyWithSha2Signature) {
    const QString key = makeKey("agent_key", "rsa", 3072, "agent key phrase");
    const QString socket = tempPath("agent.sock");
    QProcess agent;
    // -D keeps the agent in the foreground, so the process started here is the agent itself and
    // terminate() ends it. Without it the agent would fork and outlive the test.
    agent.start("ssh-agent", {"-D", "-a", socket});
    ASSERT_TRUE(agent.waitForStarted());
    // A started process has not necessarily bound its socket yet. This waits up to 200 times 10
    // ms, 2 seconds in all; if the socket never appears, the ssh-add step fails.
    for (int i = 0; i < 200 && !QFile::exists(socket); ++i)
        QThread::msleep(10);
    // ssh-add takes the passphrase from an askpass program, never from its command line.
    const QString askpass = tempPath("askpass.sh");
    {
        // The inner scope closes the file before ssh-add runs it: until then the text may sit in a
        // buffer, and Linux refuses to execute a file that is open for writing.
        QFile f(askpass);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\necho 'agent key phrase'\n");
    }
    ::chmod(QFile::encodeName(askpass).constData(), 0700);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SSH_AUTH_SOCK", socket);
    env.insert("SSH_ASKPASS", askpass);
    // By default ssh-add prefers a terminal when there is one; "force" makes it use the askpass
    // program wherever the tests are run from.
    env.insert("SSH_ASKPASS_REQUIRE", "force");
    ASSERT_EQ(run("ssh-add", {key}, env), "");
    // The key file is gone: the agent alone holds the key.
    const QString authorized = authorize({key});
    // Only the private file goes. With it still there, a login that read the key from disk could
    // pass for one through the agent.
    QFile::remove(key);

    // An agent signs with SHA-1 for an RSA key unless the request's flags ask for SHA-2. This
    // server takes SHA-2 signatures only, so a request without the flag would fail to log in.
    auto peer = TestPeer::startSshd(
        {"-o", "PubkeyAuthentication=yes", "-o", "AuthorizedKeysFile=" + authorized, "-o",
         "PasswordAuthentication=no", "-o", "PubkeyAcceptedAlgorithms=rsa-sha2-512,rsa-sha2-256"});
    LoginOptions login;
    login.useAgent = true;
    login.agentSocket = socket;
    // Yields no passphrase and counts the call. The agent has already unlocked the key, so the
    // count has to stay 0.
    login.passphraseSource = [this](QString) {
        ++passphraseAsked;
        return yieldText(std::nullopt);
    };
    const Outcome out =
        runOn(*peer, "echo hi", knownHosts(), testPassword(), login, {"agent key phrase"});
    // The agent is stopped ahead of the checks, because a failed ASSERT returns at once and would
    // skip this.
    agent.terminate();
    agent.waitForFinished(5000);
    ASSERT_EQ(out.error, "") << dumpLines(out).toStdString();
    EXPECT_EQ(out.output(), "hi\n");
    EXPECT_EQ(passphraseAsked, 0);
    EXPECT_EQ(out.passwordAsked, 0);
    EXPECT_EQ(peer->serverLogLines("Accepted publickey for sshclock-test").size(), 1);
    EXPECT_TRUE(out.debugHas("agent: sshclock login test")) << dumpLines(out).toStdString();
    // One matching line is enough: once set, the flag stays set, so the trace lines for other
    // messages don't matter.
    bool sha512 = false;
    for (const QString& line : out.trace)
        sha512 = sha512 || line.contains("method=publickey algorithm=rsa-sha2-512 signed=true");
    EXPECT_TRUE(sha512);
}

// --- dropbear and asyncssh ---------------------------------------------------------------------

// dropbear reads only ~/.ssh/authorized_keys: its test user is sshclock-keys
// (scripts/setup-test-peers.sh), whose home is this test's alone.
TEST_F(Login, DropbearWithEd25519Key) {
    const QString home = "/home/sshclock-keys";
    ASSERT_TRUE(QDir(home + "/.ssh").exists()) << "run scripts/setup-test-peers.sh";
    ASSERT_FALSE(QStandardPaths::findExecutable("dropbear").isEmpty())
        << "dropbear is missing: scripts/install-deps.sh --test";
    const QString key = makeKey("id", "ed25519");
    const QString authorized = home + "/.ssh/authorized_keys";
    // QFile::copy does not overwrite, so a file left by an interrupted run would make the copy
    // below fail.
    QFile::remove(authorized);
    ASSERT_TRUE(QFile::copy(key + ".pub", authorized));
    // The copy belongs to the account that runs the test. dropbear checks the owner and mode of
    // authorized_keys before it uses the file, so both are set for sshclock-keys.
    ASSERT_EQ(run("chown", {"sshclock-keys:sshclock-keys", authorized}), "");
    ::chmod(QFile::encodeName(authorized).constData(), 0600);
    const QString hostKey = tempPath("dropbear_host_key");
    ASSERT_EQ(run("dropbearkey", {"-t", "ed25519", "-f", hostKey}), "");

    // A port probed free can be taken by another test's server before dropbear binds it: dropbear
    // then says so and exits, and it gets another port. "Not backgrounding" comes once it
    // listens.
    int port = 0;
    QProcess dropbear;
    // The line that is waited for comes on stderr, because of -E, while readAll reads standard
    // output by default; merging the channels brings it there.
    dropbear.setProcessChannelMode(QProcess::MergedChannels);
    QByteArray said;
    bool listening = false;
    for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
        {
            // Listening without a port number lets the system pick a free one. The inner scope
            // closes the probe again, since dropbear could not bind the port while it is held.
            QTcpServer probe;
            ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
            port = probe.serverPort();
        }
        // -F keeps dropbear in the foreground under this QProcess, -E sends its log to stderr, and
        // -s turns password logins off, so only the key can let the client in.
        dropbear.start("dropbear", {"-F", "-E", "-s", "-p", "127.0.0.1:" + QString::number(port),
                                    "-r", hostKey, "-P", tempPath("dropbear.pid")});
        ASSERT_TRUE(dropbear.waitForStarted());
        // Holds this attempt's output alone, while `said` collects that of all attempts for the
        // failure message. Testing `said` instead would let text from an earlier attempt count for
        // this one.
        QByteArray now;
        QDeadlineTimer deadline(10000);
        // Ends on the first of three events: dropbear reports that it listens, it exits, or 10
        // seconds pass. The short waits inside let all three be tested again at least every 100 ms
        // or so.
        while (!now.contains("Not backgrounding") && dropbear.state() == QProcess::Running &&
               !deadline.hasExpired()) {
            dropbear.waitForReadyRead(100);
            now += dropbear.readAll();
        }
        // Takes what came in with the process's exit, such as the reason why it could not bind.
        now += dropbear.readAll();
        said += now;
        listening = now.contains("Not backgrounding");
        if (!listening) {
            // After a timeout dropbear may still be running, and a QProcess can't be started again
            // until its process has ended.
            dropbear.kill();
            dropbear.waitForFinished(5000);
        }
    }
    ASSERT_TRUE(listening) << said.toStdString();

    const Outcome out = runOn("127.0.0.1", port, "sshclock-keys", "echo hi", knownHosts(),
                              testPassword(), keyLogin({key}), {});
    dropbear.terminate();
    dropbear.waitForFinished(5000);
    // Removed before the checks, so a failed login does not leave this key authorized for the
    // account.
    QFile::remove(authorized);
    // The log read while waiting for the start is joined with what dropbear wrote during the
    // login, so the message shows its whole side.
    ASSERT_EQ(out.error, "") << dumpLines(out).toStdString()
                             << (said + dropbear.readAll()).toStdString();
    EXPECT_EQ(out.output(), "hi\n");
    EXPECT_EQ(out.passwordAsked, 0);
}

TEST_F(Login, AsyncSshWithEcdsaKey) {
    // 521 is the size of the largest NIST curve, not a slip for 512, which ssh-keygen would reject
    // for ecdsa.
    const QString key = makeKey("id", "ecdsa", 521);
    auto peer = TestPeer::startAsyncSsh({"--authorized-key", key + ".pub"});
    const Outcome out = runOn(*peer, "echo hi", knownHosts(), testPassword(), keyLogin({key}));
    ASSERT_EQ(out.error, "") << dumpLines(out).toStdString();
    EXPECT_EQ(out.output(), "hi\n");
    EXPECT_EQ(out.passwordAsked, 0);
    // This server logs its events as JSON, one to a line, and the search is for literal text, so
    // the space after the colon has to match too.
    const QStringList auth = peer->serverLogLines("\"event\": \"auth\"");
    // An ASSERT because auth.last() below needs at least one entry, and because the loop would
    // pass without checking anything on an empty list.
    ASSERT_FALSE(auth.isEmpty()) << peer->serverLog().toStdString();
    for (const QString& line : auth)
        EXPECT_TRUE(line.contains("\"method\": \"publickey\"")) << line.toStdString();
    // Only the last attempt has to be accepted; earlier ones may be the question about the key
    // that comes before the signature.
    EXPECT_TRUE(auth.last().contains("\"accepted\": true"));
}

} // namespace
} // namespace sshclock::testing
