/*
 * Checks how known_hosts text is read, written and edited, mostly on strings in memory. Text goes
 * through lookup(), which gives the lines and records that name a host and port, and from there to
 * checkKey(), which decides on the key the host presents; the removal tests go from text to text.
 * The oracle tests also write the text to a temporary file, run the installed ssh-keygen on it and
 * compare its findings with those of the code under test. They need a POSIX shell and ssh-keygen
 * on the path.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/wait.h>

#include "known_hosts.h"
#include "wire.h"

using namespace sshclock::ssh;
using namespace sshclock::ssh::known_hosts;

namespace {

// The body need not be a real key: tests get by with "A", because lookup() only holds the type
// field against the type string inside the blob. Blobs that go to ssh-keygen need a body of the
// real length.
Bytes keyBlob(std::string_view type, std::string_view body) {
    return Writer().string(type).string(body).take();
}

TEST(KnownHosts, Base64RoundTripsEveryTailLength) {
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        const std::string encoded = base64Encode(view(s));
        const auto decoded = base64Decode(encoded);
        ASSERT_TRUE(decoded) << s;
        EXPECT_EQ(asText(*decoded), s);
    }
    // Fixed texts, because an encoder and a decoder with the same mistake would still round-trip.
    EXPECT_EQ(base64Encode(view("foobar")), "Zm9vYmFy");
    EXPECT_EQ(base64Encode(view("fo")), "Zm8=");
}

TEST(KnownHosts, Base64RejectsMalformedText) {
    // One key must have just one text. "Zh==" is refused because h stands for 33, or 100001, and
    // its last four bits, which belong to no byte, are not zero; the text for "f" is "Zg==". Wrong
    // lengths, padding in the middle and white space are refused too.
    for (std::string_view bad : {"Zm9", "Zm9v!mFy", "Z===", "Zm=v", "Zm8=Zm8=", "Zm 9v",
                                 // OpenSSL's decoder alone would take these:
                                 "Zm9=", "Zh==", "    Zm9v", "Zm9v    ", "====", "Zm\n9"})
        EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(KnownHosts, Base64RoundTripsLongInput) {
    Bytes data(50000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = std::uint8_t(i * 7 + (i >> 8));
    const std::string encoded = base64Encode(data);
    EXPECT_EQ(encoded.size(), (data.size() + 2) / 3 * 4);
    // A record is one line, so the encoder must not break long output. The 50000 bytes make 16667
    // groups of four, or 66668 characters.
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
    EXPECT_EQ(encoded.find('='), encoded.size() - 1); // 50000 = 3 * 16666 + 2
    EXPECT_EQ(base64Decode(encoded), data);
}

TEST(KnownHosts, FormatUsesBracketsForPortsOtherThan22) {
    const Bytes blob = keyBlob("ssh-ed25519", std::string(32, 'k'));
    EXPECT_EQ(formatRecord({"example.org", 22, "ssh-ed25519", blob}),
              "example.org ssh-ed25519 " + base64Encode(blob));
    EXPECT_EQ(formatRecord({"Example.ORG", 2222, "ssh-ed25519", blob}),
              "[Example.ORG]:2222 ssh-ed25519 " + base64Encode(blob));
    EXPECT_EQ(hostField("::1", 2222), "[::1]:2222");
}

TEST(KnownHosts, LookupFindsTheRecordForHostAndPortOnly) {
    const Bytes a = keyBlob("ssh-ed25519", "A");
    const Bytes b = keyBlob("ssh-rsa", "B");
    const Bytes c = keyBlob("ecdsa-sha2-nistp256", "C");
    std::string text = "# my hosts\r\n\n";
    text = appendRecord(text, {"srv", 22, "ssh-ed25519", a});
    text = appendRecord(text, {"srv", 2222, "ssh-rsa", b});
    // Written by hand for what the records above do not have: a list of names, a trailing comment
    // and a CRLF ending.
    text += "other,[srv]:2022 ecdsa-sha2-nistp256 " + base64Encode(c) + " a comment\r\n";
    // Starts like a hashed name, but its parts are not valid base64. It names nobody and does not
    // count as damage either: every case below expects damaged to be false.
    text += "|1|hashedsalt=|hashedhost= ssh-ed25519 " + base64Encode(a) + "\n";

    // Host and port are compared as one whole text, so port 2 does not find the record for 2222.
    // Nor may "[srv]:2222", given as a host at port 22, reach the record of srv at port 2222,
    // though the texts look alike.
    struct Case {
        const char* host;
        std::uint16_t port;
        std::optional<Bytes> key;
    } cases[] = {
        {"srv", 22, a},           {"srv", 2222, b},
        {"srv", 2022, c},         {"other", 22, c},
        {"SRV", 22, a}, // names compare without regard to case
        {"srv", 2, std::nullopt}, {"[srv]:2222", 22, std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.host) + ":" + std::to_string(k.port));
        const Lookup found = lookup(text, k.host, k.port);
        EXPECT_FALSE(found.damaged);
        if (!k.key) {
            EXPECT_TRUE(found.records.empty());
            continue;
        }
        ASSERT_EQ(found.records.size(), 1u);
        EXPECT_EQ(found.records[0].key, *k.key);
        EXPECT_EQ(found.records[0].keyType, *keyTypeOf(*k.key));
    }
}

TEST(KnownHosts, AppendKeepsEveryExistingByte) {
    const std::string before = "# comment\n\n@cert-authority *.example ssh-rsa AAAA\ngarbage line";
    const Record r{"srv", 22, "ssh-ed25519", keyBlob("ssh-ed25519", "k")};
    const std::string after = appendRecord(before, r);
    // The old text does not end in a newline, so one is added first; otherwise the record would
    // run into the garbage line. Empty text gets none.
    EXPECT_EQ(after, before + "\n" + formatRecord(r) + "\n");
    EXPECT_EQ(appendRecord("", r), formatRecord(r) + "\n");
    EXPECT_EQ(lookup(after, "srv", 22).records.size(), 1u);
}

TEST(KnownHosts, AnUnreadableLineForTheHostMarksTheLookupDamaged) {
    const Bytes key = keyBlob("ssh-ed25519", "k");
    // Every one of these lines names srv but cannot be used as it stands. The reader has to report
    // that instead of skipping the line, since it might hold a record or a revocation for this
    // very host.
    const std::string cases[] = {
        "srv ssh-ed25519",                               // missing key
        "srv ssh-ed25519 not*base64",                    // bad base64
        "srv ssh-rsa " + base64Encode(key),              // type differs from the blob's
        "@unknown srv ssh-ed25519 " + base64Encode(key), // a marker we do not know
        "@revoked srv ssh-ed25519 AAAA",                 // a revocation we cannot read
        "@revoked srv ssh-ed25519",                      // a revocation without a key
        "s?v,other ssh-ed25519 %%%",                     // through a pattern
        hashedHostField("srv", 22, view("0123456789abcdefghij")) + " ssh-ed25519 %%%",
    };
    for (const auto& line : cases) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(lookup(line + "\n", "srv", 22).damaged);
        // A bad line counts only for the hosts it names, so it does not spoil lookups of others.
        EXPECT_FALSE(lookup(line + "\n", "elsewhere", 22).damaged);
    }
}

TEST(KnownHosts, HostTextsThatCannotRoundTripAreNotRecordable) {
    for (std::string_view good : {"example.org", "192.168.0.1", "::1", "Host-With.Case"})
        EXPECT_TRUE(isRecordableHost(good)) << good;
    // Each would be read back as something else: a space ends the field, a comma splits it, #
    // starts a comment, | a hash, [ the form with a port and @ a marker, and a newline ends the
    // record.
    for (std::string_view bad : {"", "a b", "a,b", "#x", "|1|x", "[x]", "x\n", "@x"})
        EXPECT_FALSE(isRecordableHost(bad)) << bad;
}

// ---- OpenSSH as the oracle -----------------------------------------------------------------
// `ssh-keygen -F NAME -f FILE` lists every line of FILE that names NAME, as
// "# Host NAME found: line N" with " REVOKED" or " CA" after the line of a marker. ssh itself
// looks names up in lower case (it lowers the host it connects to); ssh-keygen -F does not for
// hashed lines, so it is asked with the lower-case name, the form lookup() uses.

class TempDir {
public:
    // mkdtemp() replaces the XXXXXX in place, so the pattern has to be a string it can write to.
    // If it fails, _path stays empty, which the tests check before going on.
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "sshclock-kh-XXXXXX");
        if (::mkdtemp(pattern.data()))
            _path = pattern;
    }
    // The error_code form keeps a failed removal from throwing out of the destructor.
    ~TempDir() {
        std::error_code ignored;
        if (!_path.empty())
            std::filesystem::remove_all(_path, ignored);
    }
    const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
};

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

// Runs a shell command; its standard output, or nothing when it did not exit with one of the
// codes in `okCodes`.
std::optional<std::string> run(const std::string& command, std::initializer_list<int> okCodes) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string out;
    char buffer[4096];
    std::size_t n;
    // Reads to the end before pclose(), so that a command with much output is not cut off or left
    // waiting on a full pipe.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    const int status = ::pclose(pipe);
    if (!WIFEXITED(status))
        return std::nullopt;
    for (int code : okCodes)
        if (WEXITSTATUS(status) == code)
            return out;
    return std::nullopt;
}

std::string quoted(const std::string& s) {
    return "'" + s + "'"; // the names and paths here hold no quote
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before ssh-keygen runs. Binary mode keeps "\r\n" as it is, and trunc removes what a longer
    // earlier variant left.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// "12", "12 REVOKED", "12 CA": one entry per line that names the host.
using Found = std::vector<std::string>;

std::string describe(const LineMatch& m) {
    const char* tag = m.marker == Marker::Revoked         ? " REVOKED"
                      : m.marker == Marker::CertAuthority ? " CA"
                                                          : "";
    return std::to_string(m.line) + tag;
}

Found ours(std::string_view text, const std::string& host, std::uint16_t port) {
    Found found;
    for (const LineMatch& m : lookup(text, host, port).lines)
        found.push_back(describe(m));
    return found;
}

Found keygenFinds(const std::filesystem::path& file, const std::string& name) {
    // Exit status 1 is "not found".
    const auto out =
        run("ssh-keygen -F " + quoted(name) + " -f " + quoted(file) + " 2>/dev/null", {0, 1});
    if (!out) {
        ADD_FAILURE() << "ssh-keygen -F " << name << " failed (openssh-client installed?)";
        return {};
    }
    Found found;
    // ssh-keygen also prints the matching lines themselves; only its headings start with this
    // prefix. The name in it is the one asked for, letter for letter.
    const std::string prefix = "# Host " + name + " found: line ";
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(prefix))
            continue;
        std::string rest = line.substr(prefix.size());
        // Without a marker ssh-keygen leaves a space after the number, and "12 " would not equal
        // "12".
        while (!rest.empty() && rest.back() == ' ')
            rest.pop_back();
        found.push_back(rest);
    }
    return found;
}

// Real key blobs as ssh-keygen parses them (an ed25519 key is any 32 bytes).
const Bytes kKey1 = keyBlob("ssh-ed25519", std::string(32, '1'));
const Bytes kKey2 = keyBlob("ssh-ed25519", std::string(32, '2'));
const Bytes kKey3 = keyBlob("ssh-ed25519", std::string(32, '3'));

std::string keyText(const Bytes& key) {
    return "ssh-ed25519 " + base64Encode(key);
}

// The salt is as long as a SHA-1 digest, 20 bytes. Fixed salts make the file text the same on
// every run.
Bytes saltOf(char c) {
    return Bytes(20, std::uint8_t(c));
}

struct Host {
    std::string host;
    std::uint16_t port;
};

const std::vector<Host> kOracleNames = {
    {"srv.example", 22},   {"SRV.Example", 22},    {"srv.example", 2222}, {"srv2", 22},
    {"other.example", 22}, {"good.lan", 22},       {"bad.lan", 22},       {"BAD.LAN", 22},
    {"10.0.0.5", 2222},    {"10.0.0.55", 2222},    {"10.0.0.5", 22},      {"10.0.1.5", 2222},
    {"host1.example", 22}, {"host12.example", 22}, {"::1", 2222},         {"::1", 22},
    {"x.corp", 22},        {"srv-old", 22},        {"srv9", 22},          {"nowhere", 2200},
    {"nowhere", 22},
};

// Well-formed files in every form the reader knows. Each one is also read after
// `ssh-keygen -H` has hashed it.
std::vector<std::pair<std::string, std::string>> oracleFiles() {
    // Each text must name at least one of kOracleNames and hold nothing that counts as damaged, or
    // the test fails. A negated pattern only takes names away: "!bad.lan,*.lan" names good.lan,
    // and "!*.lan" alone names nobody. In a hashed field "|1|", 28 characters of salt and "|" make
    // 32 characters, so substr(32) leaves the hash and substr(3) drops only "|1|".
    const std::string k1 = keyText(kKey1), k2 = keyText(kKey2), k3 = keyText(kKey3);
    return {
        {"plain", "# comment\n\nsrv.example " + k1 + "\nOther.Example,srv2 " + k2 + " a comment\n" +
                      "[srv.example]:2222 " + k3 + "\n[::1]:2222 " + k1 + "\n10.0.0.5 " + k2 +
                      "\r\n" + "  \t[10.0.0.5]:2222\t" + k3 + "  \n"},
        {"case", "SRV.EXAMPLE " + k1 + "\n[Srv.Example]:2222 " + k2 + "\nbad.LAN " + k3 + "\n"},
        {"patterns", "*.lan " + k1 + "\n[10.0.0.*]:2222 " + k2 + "\nhost?.example " + k3 +
                         "\n[*]:2200 " + k1 + "\nsrv*,!srv-old " + k2 + "\n::? " + k3 + "\n"},
        {"negation", "!bad.lan,*.lan " + k1 + "\n!*.lan " + k2 + "\n*,!srv.example " + k3 +
                         "\n!SRV9,srv* " + k1 + "\n"},
        {"markers", "@revoked * " + k2 + "\n@revoked [10.0.0.*]:2222," + "srv.example " + k1 +
                        "\n@cert-authority *.corp,*.example " + k3 + "\nsrv.example " + k1 +
                        "\n@revoked !good.lan,*.lan " + k3 + "\n"},
        {"hashed by us", hashedHostField("srv.example", 22, saltOf('a')) + " " + k1 + "\n" +
                             hashedHostField("SRV.example", 2222, saltOf('b')) + " " + k2 +
                             "\n@revoked " + hashedHostField("10.0.0.5", 2222, saltOf('c')) + " " +
                             k3 + "\n@cert-authority " +
                             hashedHostField("x.corp", 22, saltOf('d')) + " " + k3 + "\n" +
                             hashedHostField("::1", 22, saltOf('e')) + " " + k1 + "\n"},
        {"hashed, not well-formed",
         // Not hashes of any name: padding missing, 16-byte salt, version 2, a list; then one
         // plain line so that the file names something.
         "|1|YWFhYWFhYWFhYWFhYWFhYWFhYWE|" + hashedHostField("srv2", 22, saltOf('a')).substr(32) +
             " " + k1 + "\n" + "|1|" + base64Encode(Bytes(16, 'a')) + "|" +
             hashedHostField("srv2", 22, saltOf('a')).substr(32) + " " + k1 + "\n" + "|2|" +
             hashedHostField("srv2", 22, saltOf('a')).substr(3) + " " + k1 + "\n" +
             hashedHostField("srv2", 22, saltOf('a')) + ",nowhere " + k1 + "\n" + "srv2 " + k1 +
             "\n"},
    };
}

TEST(KnownHostsOracle, LinesThatNameAHostAreTheOnesSshKeygenFinds) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(run("ssh-keygen -? 2>&1; true", {0})) << "ssh-keygen (openssh-client) is needed";
    for (const auto& [label, plain] : oracleFiles()) {
        std::vector<std::pair<std::string, std::string>> variants{{label, plain}};
        // ssh-keygen -H leaves marker lines alone and refuses files with patterns in them.
        const auto toHash = dir.path() / "to-hash";
        // ssh-keygen -H rewrites the file in place, so it gets a copy of its own. The result
        // counts only if the command succeeded and the text changed; comparing the same text twice
        // would show nothing new.
        writeText(toHash, plain);
        if (run("ssh-keygen -H -f " + quoted(toHash) + " >/dev/null 2>&1", {0}) &&
            readText(toHash) != plain)
            variants.emplace_back(label + ", hashed by ssh-keygen -H", readText(toHash));
        for (const auto& [name, text] : variants) {
            SCOPED_TRACE(name + ":\n" + text);
            const auto file = dir.path() / "known_hosts";
            writeText(file, text);
            int named = 0;
            for (const Host& h : kOracleNames) {
                const std::string lookedUp = lowerAscii(hostField(h.host, h.port));
                SCOPED_TRACE(h.host + " port " + std::to_string(h.port));
                const Found mine = ours(text, h.host, h.port);
                EXPECT_EQ(mine, keygenFinds(file, lookedUp));
                EXPECT_FALSE(lookup(text, h.host, h.port).damaged);
                named += !mine.empty();
            }
            // A file that names none of the hosts would show nothing.
            EXPECT_GT(named, 0);
        }
    }
}

TEST(KnownHostsOracle, HashedFieldIsTheOneSshKeygenWrites) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const auto file = dir.path() / "known_hosts";
    struct Case {
        std::string host;
        std::uint16_t port;
    } cases[] = {{"srv.example", 22}, {"Srv.Example", 2222}, {"::1", 65535}, {"10.0.0.5", 22}};
    // One line for each case, in order, so line i of the hashed file belongs to cases[i].
    std::string text;
    for (const auto& c : cases)
        text += hostField(c.host, c.port) + " " + keyText(kKey1) + "\n";
    writeText(file, text);
    ASSERT_TRUE(run("ssh-keygen -H -f " + quoted(file) + " >/dev/null 2>&1", {0}));
    std::istringstream lines(readText(file));
    std::size_t i = 0;
    for (std::string line; std::getline(lines, line); ++i) {
        ASSERT_LT(i, std::size(cases));
        SCOPED_TRACE(line);
        // "|1|" + 28 characters of salt + "|" + 28 characters of hash
        ASSERT_GT(line.size(), 60u);
        // ssh-keygen picks a random salt, so the test reads it back and hashes the name with it
        // again. The 20 bytes take 7 groups of 4 characters, hence 28.
        const auto salt = base64Decode(line.substr(3, 28));
        ASSERT_TRUE(salt);
        EXPECT_EQ(line.substr(0, line.find(' ')),
                  hashedHostField(cases[i].host, cases[i].port, *salt));
        const Lookup found = lookup(line, cases[i].host, cases[i].port);
        ASSERT_EQ(found.records.size(), 1u);
        EXPECT_EQ(found.records[0].key, kKey1);
    }
    // Without this, a file that came back with fewer lines would pass.
    EXPECT_EQ(i, std::size(cases));
}

// What each form means for the key a host presents.
TEST(KnownHosts, CheckKeyDecidesByEveryLineThatNamesTheHost) {
    const std::string k1 = keyText(kKey1), k2 = keyText(kKey2), k3 = keyText(kKey3);
    const std::string hashed = hashedHostField("srv", 2222, saltOf('s'));
    struct Case {
        const char* what;
        std::string text;
        std::string host;
        Bytes key;
        KeyStatus status;
        std::size_t line;
    } cases[] = {
        {"hashed record, its key", hashed + " " + k1 + "\n", "srv", kKey1, KeyStatus::Known, 1},
        {"hashed record, other key", hashed + " " + k1 + "\n", "srv", kKey2, KeyStatus::Changed, 1},
        {"hashed record, name in other case", hashed + " " + k1 + "\n", "SRV", kKey2,
         KeyStatus::Changed, 1},
        {"pattern", "x " + k3 + "\n[s?v]:2222 " + k1 + "\n", "srv", kKey1, KeyStatus::Known, 2},
        {"pattern, other key", "[s*]:2222 " + k1 + "\n", "srv", kKey2, KeyStatus::Changed, 1},
        {"negated", "![srv]:2222,* " + k1 + "\n", "srv", kKey2, KeyStatus::New, 0},
        {"revoked by *", "@revoked * " + k1 + "\n", "srv", kKey1, KeyStatus::Revoked, 1},
        {"revoked other key", "@revoked * " + k1 + "\n", "srv", kKey2, KeyStatus::New, 0},
        {"revoked beats a record", "[srv]:2222 " + k1 + "\n@revoked [s*]:* " + k1 + "\n", "srv",
         kKey1, KeyStatus::Revoked, 2},
        {"revoked through a hashed name", "@revoked " + hashed + " " + k1 + "\n", "srv", kKey1,
         KeyStatus::Revoked, 1},
        {"revoked, another host", "@revoked other " + k1 + "\n", "srv", kKey1, KeyStatus::New, 0},
        {"certificate authority only", "@cert-authority * " + k1 + "\n", "srv", kKey1,
         KeyStatus::CertificateOnly, 1},
        {"certificate authority and a record",
         "@cert-authority * " + k1 + "\n[srv]:2222 " + k2 + "\n", "srv", kKey2, KeyStatus::Known,
         2},
        {"certificate authority vouches for nothing",
         "@cert-authority * " + k1 + "\n[srv]:2222 " + k2 + "\n", "srv", kKey1, KeyStatus::Changed,
         2},
        {"damaged line beats a record", "[srv]:2222 " + k1 + "\n* ssh-ed25519\n", "srv", kKey1,
         KeyStatus::Damaged, 2},
        {"unknown marker", "@trusted * " + k1 + "\n", "srv", kKey1, KeyStatus::Damaged, 1},
        {"port 22 form is not another port's", "[srv]:22 " + k1 + "\nsrv " + k2 + "\n", "srv",
         kKey1, KeyStatus::New, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ":\n" + c.text);
        const KeyCheck got = checkKey(lookup(c.text, c.host, 2222), c.key);
        EXPECT_EQ(int(got.status), int(c.status));
        EXPECT_EQ(got.line, c.line);
    }
}

TEST(KnownHosts, PatternsMatchTheWholeNameWithoutRegardToCase) {
    // For the pattern with eight a's and a final b, which this name does not have. A matcher that
    // tried every way of placing those a's among 200 would have more than 10^13 to go through, so
    // the test would not finish.
    const std::string manyA(200, 'a');
    // A name needs a plain pattern that matches and no negated one that does, so "!x" alone does
    // not match y. Brackets are ordinary characters, not a set, which lets "[10.0.0.?]:22" match a
    // name written with its port. An empty item, as in "a,,b", matches the empty name.
    struct Case {
        const char* patterns;
        std::string_view name;
        bool match;
    } cases[] = {
        {"*", "", true},
        {"*", "anything", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"?", "", false},
        {"??", "ab", true},
        {"SRV", "srv", true},
        {"srv", "srv2", false},
        {"srv", "xsrv", false},
        {"*.LAN", "good.lan", true},
        {"!x,*", "x", false},
        {"!x,*", "y", true},
        {"!x", "y", false},
        {"a,,b", "", true},
        {"[10.0.0.?]:22", "[10.0.0.1]:22", true},
        {"**a**", "bab", true},
        {"*a*a*a*a*a*a*a*a*b", manyA, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matchesPatternList(c.patterns, c.name), c.match) << c.patterns << " " << c.name;
}

} // namespace

// Removal of one host's records, as `ssh-keygen -R` does. The hashed lines were made by
// `ssh-keygen -H` from "[127.0.0.1]:2222" and "[other]:2222".
namespace removal {

const std::string kKey = "AAAAC3NzaC1lZDI1NTE5AAAAIHrh4SkE7mBTnDYg5LPd208kZuifzBbFdvYMG7IAp9GI";
const std::string kHashedThis = "|1|rKjuvn8sIlRGsEEpDB64nzj5iy0=|4W0DAZuj7ZU02WHH3Fu8xCqN5h0=";
const std::string kHashedOther = "|1|TL7yLvQUGlU/GSSlhbORWIet9+g=|dKFcGJpUvm9oBG8URPEWirTvo4A=";

TEST(KnownHostsRemoval, HashedNamesMatchWhatSshKeygenHashed) {
    EXPECT_TRUE(hashedNameMatches(kHashedThis, "[127.0.0.1]:2222"));
    // The port is part of the hashed text, so the same host at another port is another name.
    EXPECT_FALSE(hashedNameMatches(kHashedThis, "[127.0.0.1]:2223"));
    EXPECT_TRUE(hashedNameMatches(kHashedOther, "[other]:2222"));
    EXPECT_FALSE(hashedNameMatches("|1|bad|bad", "[other]:2222"));
    EXPECT_FALSE(hashedNameMatches("|2|" + kHashedThis.substr(3), "[127.0.0.1]:2222"));
}

TEST(KnownHostsRemoval, TakesOnlyThisHostsPlainAndHashedRecords) {
    const std::string other = base64Encode(keyBlob("ssh-ed25519", std::string(32, 'o')));
    const std::string text = "# my servers\n" // 1
                             "[127.0.0.1]:2222 ssh-ed25519 " +
                             kKey + " old\n" +                                         // 2
                             "[127.0.0.1]:2223 ssh-ed25519 " + other + "\n" +          // 3
                             "\n" +                                                    // 4
                             kHashedThis + " ssh-ed25519 " + kKey + "\n" +             // 5
                             kHashedOther + " ssh-ed25519 " + kKey + "\n" +            // 6
                             "127.0.0.1 ssh-ed25519 " + other + "\n" +                 // 7
                             "[otherhost]:2222,[127.0.0.1]:2222 ssh-ed25519 " + kKey + // 8
                             "\n" + "@revoked [127.0.0.1]:2222 ssh-ed25519 " + other + // 9
                             "\n" + "[127.0.0.*]:2222 ssh-ed25519 " + other + "\n" +   // 10
                             "[127.0.0.1]:2222 ssh-ed25519 !!!\n" +                    // 11
                             "[127.0.0.1]:2222 ssh-rsa " + other;                      // 12, no end
    const Removal r = removeHost(text, "127.0.0.1", 2222);
    EXPECT_EQ(r.removedLines, (std::vector<std::size_t>{2, 5, 8, 11, 12}));
    EXPECT_EQ(r.text, "# my servers\n"
                      "[127.0.0.1]:2223 ssh-ed25519 " +
                          other + "\n" + "\n" + kHashedOther + " ssh-ed25519 " + kKey + "\n" +
                          "127.0.0.1 ssh-ed25519 " + other + "\n" +
                          "[otherhost]:2222 ssh-ed25519 " + kKey + "\n" +
                          "@revoked [127.0.0.1]:2222 ssh-ed25519 " + other + "\n" +
                          "[127.0.0.*]:2222 ssh-ed25519 " + other + "\n");
    // Nothing there: the text is the same text.
    const Removal none = removeHost(r.text, "127.0.0.1", 2222);
    // The marker and pattern lines left in r.text still name the host, but they do not count as
    // something to remove.
    EXPECT_TRUE(none.removedLines.empty());
    EXPECT_EQ(none.text, r.text);
}

// As OpenSSH writes and reads names: port 22 is the bare name ("[h]:22" is another text).
TEST(KnownHostsRemoval, NamesCompareWithoutCaseAndPort22IsTheBareName) {
    const std::string text = "Server.Example ssh-ed25519 " + kKey + "\n" +
                             "[server.example]:22 ssh-ed25519 " + kKey + "\n" +
                             "[server.example]:2222 ssh-ed25519 " + kKey + "\n";
    // At port 22 the name looked for is the bare host, so "[server.example]:22" is left alone
    // although it spells the same host and port.
    const Removal r = removeHost(text, "server.EXAMPLE", 22);
    EXPECT_EQ(r.removedLines, (std::vector<std::size_t>{1}));
    EXPECT_EQ(r.text, "[server.example]:22 ssh-ed25519 " + kKey + "\n" +
                          "[server.example]:2222 ssh-ed25519 " + kKey + "\n");
}

TEST(KnownHostsRemoval, KeepsTheRecordOfTheKeyAgreedTo) {
    const Bytes agreed = keyBlob("ssh-ed25519", std::string(32, 'n'));
    const std::string kept = "[h]:2222 ssh-ed25519 " + base64Encode(agreed) + "\n";
    const std::string text = "[h]:2222 ssh-ed25519 " + kKey + "\n" + kept;
    // The fourth argument is a key whose record must stay, so the call can be made on a text that
    // already has the new record in it.
    const Removal r = removeHost(text, "h", 2222, agreed);
    EXPECT_EQ(r.removedLines, (std::vector<std::size_t>{1}));
    EXPECT_EQ(r.text, kept);
}

TEST(KnownHostsRemoval, LookupGivesEachRecordsLine) {
    const Bytes blob = keyBlob("ssh-ed25519", std::string(32, 'k'));
    const std::string text = "# c\n\nh ssh-ed25519 " + base64Encode(blob) + "\n";
    const Lookup found = lookup(text, "h", 22);
    ASSERT_EQ(found.records.size(), 1u);
    // Lines count from 1 and include comments and blank lines, which take 1 and 2 here.
    EXPECT_EQ(found.records[0].line, 3u);
}

} // namespace removal
