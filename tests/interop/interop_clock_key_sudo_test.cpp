// A key login whose user is not root still sets the clock through sudo: sudo's password is the
// user's password from the password source (the app keeps it in the keyring for the server),
// while the login itself is by key (the server refuses passwords). Without a password, sudo's
// refusal says that it wanted one.

#include <gtest/gtest.h>

#include "clock_probe.h"
#include "fake_clock_support.h"
#include "interop_support.h"

namespace sshclock::testing {
namespace {

QCoro::Task<std::optional<QString>> yieldPasswordOrNot(bool given) {
    if (given)
        co_return testPassword();
    co_return std::nullopt;
}

class ClockKeySudo : public InteropTest {
protected:
    std::unique_ptr<TestPeer> start() {
        openToTheTestUser(_dir.path());
        key = makeTestKey(tempPath("id"), "ed25519");
        auto peer = TestPeer::startSshd(
            {"--fake-clock", "--sudo", "password", "--clock-skew", "120", "-o",
             "PubkeyAuthentication=yes", "-o",
             "AuthorizedKeysFile=" + writeAuthorizedKeys(tempPath("authorized_keys"), {key}), "-o",
             "PasswordAuthentication=no"});
        EXPECT_TRUE(FakeClock(*peer).valid());
        return peer;
    }
    ClockProbeOptions options() {
        ClockProbeOptions o;
        o.remote.knownHostsPath = knownHosts();
        o.remote.debugSink = [this](const QString& line) { lines << line; };
        o.remote.traceSink = [this](const QString& line) { lines << line; };
        o.remote.login.identityFiles = {key};
        return o;
    }
    QString key;
    QStringList lines;
};

TEST_F(ClockKeySudo, SetsThroughSudoWithTheUsersPassword) {
    auto peer = start();
    FakeClock clock(*peer);
    ClockTarget target{peer->host(), peer->port(), peer->user(),
                       [] { return yieldPasswordOrNot(true); }};
    const ClockReading before = runTask(readServerClock(target, options()));
    const ClockSetResult set = runTask(setServerClockToNow(target, before, options()));
    EXPECT_TRUE(set.sudo);
    EXPECT_EQ(clock.sets().size(), 1);
    EXPECT_LT(std::llabs(clock.skewNs()), 200 * clock::kNsPerMs);
    EXPECT_EQ(peer->serverLogLines("Accepted publickey for sshclock-test").size(), 2);
    EXPECT_TRUE(peer->serverLogLines("Accepted password").isEmpty());
    for (const QString& line : lines)
        EXPECT_FALSE(line.contains(testPassword())) << line.toStdString();
}

TEST_F(ClockKeySudo, WithoutAPasswordSudoSaysItWantedOne) {
    auto peer = start();
    FakeClock clock(*peer);
    ClockTarget target{peer->host(), peer->port(), peer->user(),
                       [] { return yieldPasswordOrNot(false); }};
    const ClockReading before = runTask(readServerClock(target, options()));
    try {
        runTask(setServerClockToNow(target, before, options()));
        FAIL() << "a set sudo refused was reported as done";
    } catch (const SudoError& e) {
        EXPECT_EQ(e.cause(), Cause::SudoPasswordMissing);
        EXPECT_EQ(e.message().rfind("sudo 需要该用户的密码，但没有提供密码", 0), 0u) << e.message();
    }
    EXPECT_TRUE(clock.sets().isEmpty());
    EXPECT_EQ(clock.skewNs(), 120 * clock::kNsPerSecond);
}

} // namespace
} // namespace sshclock::testing
