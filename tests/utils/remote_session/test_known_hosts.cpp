#include <gtest/gtest.h>

#include "known_hosts.h"
#include "wire.h"

using namespace sshclock::ssh;
using namespace sshclock::ssh::known_hosts;

namespace {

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
    EXPECT_EQ(base64Encode(view("foobar")), "Zm9vYmFy");
    EXPECT_EQ(base64Encode(view("fo")), "Zm8=");
}

TEST(KnownHosts, Base64RejectsMalformedText) {
    for (std::string_view bad : {"Zm9", "Zm9v!mFy", "Z===", "Zm=v", "Zm8=Zm8=", "Zm 9v"})
        EXPECT_FALSE(base64Decode(bad)) << bad;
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
    text += "other,[srv]:2022 ecdsa-sha2-nistp256 " + base64Encode(c) + " a comment\r\n";
    text += "|1|hashedsalt=|hashedhost= ssh-ed25519 " + base64Encode(a) + "\n";

    struct Case {
        const char* host;
        std::uint16_t port;
        std::optional<Bytes> key;
    } cases[] = {
        {"srv", 22, a},
        {"srv", 2222, b},
        {"srv", 2022, c},
        {"other", 22, c},
        {"SRV", 22, std::nullopt},
        {"srv", 2, std::nullopt},
        {"[srv]:2222", 22, std::nullopt},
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
    EXPECT_EQ(after, before + "\n" + formatRecord(r) + "\n");
    EXPECT_EQ(appendRecord("", r), formatRecord(r) + "\n");
    EXPECT_EQ(lookup(after, "srv", 22).records.size(), 1u);
}

TEST(KnownHosts, AnUnreadableLineForTheHostMarksTheLookupDamaged) {
    const Bytes key = keyBlob("ssh-ed25519", "k");
    const std::string cases[] = {
        "srv ssh-ed25519",                               // missing key
        "srv ssh-ed25519 not*base64",                    // bad base64
        "srv ssh-rsa " + base64Encode(key),              // type differs from the blob's
        "@revoked srv ssh-ed25519 " + base64Encode(key), // a marker we do not honour
    };
    for (const auto& line : cases) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(lookup(line + "\n", "srv", 22).damaged);
        EXPECT_FALSE(lookup(line + "\n", "elsewhere", 22).damaged);
    }
}

TEST(KnownHosts, HostTextsThatCannotRoundTripAreNotRecordable) {
    for (std::string_view good : {"example.org", "192.168.0.1", "::1", "Host-With.Case"})
        EXPECT_TRUE(isRecordableHost(good)) << good;
    for (std::string_view bad : {"", "a b", "a,b", "#x", "|1|x", "[x]", "x\n", "@x"})
        EXPECT_FALSE(isRecordableHost(bad)) << bad;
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
    EXPECT_TRUE(none.removedLines.empty());
    EXPECT_EQ(none.text, r.text);
}

TEST(KnownHostsRemoval, NamesCompareWithoutCaseAndPort22IsTheBareName) {
    const std::string text = "Server.Example ssh-ed25519 " + kKey + "\n" +
                             "[server.example]:22 ssh-ed25519 " + kKey + "\n" +
                             "[server.example]:2222 ssh-ed25519 " + kKey + "\n";
    const Removal r = removeHost(text, "server.EXAMPLE", 22);
    EXPECT_EQ(r.removedLines, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(r.text, "[server.example]:2222 ssh-ed25519 " + kKey + "\n");
}

TEST(KnownHostsRemoval, KeepsTheRecordOfTheKeyAgreedTo) {
    const Bytes agreed = keyBlob("ssh-ed25519", std::string(32, 'n'));
    const std::string kept = "[h]:2222 ssh-ed25519 " + base64Encode(agreed) + "\n";
    const std::string text = "[h]:2222 ssh-ed25519 " + kKey + "\n" + kept;
    const Removal r = removeHost(text, "h", 2222, agreed);
    EXPECT_EQ(r.removedLines, (std::vector<std::size_t>{1}));
    EXPECT_EQ(r.text, kept);
}

TEST(KnownHostsRemoval, LookupGivesEachRecordsLine) {
    const Bytes blob = keyBlob("ssh-ed25519", std::string(32, 'k'));
    const std::string text = "# c\n\nh ssh-ed25519 " + base64Encode(blob) + "\n";
    const Lookup found = lookup(text, "h", 22);
    ASSERT_EQ(found.records.size(), 1u);
    EXPECT_EQ(found.records[0].line, 3u);
}

} // namespace removal
