// The agent protocol's messages: the bytes of the two requests, and hostile or refusing
// answers.

#include <gtest/gtest.h>

#include "agent_client.h"
#include "wire.h"

using namespace sshclock;
using namespace sshclock::ssh;
using namespace sshclock::ssh::agent;

namespace {

// Checks the agent client's two request builders, its message reader and its two answer parsers
// without a running agent. Messages are assembled with Writer, and frame adds the outer length
// that requests and streamed input carry. The parsers take the body without that length, so the
// tests hand them a Writer's data directly.
Bytes frame(const Writer& body) {
    return Writer().string(body.data()).take();
}

TEST(Agent, RequestBytes) {
    EXPECT_EQ(requestIdentities(), (Bytes{0, 0, 0, 1, 11}));
    const Bytes blob = {1, 2};
    const Bytes data = {3};
    // The flags word depends on the algorithm name: 2 and 4 select the SHA-2 RSA variants, and the
    // other two names send 0.
    for (const auto& [alg, flags] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"rsa-sha2-256", 2}, {"rsa-sha2-512", 4}, {"ssh-ed25519", 0}, {"ssh-rsa", 0}})
        EXPECT_EQ(signRequest(blob, data, alg),
                  frame(Writer(13).string(blob).string(data).uint32(flags)))
            << alg;
}

TEST(Agent, ReaderWaitsForWholeMessagesAndBoundsThem) {
    AgentReader r;
    const Bytes m = frame(Writer(12).uint32(0));
    // Three bytes do not even complete the four-byte length, so next() must report nothing and
    // keep them for the following feed.
    r.feed(ByteView(m).first(3));
    EXPECT_FALSE(r.next());
    r.feed(ByteView(m).subspan(3));
    auto got = r.next();
    ASSERT_TRUE(got);
    EXPECT_TRUE(parseIdentities(*got).empty());
    AgentReader big;
    // The length alone announces 0x10000000 bytes (268435456), so the refusal must come before any
    // body arrives.
    big.feed(Bytes{0x10, 0, 0, 0});
    EXPECT_THROW(big.next(), AgentError);
}

TEST(Agent, Answers) {
    const auto ids = parseIdentities(
        Writer(12).uint32(2).string("blob1").string("me@host").string("blob2").string("").data());
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].comment, "me@host");
    EXPECT_EQ(ids[1].blob, toBytes("blob2"));
    const Bytes sig = Writer().string("rsa-sha2-512").string("s").take();
    EXPECT_EQ(parseSignResponse(Writer(14).string(sig).data(), "rsa-sha2-512"), sig);

    struct Bad {
        Bytes message;
        const char* text;
    };
    for (const Bad& b : std::vector<Bad>{
             {Writer(5).take(), "AgentError(The agent refused to list its keys)"},
             {Writer(14).take(), "AgentError(Unexpected agent answer 14 to to list its keys)"},
             {Writer(12).uint32(1).string("blob").take(), "AgentError(Malformed agent answer"},
             {Writer(12).uint32(5000).take(), "AgentError(The agent lists 5000 keys)"},
         }) {
        try {
            parseIdentities(b.message);
            ADD_FAILURE() << b.text;
        } catch (const AgentError& e) {
            // rfind with position 0 matches only at the start, so a row may give just a prefix, as
            // the malformed one does.
            EXPECT_EQ(e.text().rfind(b.text, 0), 0u) << e.text();
        }
    }
    // A SHA-1 signature where SHA-512 was asked for is refused.
    EXPECT_THROW(
        parseSignResponse(Writer(14).string(Writer().string("ssh-rsa").string("s").take()).data(),
                          "rsa-sha2-512"),
        AgentError);
    EXPECT_THROW(parseSignResponse(Writer(5).data(), "ssh-ed25519"), AgentError);
}

} // namespace
