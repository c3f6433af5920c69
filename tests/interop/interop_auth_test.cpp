// Authentication against real servers: what the server saw (sshd's DEBUG1 log has one
// "userauth-request ... method M" line per request, asyncssh's event log one "auth" event per
// password) and what the caller gets.

#include <gtest/gtest.h>

#include "interop_support.h"

namespace sshclock::testing {
namespace {

using Auth = InteropTest;

// The method list is compared whole, so a "none" probe ahead of the password or a second password
// request would fail the test as surely as a refusal.
TEST_F(Auth, RightPasswordIsTheOnlyRequest) {
    auto peer = TestPeer::startSshd();
    const Outcome out = runOn(*peer, QStringLiteral("echo hi"), knownHosts());
    ASSERT_EQ(out.error, "") << dumpLines(out).toStdString();
    EXPECT_EQ(out.output(), "hi\n");
    EXPECT_EQ(sshdAuthMethods(*peer), QStringList{"password"});
    EXPECT_EQ(peer->serverLogLines("Accepted password for sshclock-test").size(), 1);
}

// The order in the expected list counts: the refused password comes first, then one "none"
// request, and only when that fails too does the call end in AuthenticationFailedError.
TEST_F(Auth, WrongPasswordIsFollowedByNoneAndFails) {
    auto peer = TestPeer::startSshd();
    const Outcome out =
        runOn(*peer, QStringLiteral("echo hi"), knownHosts(), QStringLiteral("wrong-pw-Zebra"));
    EXPECT_EQ(out.error, "AuthenticationFailedError(All authentication methods failed)");
    EXPECT_EQ(sshdAuthMethods(*peer), (QStringList{"password", "none"}));
    EXPECT_EQ(peer->serverLogLines("Failed password for sshclock-test").size(), 1);
    EXPECT_TRUE(peer->recordedCommands().isEmpty());
}

// With std::nullopt the password source is still asked once but has nothing to give, so no
// password request reaches the server and "none" is the only method in its log.
TEST_F(Auth, NoPasswordTriesOnlyNone) {
    auto peer = TestPeer::startSshd();
    const Outcome out = runOn(*peer, QStringLiteral("echo hi"), knownHosts(), std::nullopt);
    EXPECT_EQ(out.error, "AuthenticationFailedError(All authentication methods failed)");
    EXPECT_EQ(out.passwordAsked, 1);
    EXPECT_EQ(sshdAuthMethods(*peer), QStringList{"none"});
}

// asyncssh sees the password itself: it arrives as the UTF-8 of "sshclock-pw-Ö1", once.
TEST_F(Auth, NonAsciiPasswordArrivesAsUtf8) {
    auto peer = TestPeer::startAsyncSsh();
    const Outcome out = runOn(*peer, QStringLiteral("echo hi"), knownHosts());
    ASSERT_EQ(out.error, "") << dumpLines(out).toStdString();
    // The search runs on the raw JSON text of the log, so the quotes and the space after the colon
    // must match exactly.
    const QStringList attempts = peer->serverLogLines("\"event\": \"auth\"");
    ASSERT_EQ(attempts.size(), 1) << peer->serverLog().toStdString();
    EXPECT_TRUE(attempts[0].contains("\"password\": \"sshclock-pw-\u00d61\""))
        << attempts[0].toStdString();
    EXPECT_TRUE(attempts[0].contains("\"accepted\": true"));
}

// The same wrong password as in WrongPasswordIsFollowedByNoneAndFails ends in a different error
// here, because the connection closes before authentication has run its course.
TEST_F(Auth, ServerThatDropsAfterTheRefusalAbortsTheCall) {
    auto peer = TestPeer::startAsyncSsh({"--behaviour", "drop-after-refusal"});
    const Outcome out =
        runOn(*peer, QStringLiteral("echo hi"), knownHosts(), QStringLiteral("wrong-pw-Zebra"));
    EXPECT_EQ(out.error, "AuthenticationAbortedError(Connection closed before authentication)");
}

// The password is the default one that other tests log in with, so the abort comes from the
// server's change request, not from a wrong password.
TEST_F(Auth, PasswordChangeRequestAbortsWithoutANewPassword) {
    auto peer = TestPeer::startAsyncSsh({"--behaviour", "password-change"});
    const Outcome out = runOn(*peer, QStringLiteral("echo hi"), knownHosts());
    EXPECT_EQ(out.error, "AuthenticationAbortedError(Connection closed before authentication)");
    EXPECT_TRUE(peer->serverLogLines("password-change").isEmpty())
        << peer->serverLog().toStdString();
    EXPECT_TRUE(peer->recordedCommands().isEmpty());
}

// The exact match on the output shows that no banner text is mixed into what the caller gets; the
// debug search leaves out the banner's trailing newline.
TEST_F(Auth, BannerGoesToTheDebugLogOnly) {
    auto peer = TestPeer::startAsyncSsh(
        {"--behaviour", "banner", "--banner-text", "Authorised use only: sshclock lab\n"});
    const Outcome out = runOn(*peer, QStringLiteral("echo hi"), knownHosts());
    ASSERT_EQ(out.error, "") << dumpLines(out).toStdString();
    EXPECT_EQ(out.output(), "hi\n");
    EXPECT_TRUE(out.debugHas("Authorised use only: sshclock lab")) << dumpLines(out).toStdString();
}

} // namespace
} // namespace sshclock::testing
