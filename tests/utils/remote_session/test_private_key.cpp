// Key files made by ssh-keygen at test time (never committed): every type and format it
// writes, encrypted and not; the key read back must be the one in the .pub file and must sign
// what its public half verifies. Then wrong and missing passphrases, and broken files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "hostkey.h"
#include "private_key.h"
#include "ssh_errors.h"
#include "wire.h"

using namespace sshclock;
using namespace sshclock::ssh;

namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string and no exception, so callers first check that the key was made.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The blob of an OpenSSH public key line.
Bytes publicBlobOf(const std::string& line) {
    // Splits on white space, so the comment at the end of the line is never read.
    std::istringstream in(line);
    std::string type, b64;
    in >> type >> b64;
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : b64) {
        // Base64 padding '=' is not in the alphabet and ends the loop; the bits left over by then
        // are dropped. For "c3No" the first two characters are 28 and 55, so acc is 28 * 64 + 55 =
        // 1847 with 12 bits; shifting by 4 gives 115, the letter 's'.
        const auto v = alphabet.find(c);
        if (v == std::string::npos)
            break;
        acc = (acc << 6) | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(std::uint8_t(acc >> bits));
        }
    }
    return out;
}

// Owns a temporary directory for the generated keys and deletes it with everything in it when
// destroyed.
class KeyDir {
public:
    KeyDir() {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer. _dir is set
        // only on success; while it is empty the destructor removes nothing.
        std::string pattern = ::testing::TempDir() + "/sshclock-keys-XXXXXX";
        if (::mkdtemp(pattern.data()))
            _dir = pattern;
    }
    ~KeyDir() {
        if (!_dir.empty())
            std::system(("rm -rf '" + _dir + "'").c_str());
    }
    // ssh-keygen -t TYPE [-b BITS] [-m FORMAT] -N PASSPHRASE -f DIR/NAME; "" when it failed.
    std::string make(const std::string& name, const std::string& type, int bits,
                     const std::string& format, const std::string& passphrase) {
        const std::string path = _dir + "/" + name;
        std::string cmd = "ssh-keygen -q -t " + type;
        // 0 leaves the option out, as for ed25519, whose key size is fixed.
        if (bits)
            cmd += " -b " + std::to_string(bits);
        if (!format.empty())
            cmd += " -m " + format;
        // The single quotes let a passphrase contain spaces but not a single quote. With stdin at
        // /dev/null a question from ssh-keygen, such as whether to overwrite a file, cannot hang
        // the test run, so each name should be used only once.
        cmd +=
            " -N '" + passphrase + "' -C 'test key' -f '" + path + "' </dev/null >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0 ? path : "";
    }

private:
    std::string _dir;
};

// Created on first use and shared by the tests of this file; the files stay until the program
// exits normally. Key names therefore have to differ between tests.
KeyDir& keys() {
    static KeyDir dir;
    return dir;
}

// name serves as both the gtest name and the file name, so it may hold only letters and digits.
// bits = 0 means that no size is passed to ssh-keygen.
struct KeyCase {
    const char* name;
    const char* type;
    int bits;
    const char* format; // "" (openssh-key-v1), "PEM", "PKCS8"
    const char* passphrase;
    std::vector<const char*> algorithms; // what the key must sign with
};

class KeyFiles : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyFiles, ReadBackSignAndVerify) {
    const KeyCase& c = GetParam();
    const std::string path = keys().make(c.name, c.type, c.bits, c.format, c.passphrase);
    // Stops here, since without a file each later check would fail for the wrong reason.
    ASSERT_FALSE(path.empty()) << "ssh-keygen failed";
    const std::string text = readText(path);
    const Bytes expected = publicBlobOf(readText(path + ".pub"));
    const bool encrypted = std::string(c.passphrase) != "";

    // No passphrase is given, so whatever is reported here comes from the unencrypted part of the
    // file.
    const KeyFileInfo info = inspectKeyFile(view(text));
    EXPECT_EQ(info.encrypted, encrypted);
    // Only an encrypted PEM file hides its public key.
    if (!(encrypted && std::string(c.format) != "")) {
        EXPECT_EQ(info.publicBlob, expected);
    }

    if (encrypted) {
        try {
            // A missing and a wrong passphrase raise the same exception type, so a caller can tell
            // them apart only by the message. That is why the exact texts are compared.
            PrivateKey::fromFile(view(text), std::nullopt);
            ADD_FAILURE() << "no passphrase accepted";
        } catch (const KeyPassphraseError& e) {
            EXPECT_EQ(e.message(), "Passphrase needed");
        }
        try {
            PrivateKey::fromFile(view(text), view(std::string("not-the-passphrase")));
            ADD_FAILURE() << "wrong passphrase accepted";
        } catch (const KeyPassphraseError& e) {
            EXPECT_EQ(e.message(), "Incorrect passphrase");
        }
    }
    const std::string pass = c.passphrase;
    const PrivateKey key = PrivateKey::fromFile(
        view(text), encrypted ? std::optional<ByteView>(view(pass)) : std::nullopt);
    // Compared with the .pub file, which ssh-keygen wrote itself, so the expected value does not
    // come from the code being tested.
    EXPECT_EQ(key.publicBlob(), expected);
    const std::string data = "session id and request";
    for (const char* algorithm : c.algorithms) {
        const Bytes signature = key.sign(algorithm, view(data));
        // The signature blob starts with the algorithm that was asked for, not the key type: an
        // RSA key signing with rsa-sha2-512 must write that name and not ssh-rsa.
        EXPECT_EQ(Reader(signature).text(), algorithm);
        EXPECT_NO_THROW(verifyHostKeySignature(algorithm, expected, signature, view(data)))
            << algorithm;
        // One added character must break the signature; otherwise a verifier that accepts
        // everything would pass the check above.
        EXPECT_THROW(verifyHostKeySignature(algorithm, expected, signature, view(data + "!")),
                     HostKeyError);
    }
}

