// Every name of every list of the client's profile, negotiated against a real server that
// offers only that name (the other lists left at their defaults), each in its own connection:
// the negotiated name shows in the debug log and the command's output comes back intact.
// OpenSSH 9.2 serves all names but the two -96 MACs; asyncssh serves all of them, and sends
// IGNORE messages between the others, so every name runs against both where it can.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interop_support.h"
#include "profile.h"

namespace sshclock::testing {
namespace {

enum class Peer { Sshd, AsyncSsh };

struct AlgorithmCase {
    Peer peer;
    std::string list; // the fixture option: "kex", "host-key-algorithms", "ciphers", "macs"
    std::string name;
    QStringList expectedDebug; // lines the transport writes for this negotiation
};

void PrintTo(const AlgorithmCase& c, std::ostream* os) {
    *os << (c.peer == Peer::Sshd ? "sshd " : "asyncssh ") << c.list << " " << c.name;
}

bool openSshHas(const std::string& name) {
    return name != "hmac-sha2-256-96" && name != "hmac-sha2-512-96";
}

// asyncssh 2.10 offers every RSA signature algorithm its RSA key can make, whatever its list
// says, so a client that prefers rsa-sha2-512 always gets that one: the two lesser RSA names run
// against sshd only.
bool asyncSshCanRestrictTo(const std::string& name) {
    return name != "rsa-sha2-256" && name != "ssh-rsa";
}

std::vector<AlgorithmCase> allCases() {
    std::vector<AlgorithmCase> cases;
    auto add = [&cases](const std::string& list, std::string_view name, QStringList debug) {
        for (Peer peer : {Peer::Sshd, Peer::AsyncSsh})
            if (peer == Peer::AsyncSsh ? asyncSshCanRestrictTo(std::string(name))
                                       : openSshHas(std::string(name)))
                cases.push_back({peer, list, std::string(name), debug});
    };
    for (auto name : ssh::profile::kKexAlgorithms)
        add("kex", name, {"kex algorithm: " + QString::fromUtf8(name.data(), name.size())});
    for (auto name : ssh::profile::kHostKeyAlgorithms)
        add("host-key-algorithms", name,
            {"host key algorithm: " + QString::fromUtf8(name.data(), name.size())});
    for (auto name : ssh::profile::kCiphers) {
        const QString n = QString::fromUtf8(name.data(), name.size());
        add("ciphers", name, {"cipher client to server: " + n, "cipher server to client: " + n});
    }
    for (auto name : ssh::profile::kMacs) {
        const QString n = QString::fromUtf8(name.data(), name.size());
        add("macs", name, {"MAC client to server: " + n, "MAC server to client: " + n});
    }
    return cases;
}

std::string caseName(const ::testing::TestParamInfo<AlgorithmCase>& info) {
    std::string name = (info.param.peer == Peer::Sshd ? "sshd_" : "asyncssh_") + info.param.list +
                       "_" + info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

class Algorithms : public InteropTest, public ::testing::WithParamInterface<AlgorithmCase> {};

TEST_P(Algorithms, NegotiatesTheOnlyNameTheServerOffers) {
    const AlgorithmCase& c = GetParam();
    const QStringList args{QString::fromStdString("--" + c.list), QString::fromStdString(c.name)};
    auto peer = c.peer == Peer::Sshd ? TestPeer::startSshd(args) : TestPeer::startAsyncSsh(args);

    const QString command = QStringLiteral("echo \"SSH connection test successful\"");
    const Outcome out = runOn(*peer, command, knownHosts());

    ASSERT_EQ(out.error, "") << dumpLines(out).toStdString();
    EXPECT_EQ(out.output(), "SSH connection test successful\n");
    EXPECT_EQ(out.result->exitStatus, 0);
    for (const QString& line : c.expectedDebug)
        EXPECT_TRUE(out.debug.contains(line))
            << "missing debug line \"" << line.toStdString() << "\"\n"
            << dumpLines(out).toStdString();
    EXPECT_EQ(peer->recordedCommands(), QStringList{command});
}

INSTANTIATE_TEST_SUITE_P(EveryProfileName, Algorithms, ::testing::ValuesIn(allCases()), caseName);

// The client's order decides when the server offers everything: the first name of each list.
TEST_F(InteropTest, PrefersItsOwnFirstNamesAgainstAFullServer) {
    auto peer = TestPeer::startAsyncSsh();
    const Outcome out = runOn(*peer, QStringLiteral("echo ok"), knownHosts());
    ASSERT_EQ(out.error, "") << dumpLines(out).toStdString();
    EXPECT_TRUE(out.debug.contains("kex algorithm: curve25519-sha256@libssh.org"));
    EXPECT_TRUE(out.debug.contains("host key algorithm: ssh-ed25519"));
    EXPECT_TRUE(out.debug.contains("cipher client to server: aes128-ctr"));
    EXPECT_TRUE(out.debug.contains("MAC client to server: hmac-sha2-256-96"));
}

} // namespace
} // namespace sshclock::testing
