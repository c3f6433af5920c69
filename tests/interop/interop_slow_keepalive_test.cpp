// A command that runs 25 seconds after login: the client sends its keep-alive requests at 10
// and 20 seconds (sshd logs each global request it receives) and the command completes.
#include <gtest/gtest.h>

#include "interop_support.h"

namespace sshclock::testing {
namespace {

using KeepAlive = InteropTest;

TEST_F(KeepAlive, TwoRequestsDuringA25SecondCommand) {
    auto peer = TestPeer::startSshd();
    const Outcome out = runOn(*peer, QStringLiteral("sleep 25; echo done"), knownHosts());
    ASSERT_EQ(out.error, "") << dumpLines(out).toStdString();
    EXPECT_EQ(out.output(), "done\n");
    EXPECT_EQ(out.result->exitStatus, 0);
    EXPECT_EQ(peer->serverLogLines("rtype keepalive@openssh.com want_reply 1").size(), 2)
        << peer->serverLog().toStdString();
}

} // namespace
} // namespace sshclock::testing