// One RSA key serves all three names, which differ in the hash: SHA-512, SHA-256 and SHA-1. The
// list has to stand before the cases below, because they copy it during static initialization,
// which follows the order in the file.
const std::vector<const char*> kRsa = {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};

INSTANTIATE_TEST_SUITE_P(
    SshKeygen, KeyFiles,
    ::testing::Values(
        KeyCase{"Ed25519", "ed25519", 0, "", "", {"ssh-ed25519"}},
        KeyCase{"Ed25519Encrypted", "ed25519", 0, "", "pass phrase \xc3\x96", {"ssh-ed25519"}},
        KeyCase{"Ed25519Pkcs8", "ed25519", 0, "PKCS8", "", {"ssh-ed25519"}},
        KeyCase{"EcdsaP256", "ecdsa", 256, "", "", {"ecdsa-sha2-nistp256"}},
        KeyCase{"EcdsaP384Encrypted", "ecdsa", 384, "", "k3y-phrase", {"ecdsa-sha2-nistp384"}},
        KeyCase{"EcdsaP521", "ecdsa", 521, "", "", {"ecdsa-sha2-nistp521"}},
        KeyCase{"EcdsaP256Pem", "ecdsa", 256, "PEM", "", {"ecdsa-sha2-nistp256"}},
        KeyCase{
            "EcdsaP521PemEncrypted", "ecdsa", 521, "PEM", "k3y-phrase", {"ecdsa-sha2-nistp521"}},
        KeyCase{"Rsa", "rsa", 2048, "", "", kRsa},
        KeyCase{"RsaEncrypted", "rsa", 3072, "", "k3y-phrase", kRsa},
        KeyCase{"RsaPem", "rsa", 2048, "PEM", "", kRsa},
        KeyCase{"RsaPemEncrypted", "rsa", 2048, "PEM", "k3y-phrase", kRsa},
        KeyCase{"RsaPkcs8Encrypted", "rsa", 2048, "PKCS8", "k3y-phrase", kRsa}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyFile, KeySignsOnlyWithItsOwnAlgorithms) {
    const std::string path = keys().make("ed-only", "ed25519", 0, "", "");
    ASSERT_FALSE(path.empty());
    const PrivateKey key = PrivateKey::fromFile(view(readText(path)), std::nullopt);
    // The algorithm name is a valid one but belongs to RSA, so the key must refuse it instead of
    // signing with its own type.
    EXPECT_THROW(key.sign("rsa-sha2-256", view(std::string("x"))), KeyFileError);
}

// Every prefix of a real encrypted file and a file with a flipped byte end in a KeyFileError or
// KeyPassphraseError, never a crash or another exception; and no message quotes key bytes.
TEST(KeyFile, TruncatedAndDamagedFilesAreRefused) {
    const std::string path = keys().make("damaged", "ed25519", 0, "", "pw");
    ASSERT_FALSE(path.empty());
    const std::string text = readText(path);
    // The BEGIN line takes 35 characters and a newline, so the base64 starts at 36. Its lines are
    // 70 characters long, so these 60 contain no line break and can be searched for as one piece.
    const std::string body = text.substr(36, 60); // some base64 of the key
    // Only the two expected exception types are caught; any other one leaves the lambda and fails
    // the test.
    auto attempt = [&](const std::string& t) {
        try {
            PrivateKey::fromFile(view(t), view(std::string("pw")));
            return std::string("ok");
        } catch (const KeyFileError& e) {
            EXPECT_EQ(e.text().find(body), std::string::npos);
            return std::string("refused");
        } catch (const KeyPassphraseError&) {
            return std::string("refused");
        }
    };
    // Each cut gets a proper end line, so the parser is tested on the missing body and not just on
    // a missing marker. At least 41 characters are removed while the end line takes 34, so part of
    // the body is gone even at the last step.
    for (std::size_t n = 0; n + 40 < text.size(); n += 7)
        EXPECT_EQ(attempt(text.substr(0, n) + "\n-----END OPENSSH PRIVATE KEY-----\n"), "refused")
            << n;
    std::string flipped = text;
    // Choosing between two letters guarantees a change and keeps the text valid base64. Position
    // 300 lies in the fourth base64 line, not on a line break: 300 - 36 = 264 = 3 * 71 + 51.
    flipped[300] = flipped[300] == 'A' ? 'B' : 'A';
    EXPECT_EQ(attempt(flipped), "refused");
    EXPECT_EQ(attempt("ssh-ed25519 AAAA not a private key"), "refused");
    EXPECT_THROW(inspectKeyFile(view(std::string("hello"))), KeyFileError);
}

// Rounds beyond what ssh-keygen would write are refused before any work is done.
TEST(KeyFile, BcryptParametersAreBounded) {
    std::uint8_t out[48];
    // Each of the two calls has one bad value only: here zero rounds with a proper output size,
    // below one round with an output size of zero.
    EXPECT_THROW(bcryptPbkdf(view(std::string("p")), view(std::string("s")), 0, out, sizeof out),
                 KeyFileError);
    EXPECT_THROW(bcryptPbkdf(view(std::string("p")), view(std::string("s")), 1, out, 0),
                 KeyFileError);
}

} // namespace
