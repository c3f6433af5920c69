// Fingerprints against OpenSSH's own: for each key type a fresh key from ssh-keygen, its blob
// read from the .pub line, and the fingerprint and type label compared with `ssh-keygen -lf`.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fingerprint.h"
#include "known_hosts.h"

using namespace sshclock::ssh;

namespace {

// Compares the project's fingerprint and key-type label with those of the installed ssh-keygen.
// For each parameter the fixture makes a private temporary directory, the test generates a key
// there, decodes the blob from the .pub line and lists the same file with the tool. Both sides
// thus start from one key, and a difference points to the formatting or hashing. The tool is
// required: without it the tests fail and are not skipped.
constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";

// Returns the command's whole standard output, joined from chunks of up to 511 characters. If the
// pipe cannot be opened the result is empty, which the caller's SHA256: check then reports.
std::string runAndRead(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), int(buffer.size()), pipe))
        out += buffer.data();
    ::pclose(pipe);
    return out;
}

struct KeyCase {
    const char* name;
    const char* keygenArgs;
    const char* expectedType;
};

class Fingerprint : public ::testing::TestWithParam<KeyCase> {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kSshKeygen))
            GTEST_FAIL() << "no " << kSshKeygen << ": install openssh-client";
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/sshclock-fp-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        _dir = pattern;
    }
    void TearDown() override {
        // TearDown also runs when SetUp failed, and then no directory may have been made.
        if (!_dir.empty())
            std::filesystem::remove_all(_dir);
    }
    std::filesystem::path _dir;
};

TEST_P(Fingerprint, MatchesSshKeygen) {
    const KeyCase& c = GetParam();
    const std::filesystem::path key = _dir / "key";
    // The empty passphrase given with -N keeps ssh-keygen from prompting, which would hang the
    // test.
    const std::string generate = std::string(kSshKeygen) + " -q -N '' " + c.keygenArgs + " -f " +
                                 key.string() + " -C fp-test >/dev/null 2>&1";
    ASSERT_EQ(std::system(generate.c_str()), 0) << generate;

    std::ifstream pub(key.string() + ".pub");
    std::string type, base64;
    pub >> type >> base64;
    EXPECT_EQ(type, c.expectedType);
    const auto blob = known_hosts::base64Decode(base64);
    ASSERT_TRUE(blob) << base64;

    // "256 SHA256:... fp-test (ED25519)"
    const std::string listed =
        runAndRead(std::string(kSshKeygen) + " -lf " + key.string() + ".pub");
    std::istringstream fields(listed);
    std::string bits, fingerprint, comment, label;
    // Splitting on spaces works because the comment fp-test is a single word; a comment with a
    // space would shift the label.
    fields >> bits >> fingerprint >> comment >> label;
    ASSERT_TRUE(fingerprint.starts_with("SHA256:")) << listed;
    EXPECT_EQ(sha256Fingerprint(*blob), fingerprint);
    EXPECT_EQ("(" + keyTypeLabel(type) + ")", label);
}

INSTANTIATE_TEST_SUITE_P(
    KeyTypes, Fingerprint,
    ::testing::Values(KeyCase{"Ed25519", "-t ed25519", "ssh-ed25519"},
                      KeyCase{"Rsa", "-t rsa -b 2048", "ssh-rsa"},
                      KeyCase{"Ecdsa256", "-t ecdsa -b 256", "ecdsa-sha2-nistp256"},
                      KeyCase{"Ecdsa384", "-t ecdsa -b 384", "ecdsa-sha2-nistp384"},
                      KeyCase{"Ecdsa521", "-t ecdsa -b 521", "ecdsa-sha2-nistp521"}),
    [](const auto& info) { return std::string(info.param.name); });

// The digest of nothing: a fixed value that shows the padding is dropped.
TEST(FingerprintText, IsUnpaddedBase64OfTheDigest) {
    EXPECT_EQ(sha256Fingerprint({}), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
    // A type without a short label comes back whole, in upper case.
    EXPECT_EQ(keyTypeLabel("sk-ssh-ed25519@openssh.com"), "SK-SSH-ED25519@OPENSSH.COM");
}

} // namespace
