// The login with keys, driven request by request by a scripted server: which requests go out in
// which order (RFC 4252, 4256, 8308), when the password and the signatures are asked for, and
// how the login ends. The password-only order is covered by test_session.cpp.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ssh_errors.h"
#include "userauth.h"
#include "wire.h"

using namespace sshclock;
using namespace sshclock::ssh;

namespace {

// The fill byte stands for the whole 32-byte key, so edBlob(1) and edBlob(2) are two different
// keys of the same type. The bytes need not be a usable key, since no test here verifies a
// signature.
Bytes edBlob(std::uint8_t fill) {
    return Writer().string("ssh-ed25519").string(Bytes(32, fill)).take();
}
// Exponent 65537 (bytes 1, 0, 1) and a 2048-bit modulus. The modulus starts with 0xC5, whose top
// bit is set, so as an SSH mpint it needs a leading zero byte to stay positive. The blob names its
// type "ssh-rsa" whichever signature algorithm is used with it.
Bytes rsaBlob() {
    return Writer()
        .string("ssh-rsa")
        .mpintUnsigned(Bytes{1, 0, 1})
        .mpintUnsigned(Bytes(256, 0xC5))
        .take();
}

// What the server answers to the request it has just seen.
struct Reply {
    // Failure and Partial travel as the same message and differ only in its last boolean. PkOk and
    // Info share message number 60, so the client has to tell them apart by the method it has in
    // progress.
    enum Kind { Failure, Partial, Success, PkOk, Info } kind;
    std::string methods = {};                               // Failure / Partial
    std::vector<std::pair<std::string, bool>> prompts = {}; // Info: prompt, echo
};
Reply fail(std::string methods) {
    return {Reply::Failure, std::move(methods)};
}
// A method was accepted but the login needs another one. The list names what may follow, for
// example "password" after a signed key.
Reply partial(std::string methods) {
    return {Reply::Partial, std::move(methods)};
}
Reply ok() {
    return {Reply::Success};
}
Reply pkOk() {
    return {Reply::PkOk};
}
// An empty list is a valid round too: the client must still respond, with zero answers, which the
// script records as "answers 0".
Reply asks(std::vector<std::pair<std::string, bool>> prompts) {
    return {Reply::Info, {}, std::move(prompts)};
}

// The reply is sent once the client has nothing more to do after its request, so the steps stand
// in the order the requests must go out.
struct Step {
    std::string request; // "none", "query ALG", "signed ALG", "password", "kbd", "answers N"
    Reply reply;
};

struct LoginCase {
    const char* name;
    // Offered in this order. The scripted PK_OK carries the first key's blob, so a row can accept
    // only its first key.
    std::vector<Bytes> keys;
    // The answer given whenever the client asks. Without a value the question is still asked and
    // counted, but answered with nothing.
    std::optional<std::string> password;
    // Decides the algorithm for an RSA key. With "rsa-sha2-256,rsa-sha2-512" the client is
    // expected to pick rsa-sha2-512 although it is listed second; with only "ssh-ed25519" the RSA
    // key is passed over; with no value no list is sent and ssh-rsa is used.
    std::optional<std::string> serverSigAlgs; // sent as SSH_MSG_EXT_INFO first
    int maxAuthTries;
    std::vector<Step> script;
    const char* outcome; // "ok", or a piece of the failure's text
    // Counts questions to the user, not uses of the password. PasswordOnlyServerTakesPamPrompt
    // sends the password twice, as the password method and as a prompt answer, yet expects one
    // question.
    int passwordAsks;
    // When true the first request is "none", which fetches the list of allowed methods; when false
    // the login opens with "password". It stands last so that rows with keys or the "none" order
    // can leave it out.
    bool keyMode = true;
};

class Login : public ::testing::TestWithParam<LoginCase> {};

// Plays both the server and the user. Each poll either yields a step, which is recorded, answered
// or taken as the end, or yields nothing, which means the client is waiting and gets the next
// scripted reply. Two counters walk the script separately: seen.size() for requests sent and next
// for replies delivered.
TEST_P(Login, RequestsAndOutcome) {
    const LoginCase& c = GetParam();
    std::vector<AuthKey> keys;
    for (std::size_t i = 0; i < c.keys.size(); ++i)
        keys.push_back({c.keys[i], "key" + std::to_string(i)});
    std::vector<std::string> debug;
    Userauth auth(Userauth::Options{"alice",
                                    {[&](const std::string& l) { debug.push_back(l); }, {}},
                                    "peer",
                                    keys,
                                    c.keyMode,
                                    c.maxAuthTries});
    const Bytes sessionId(32, 0x11);
    // Goes in before start(), so the algorithm list is known by the time a key is offered. Message
    // 7 holds a count of extensions, here 1, then a name and value for each.
    if (c.serverSigAlgs)
        auth.extInfo(Writer(7).uint32(1).string("server-sig-algs").string(*c.serverSigAlgs).data());
    auth.start(sessionId);

    std::vector<std::string> seen;
    std::size_t next = 0;
    int passwordAsks = 0;
    std::optional<UserauthStep> end;
    // The limit turns a client that never finishes into a failed ASSERT_TRUE(end) below instead of
    // a test that hangs.
    for (int guard = 0; guard < 100 && !end; ++guard) {
        auto step = auth.poll();
        if (!step) {
            ASSERT_LT(next, c.script.size()) << "the script ran out; debug: " << debug.back();
            const Reply& r = c.script[next++].reply;
            switch (r.kind) {
            case Reply::Failure:
            case Reply::Partial:
                auth.message(
                    Writer(51).nameList(r.methods).boolean(r.kind == Reply::Partial).data());
                break;
            case Reply::Success:
                auth.message(Writer(52).data());
                break;
            case Reply::PkOk: {
                // Cuts the six characters of "query " off the last request, so "query
                // rsa-sha2-512" gives "rsa-sha2-512" and the reply echoes the algorithm that was
                // offered.
                const std::string& alg = seen.back().substr(6);
                auth.message(Writer(60).string(alg).string(c.keys.at(0)).data());
                break;
            }
            case Reply::Info: {
                Writer w(60);
                // The three empty strings are the name, instruction and language tag that precede
                // the prompt count in an RFC 4256 request.
                w.string("").string("").string("").uint32(std::uint32_t(r.prompts.size()));
                for (const auto& [p, echo] : r.prompts)
                    w.string(p).boolean(echo);
                auth.message(w.data());
                break;
            }
            }
            continue;
        }
        switch (step->type) {
        case UserauthStep::Type::Send: {
            Reader r(step->payload);
            const std::uint8_t number = r.byte();
            std::string what;
            // Message 61 answers prompts. A single answer must be the password itself; for other
            // counts only the number is checked, through the script.
            if (number == 61) {
                const std::uint32_t n = r.uint32();
                what = "answers " + std::to_string(n);
                if (n == 1) {
                    EXPECT_EQ(r.text(), c.password.value_or("?"));
                }
            } else {
                ASSERT_EQ(number, 50);
                EXPECT_EQ(r.text(), "alice");
                EXPECT_EQ(r.text(), "ssh-connection");
                const std::string method = r.text();
                if (method == "publickey") {
                    // False asks whether the key would be accepted, true means a signature comes
                    // with the request. The flag precedes the algorithm name, so it has to be read
                    // first.
                    const bool signedRequest = r.boolean();
                    what = (signedRequest ? "signed " : "query ") + r.text();
                } else if (method == "keyboard-interactive") {
                    what = "kbd";
                } else {
                    what = method;
                    if (method == "password") {
                        // Skips the flag that marks a password change, which stands before the
                        // password in the request.
                        r.boolean();
                        EXPECT_EQ(r.text(), c.password.value_or("?"));
                    }
                }
            }
            seen.push_back(what);
            // Checked before the lookup below, because the third request is compared with
            // script[2] and a request beyond the script would read past its end.
            ASSERT_LE(seen.size(), c.script.size()) << what;
            EXPECT_EQ(what, c.script[seen.size() - 1].request) << "request " << seen.size();
            break;
        }
        case UserauthStep::Type::AskPassword:
            ++passwordAsks;
            auth.passwordAnswered(
                c.password ? std::optional(SecretBytes(c.password->begin(), c.password->end()))
                           : std::nullopt);
            break;
        case UserauthStep::Type::Sign: {
            // What the signature covers (RFC 4252 section 7).
            Writer expected;
            // The session id goes in as a length-prefixed string, followed by the request's own
            // fields. The algorithm is the negotiated one: for an RSA key it can read rsa-sha2-512
            // while the key blob after it still says ssh-rsa.
            expected.string(sessionId).byte(50).string("alice").string("ssh-connection");
            expected.string("publickey").boolean(true).string(step->algorithm);
            expected.string(c.keys.at(step->key));
            EXPECT_EQ(step->data, expected.data());
            // A placeholder signature is enough because the scripted server accepts by script. The
            // empty second argument is where a failure reason goes when there is no signature.
            auth.signatureAnswered(Writer().string(step->algorithm).string("sig").take(), "");
            break;
        }
        case UserauthStep::Type::Succeeded:
        case UserauthStep::Type::Failed:
            end = std::move(step);
            break;
        }
    }
    ASSERT_TRUE(end);
    // Catches a login that ends too early, with the right outcome but scripted steps left over.
    EXPECT_EQ(next, c.script.size()) << "not every reply was used";
    EXPECT_EQ(passwordAsks, c.passwordAsks);
    // Converted to std::string so that the text is compared, not the two pointers.
    if (std::string(c.outcome) == "ok") {
        EXPECT_EQ(end->type, UserauthStep::Type::Succeeded)
            << (end->error ? end->error->text() : "");
    } else {
        ASSERT_EQ(end->type, UserauthStep::Type::Failed);
        EXPECT_NE(end->error->text().find(c.outcome), std::string::npos) << end->error->text();
    }
}

const std::vector<Bytes> kEd = {edBlob(1)};
// Six distinct keys against a limit of 4: three are queried, the fourth attempt is kept for the
// password, and the failure text must report the remaining 6 - 3 = 3 keys as not tried.
const std::vector<Bytes> kSix = {edBlob(1), edBlob(2), edBlob(3), edBlob(4), edBlob(5), edBlob(6)};
// Only the start of the error text, since the outcome is searched for as a substring and the
// details after it may vary.
constexpr const char* kFailed = "AuthenticationFailedError(All authentication methods failed";

// The row's name becomes the test's name, so it must be unique and use only letters and digits.
// The prompt rows fix when the password may be typed in: a lone hidden "Password: " gets it once,
// while an echoed prompt, a pair of prompts or a repeated "Password: " gets no answer. The login
// then moves to another method if one is left, or fails naming the prompt.
INSTANTIATE_TEST_SUITE_P(
    Userauth, Login,
    ::testing::Values(
        LoginCase{"KeyAccepted",
                  kEd,
                  "pw",
                  std::nullopt,
                  6,
                  {{"none", fail("publickey,password")},
                   {"query ssh-ed25519", pkOk()},
                   {"signed ssh-ed25519", ok()}},
                  "ok",
                  0},
        LoginCase{"NoneAccepted", kEd, "pw", std::nullopt, 6, {{"none", ok()}}, "ok", 0},
        LoginCase{"KeyRefusedThenPassword",
                  kEd,
                  "pw",
                  std::nullopt,
                  6,
                  {{"none", fail("publickey,password")},
                   {"query ssh-ed25519", fail("publickey,password")},
                   {"password", ok()}},
                  "ok",
                  1},
        LoginCase{"KeyThenPasswordOnPartialSuccess",
                  kEd,
                  "pw",
                  std::nullopt,
                  6,
                  {{"none", fail("publickey")},
                   {"query ssh-ed25519", pkOk()},
                   {"signed ssh-ed25519", partial("password")},
                   {"password", ok()}},
                  "ok",
                  1},
        LoginCase{"PublicKeyNotAllowedGoesStraightToPassword",
                  kEd,
                  "pw",
                  std::nullopt,
                  6,
                  {{"none", fail("password")}, {"password", ok()}},
                  "ok",
                  1},
        LoginCase{"PamPasswordPromptAnswered",
                  kEd,
                  "pw",
                  std::nullopt,
                  6,
                  {{"none", fail("publickey,keyboard-interactive")},
                   {"query ssh-ed25519", fail("publickey,keyboard-interactive")},
                   {"kbd", asks({{"Password: ", false}})},
                   {"answers 1", asks({})},
                   {"answers 0", ok()}},
                  "ok",
                  1},
        LoginCase{"OtpPromptIsNotGuessed",
                  {},
                  "pw",
                  std::nullopt,
                  6,
                  {{"none", fail("keyboard-interactive")},
                   {"kbd", asks({{"Verification code: ", true}})}},
                  "keyboard-interactive prompt \"Verification code: \" (echoed) was not answered",
                  1},
        LoginCase{"TwoPromptsAreNotGuessedPasswordFollows",
                  {},
                  "pw",
                  std::nullopt,
                  6,
                  {{"none", fail("keyboard-interactive,password")},
                   {"kbd", asks({{"Password: ", false}, {"Code: ", false}})},
                   {"password", ok()}},
                  "ok",
                  1},
        LoginCase{"PasswordGoesOutOnce",
                  {},
                  "wrong",
                  std::nullopt,
                  6,
                  {{"none", fail("keyboard-interactive,password")},
                   {"kbd", asks({{"Password: ", false}})},
                   {"answers 1", asks({{"Password: ", false}})}},
                  "\"Password: \" was not answered",
                  1},
        LoginCase{"NoPasswordGivenFails",
                  kEd,
                  std::nullopt,
                  std::nullopt,
                  6,
                  {{"none", fail("publickey,password")},
                   {"query ssh-ed25519", fail("publickey,password")}},
                  kFailed,
                  1},
        LoginCase{"KeysStopBeforeMaxAuthTries",
                  kSix,
                  "pw",
                  std::nullopt,
                  4,
                  {{"none", fail("publickey,password")},
                   {"query ssh-ed25519", fail("publickey,password")},
                   {"query ssh-ed25519", fail("publickey,password")},
                   {"query ssh-ed25519", fail("publickey,password")},
                   {"password", fail("publickey,password")}},
                  "3 key(s) not tried, to stay within the server's MaxAuthTries (4)",
                  1},
        LoginCase{"RsaUsesTheServersSha2",
                  {rsaBlob()},
                  "pw",
                  "ssh-ed25519,rsa-sha2-256,ssh-rsa",
                  6,
                  {{"none", fail("publickey")},
                   {"query rsa-sha2-256", pkOk()},
                   {"signed rsa-sha2-256", ok()}},
                  "ok",
                  0},
        LoginCase{"RsaPrefersSha512",
                  {rsaBlob()},
                  "pw",
                  "rsa-sha2-256,rsa-sha2-512",
                  6,
                  {{"none", fail("publickey")},
                   {"query rsa-sha2-512", pkOk()},
                   {"signed rsa-sha2-512", ok()}},
                  "ok",
                  0},
        LoginCase{
            "RsaSha1OnlyWithoutAList",
            {rsaBlob()},
            "pw",
            std::nullopt,
            6,
            {{"none", fail("publickey")}, {"query ssh-rsa", pkOk()}, {"signed ssh-rsa", ok()}},
            "ok",
            0},
        // Without keys: the password order, and PAM's keyboard-interactive where the server
        // refused the password method unread.
        LoginCase{"PasswordOnlyServerTakesPamPrompt",
                  {},
                  "pw",
                  std::nullopt,
                  6,
                  {{"password", fail("publickey,keyboard-interactive")},
                   {"kbd", asks({{"Password: ", false}})},
                   {"answers 1", ok()}},
                  "ok",
                  1,
                  false},
        LoginCase{"PasswordOnlyOtpEndsWithNone",
                  {},
                  "pw",
                  std::nullopt,
                  6,
                  {{"password", fail("keyboard-interactive")},
                   {"kbd", asks({{"OTP: ", false}, {"PIN: ", false}})},
                   {"none", fail("keyboard-interactive")}},
                  "prompt \"OTP: \", \"PIN: \" was not answered",
                  1,
                  false},
        LoginCase{"RsaKeySkippedWhenTheListHasNoRsa",
                  {rsaBlob()},
                  "pw",
                  "ssh-ed25519",
                  6,
                  {{"none", fail("publickey,password")}, {"password", ok()}},
                  "ok",
                  1}),
    [](const auto& info) { return std::string(info.param.name); });

// A PK_OK for a key other than the one offered ends the login before authentication.
TEST(Userauth, PkOkForAnotherKeyAborts) {
    Userauth auth(Userauth::Options{"alice", {}, "peer", {{edBlob(1), "k"}}, true, 6});
    auth.start(Bytes(32, 1));
    // Takes the steps out until the client waits for the server; only then is a reply delivered,
    // as in the scripted test.
    while (auth.poll()) {
    }
    auth.message(Writer(51).nameList("publickey").boolean(false).data());
    while (auth.poll()) {
    }
    // The algorithm matches the offer and only the key differs, edBlob(9) instead of edBlob(1), so
    // the blob comparison alone must trigger the failure.
    auth.message(Writer(60).string("ssh-ed25519").string(edBlob(9)).data());
    auto step = auth.poll();
    ASSERT_TRUE(step);
    EXPECT_EQ(step->type, UserauthStep::Type::Failed);
    // Failed by itself would also fit an ordinary refusal; this flag is what sets the two endings
    // apart.
    EXPECT_TRUE(step->aborted);
}

// A key that cannot sign (wrong passphrase, agent refused) moves on to the next key.
TEST(Userauth, KeyThatCannotSignIsSkipped) {
    Userauth auth(
        Userauth::Options{"alice", {}, "peer", {{edBlob(1), "a"}, {edBlob(2), "b"}}, true, 6});
    auth.start(Bytes(32, 1));
    // Runs the client until it waits for outside input and returns the steps in order. The first
    // two calls drop their result, the "none" request and the query for the first key.
    auto drain = [&] {
        std::vector<UserauthStep> out;
        while (auto s = auth.poll())
            out.push_back(std::move(*s));
        return out;
    };
    drain();
    auth.message(Writer(51).nameList("publickey").boolean(false).data());
    drain();
    auth.message(Writer(60).string("ssh-ed25519").string(edBlob(1)).data());
    auto steps = drain();
    ASSERT_EQ(steps.size(), 1u);
    ASSERT_EQ(steps[0].type, UserauthStep::Type::Sign);
    // No signature, with the reason as text. The server is not told anything, so the next step
    // must come from this call alone.
    auth.signatureAnswered(std::nullopt, "Incorrect passphrase");
    steps = drain();
    ASSERT_EQ(steps.size(), 1u);
    Reader r(steps[0].payload);
    // Fields are read in wire order: message number, user and service are passed over to reach the
    // method.
    r.byte();
    r.text();
    r.text();
    EXPECT_EQ(r.text(), "publickey");
    // The second key starts again with a query; the first key's PK_OK does not carry over to it.
    EXPECT_FALSE(r.boolean());
    r.text();
    const ByteView offered = r.string();
    EXPECT_EQ(Bytes(offered.begin(), offered.end()), edBlob(2));
}

} // namespace
