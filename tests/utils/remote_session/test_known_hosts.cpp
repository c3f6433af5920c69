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
