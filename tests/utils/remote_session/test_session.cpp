// The session layer driven message by message by a scripted server: what it sends, in what
// order, and how each call ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "profile.h"
#include "session.h"
#include "ssh_errors.h"
#include "wire.h"

using namespace sshclock;
using namespace sshclock::ssh;

namespace {

constexpr std::uint32_t kServerChannel = 7; // distinct from our 0 so recipients are checked

// The range constructor keeps an empty string as an empty SecretBytes. That is a present value, so
// it stays distinct from the std::nullopt that passwordAnswered takes when there is no password.
SecretBytes secret(std::string_view s) {
    return SecretBytes(s.begin(), s.end());
}

// One message the session sent, decoded far enough for the checks below.
struct Sent {
    // Copy of the payload's first byte. The payload still contains it, so a Reader over the
    // payload has to read one byte before the fields.
    std::uint8_t number;
    Bytes payload;
};

// Stands in for the transport, the password source and the timers around one Session. A test calls
// the session's input methods, then drain() empties its event queue into the records below, which
// the checks read. The log sinks set by the constructor capture this, so a Harness must stay at
// the address where it was built.
class Harness {
public:
    explicit Harness(std::string user = "alice", std::string command = "date -s \"x\"",
                     const std::function<void(Session::Options&)>& adjust = {}) {
        Session::Options o;
        o.username = std::move(user);
        o.command = std::move(command);
        o.peer = "127.0.0.1:2222";
        o.log.debug = [this](const std::string& l) { debugLines.push_back(l); };
        o.log.trace = [this](const std::string& l) { traceLines.push_back(l); };
        // Runs after the defaults are set, so a test can replace whichever it wants, the log sinks
        // included. The callback is called during construction and is not stored.
        if (adjust)
            adjust(o);
        // The options must be complete before the Session is built from them, which is why the
        // member is an optional filled here rather than in an initialiser list.
        session.emplace(std::move(o));
    }

    // The constructor has filled the optional by the time a test can call this, so the dereference
    // needs no check.
    Session& s() { return *session; }

    // Drains the session's events; returns the messages sent by this step.
    std::vector<Sent> drain() {
        // Two records are kept. The returned step holds the messages of this drain, while sent
        // keeps growing until a test clears it.
        std::vector<Sent> step;
        while (auto e = session->pollEvent()) {
            // The type is recorded for events of every kind, so ones with no branch below, such as
            // StartKeepAlive, StartLinger and CloseTransport, can still be found with has().
            events.push_back(e->type);
            if (e->type == SessionEvent::Type::SendMessage) {
                // at(0) throws on an empty payload, so a message without even a number fails the
                // test instead of reading out of bounds.
                Sent m{e->payload.at(0), Bytes(e->payload.begin(), e->payload.end())};
                step.push_back(m);
                sent.push_back(m);
            } else if (e->type == SessionEvent::Type::AskPassword) {
                ++passwordAsks;
            } else if (e->type == SessionEvent::Type::Finished) {
                // Stays empty after a Finished event that carries no error, which is how the tests
                // recognise a call that completed.
                finishError = e->error;
            }
        }
        return step;
    }

    // Delivers one server message and collects the reaction. A test that calls the session
    // directly has to call drain() itself, or the queued events are counted with the next feed.
    std::vector<Sent> feed(const Writer& w) {
        session->messageReceived(w.data());
        return drain();
    }

    // Ready → service request → accept → password asked.
    void toPasswordPrompt() {
        session->transportReady();
        auto step = drain();
        EXPECT_EQ(step.size(), 1u);
        // The service request is the one message expected before the server has said anything. The
        // password is asked for after the matching accept, so it must not be requested at this
        // point.
        EXPECT_EQ(step.at(0).number, 5);
        feed(Writer(6).string("ssh-userauth"));
        EXPECT_EQ(passwordAsks, 1);
    }

    // Takes a fresh harness through password, authentication success, channel confirmation and
    // exec success. It then clears the messages and events, so later checks see just what follows.
    // The log lines and passwordAsks are kept. A failed ASSERT in here leaves this helper, not the
    // test that called it.
    void toRunning() {
        toPasswordPrompt();
        session->passwordAnswered(secret("pw"));
        drain();
        feed(Writer(52));
        // Fields in order: our channel 0 as recipient, the server's own channel number, a window
        // of 1 MiB (1 << 20) and a maximum packet of 32768 bytes.
        feed(Writer(91).uint32(0).uint32(kServerChannel).uint32(1 << 20).uint32(32768));
        feed(Writer(99).uint32(0));
        ASSERT_EQ(session->phase(), Session::Phase::Running);
        sent.clear();
        events.clear();
    }

    // Looks at the types recorded since events was last cleared, so after toRunning() the events
    // of the handshake no longer count.
    bool has(SessionEvent::Type t) const {
        return std::find(events.begin(), events.end(), t) != events.end();
    }

    std::vector<std::uint8_t> numbers() const {
        std::vector<std::uint8_t> n;
        for (const auto& m : sent)
            n.push_back(m.number);
        return n;
    }

    // Copies the collected bytes into a string for comparison. With an output sink installed the
    // tests expect this to be empty.
    std::string output() const {
        const auto& o = session->result().output;
        return std::string(o.begin(), o.end());
    }

    std::optional<Session> session;
    // Filled by the sinks from the constructor and not cleared by the helpers, so searches cover
    // the run from its first line.
    std::vector<std::string> debugLines, traceLines;
    std::vector<Sent> sent;
    std::vector<SessionEvent::Type> events;
    int passwordAsks = 0;
    std::optional<Error> finishError;
};

// A decoded user-auth request. The password is set when the method is "password" and stays empty
// for "none", which carries no further field.
struct UserauthRequest {
    std::string user, service, method;
    std::optional<std::string> password;
};

UserauthRequest decodeUserauth(const Sent& m) {
    Reader r(m.payload);
    EXPECT_EQ(r.byte(), 50);
    // The braces matter: initialisers in a braced list are evaluated left to right, so the three
    // reads take user, service and method in wire order. Function arguments would give no such
    // guarantee.
    UserauthRequest u{r.text(), r.text(), r.text(), std::nullopt};
    if (u.method == "password") {
        // The flag is true in a request that changes the password. The session is expected to send
        // the plain form, in which one password string follows.
        EXPECT_FALSE(r.boolean());
        u.password = r.text();
    }
    r.expectEnd();
    return u;
}

// Plain substring search over both logs. It also serves for checks of absence, so those cover the
// debug and the trace lines together.
bool anyLineContains(const Harness& h, const std::string& needle) {
    for (const auto* lines : {&h.debugLines, &h.traceLines})
        for (const auto& l : *lines)
            if (l.find(needle) != std::string::npos)
                return true;
    return false;
}

// --- authentication -------------------------------------------------------------------------

enum class Reply { Success, Failure, Partial, ChangeRequest, TransportEnds };

// One scripted run: what the password source gives, how the server answers, and which requests and
// which ending are expected.
struct AuthCase {
    const char* name;
    // std::nullopt means the source has no password, and the session goes straight to "none". An
    // empty string is a real password and is sent as such.
    std::optional<std::string> password;
    std::vector<Reply> replies; // the server's answer to each request, in order
    // Expected request methods in sending order. The list can be shorter than replies, because a
    // reply that is ignored brings no new request.
    std::vector<std::string> methods;
    const char* outcome; // "ok" or the error's text form
};

// Carries just the parameter. The test body builds its own Harness, so the cases share no state.
class Authentication : public ::testing::TestWithParam<AuthCase> {};

// Plays the script as a loop: check the requests sent since the last pass, then give the next
// answer, until the session finishes or is authenticated. The reactions are compared after the
// loop.
TEST_P(Authentication, MethodsAndOutcome) {
    const AuthCase& c = GetParam();
    Harness h;
    h.toPasswordPrompt();
    // Drops the service request recorded by toPasswordPrompt(), so that sent[0] is the first
    // authentication request and the number check in the loop holds.
    h.sent.clear();
    h.s().passwordAnswered(c.password ? std::optional(secret(*c.password)) : std::nullopt);
    h.drain();

    std::vector<std::string> methods;
    // reply indexes the script and seen indexes the sent messages. They advance separately,
    // because an ignored answer uses up a reply without producing a message.
    std::size_t reply = 0, seen = 0;
    // On success the channel open is sent in the same step. The loop ends before looking at it, so
    // the check for number 50 does not trip over message 90.
    while (!h.s().finished() && !h.s().authenticated()) {
        for (; seen < h.sent.size(); ++seen) {
            ASSERT_EQ(h.sent[seen].number, 50) << "expected a user-auth request";
            const UserauthRequest u = decodeUserauth(h.sent[seen]);
            EXPECT_EQ(u.user, "alice");
            EXPECT_EQ(u.service, "ssh-connection");
            if (u.method == "password") {
                EXPECT_EQ(u.password, c.password);
            }
            methods.push_back(u.method);
        }
        // Keeps the index below in range. It also bounds the loop, since each pass uses up one
        // scripted answer.
        ASSERT_LT(reply, c.replies.size()) << "more requests than the script has answers";
        switch (c.replies[reply++]) {
        case Reply::Success:
            h.feed(Writer(52));
            break;
        case Reply::Failure:
            // The list names methods the server would still take, but the tables expect "none"
            // next whatever it says. The final boolean is the partial-success flag.
            h.feed(Writer(51).nameList("password,keyboard-interactive").boolean(false));
            break;
        case Reply::Partial:
            // Same message with the partial-success flag set. The expected next request is the
            // same as after a plain refusal.
            h.feed(Writer(51).nameList("password").boolean(true));
            break;
        case Reply::ChangeRequest:
            h.feed(Writer(60).string("change it").string(""));
            break;
        case Reply::TransportEnds:
            // This goes to the session directly and not through feed(), so its events have to be
            // drained here.
            h.s().transportEnded(std::nullopt);
            h.drain();
            break;
        }
    }
    // A session that gave up too early would leave answers unused, and the comparison of methods
    // alone might not show it.
    EXPECT_EQ(reply, c.replies.size());
    EXPECT_EQ(methods, c.methods);
    // One question per call: a refused password leads on to "none", not to a second prompt.
    EXPECT_EQ(h.passwordAsks, 1);
    if (std::string(c.outcome) == "ok") {
        EXPECT_TRUE(h.s().authenticated());
        EXPECT_TRUE(h.has(SessionEvent::Type::StartKeepAlive));
        EXPECT_EQ(h.sent.back().number, 90); // the channel open follows at once
    } else {
        ASSERT_TRUE(h.s().finished());
        // Must hold before finishError is dereferenced on the next line.
        ASSERT_TRUE(h.finishError);
        EXPECT_EQ(h.finishError->text(), c.outcome);
        EXPECT_TRUE(h.has(SessionEvent::Type::CloseTransport));
        EXPECT_FALSE(h.has(SessionEvent::Type::StartKeepAlive));
        EXPECT_NE(h.sent.back().number, 90);
        EXPECT_TRUE(h.s().failure());
    }
}

// The text form of an error is its kind followed by the message in parentheses. AuthCase::outcome
// is compared with exactly that.
const char* kFailed = "AuthenticationFailedError(All authentication methods failed)";
const char* kAborted = "AuthenticationAbortedError(Connection closed before authentication)";

// Traced for ChangeRequestDuringNoneIgnored: the first refusal makes the session send "none", so
// two requests have been seen. The change request then brings neither a message nor an end, and
// the second refusal finishes with kFailed. A change request during "password" ends in kAborted
// instead, as does a dropped connection. The lambda turns name into the test's name, which
// googletest requires to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Session, Authentication,
    ::testing::Values(
        AuthCase{"PasswordAccepted", "right", {Reply::Success}, {"password"}, "ok"},
        AuthCase{"BothRefused",
                 "wrong",
                 {Reply::Failure, Reply::Failure},
                 {"password", "none"},
                 kFailed},
        AuthCase{"PasswordRefusedNoneAccepted",
                 "wrong",
                 {Reply::Failure, Reply::Success},
                 {"password", "none"},
                 "ok"},
        AuthCase{"PartialSuccessIsARefusal",
                 "pw",
                 {Reply::Partial, Reply::Partial},
                 {"password", "none"},
                 kFailed},
        AuthCase{"EmptyPasswordIsSent", "", {Reply::Success}, {"password"}, "ok"},
        AuthCase{"NoPasswordOnlyNone", std::nullopt, {Reply::Failure}, {"none"}, kFailed},
        AuthCase{
            "ChangeRequestDuringPassword", "pw", {Reply::ChangeRequest}, {"password"}, kAborted},
        AuthCase{"ChangeRequestDuringNoneIgnored",
                 "pw",
                 {Reply::Failure, Reply::ChangeRequest, Reply::Failure},
                 {"password", "none"},
                 kFailed},
        AuthCase{"ServerDropsAfterFirstRefusal",
                 "pw",
                 {Reply::Failure, Reply::TransportEnds},
                 {"password", "none"},
                 kAborted}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Session, ChangeRequestGetsNoReply) {
    Harness h;
    h.toPasswordPrompt();
    h.s().passwordAnswered(secret("pw"));
    h.drain();
    const auto step = h.feed(Writer(60).string("expired").string(""));
    // The step holds sent messages and not events, so it is empty even though the session has
    // asked for the transport to be closed.
    EXPECT_TRUE(step.empty());
    EXPECT_TRUE(h.has(SessionEvent::Type::CloseTransport));
}

TEST(Session, BannerGoesToTheDebugLogOnly) {
    Harness h;
    h.s().transportReady();
    h.drain();
    // Sent before the service accept, to show that a banner is taken at this early stage and does
    // not disturb the wait.
    const auto step = h.feed(Writer(53).string("Welcome\nauthorised use only").string("en-GB"));
    EXPECT_TRUE(step.empty());
    // The needle is a backslash followed by n. The line break of the banner has to reach the log
    // escaped, so that one banner cannot spread over several log lines.
    EXPECT_TRUE(anyLineContains(h, "Welcome\\nauthorised use only"));
    EXPECT_TRUE(anyLineContains(h, "en-GB"));
    EXPECT_FALSE(h.s().finished());
}

TEST(Session, ServiceAcceptForAnotherServiceIsIgnored) {
    Harness h;
    h.s().transportReady();
    h.drain();
    const auto step = h.feed(Writer(6).string("ssh-connection"));
    EXPECT_TRUE(step.empty());
    EXPECT_EQ(h.passwordAsks, 0);
    // The wrong accept leaves the phase untouched, so the right one sent below still leads to the
    // password prompt.
    EXPECT_EQ(h.s().phase(), Session::Phase::AwaitingServiceAccept);
    EXPECT_TRUE(anyLineContains(h, "ssh-connection"));
    h.feed(Writer(6).string("ssh-userauth"));
    EXPECT_EQ(h.passwordAsks, 1);
}

// Six different causes, from a fresh session up to one waiting for its authentication result, must
// give the same error text. The original cause is left to the debug log, which the last part
// checks.
TEST(Session, EveryEndBeforeAuthenticationIsAborted) {
    struct Case {
        const char* name;
        // Drives a fresh harness up to and including the failure. The loop drains afterwards, so
        // an action may leave its last events queued.
        std::function<void(Harness&)> act;
    } cases[] = {
        {"transport error while handshaking",
         [](Harness& h) { h.s().transportEnded(HostKeyError("Hostkey verification failed")); }},
        {"server close awaiting accept",
         [](Harness& h) {
             h.s().transportReady();
             h.drain();
             h.s().transportEnded(std::nullopt);
         }},
        {"password source fails",
         [](Harness& h) {
             h.toPasswordPrompt();
             h.s().passwordFailed("keyring locked");
         }},
        {"undecodable failure message",
         [](Harness& h) {
             h.toPasswordPrompt();
             h.s().passwordAnswered(secret("pw"));
             h.drain();
             h.s().messageReceived(Writer(51).uint32(1000).data()); // name-list runs past end
         }},
        {"send fails",
         [](Harness& h) {
             h.s().transportReady();
             // The service request has not been drained yet at this point, so it is still in the
             // queue when the failure is reported.
             h.s().sendFailed(ConnectionStateError("Transport is closed"));
         }},
        {"timeout", [](Harness& h) { h.s().timedOut(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        c.act(h);
        h.drain();
        ASSERT_TRUE(h.finishError);
        EXPECT_EQ(h.finishError->text(), kAborted);
        EXPECT_TRUE(h.has(SessionEvent::Type::CloseTransport));
    }
    // The cause reaches the debug log.
    Harness h;
    h.s().transportEnded(HostKeyError("Hostkey verification failed"));
    h.drain();
    EXPECT_TRUE(anyLineContains(h, "HostKeyError(Hostkey verification failed)"));
}

// A complete call with one refusal in it, so that the password request, the second attempt, the
// channel and the output have each had the chance to write log lines before the search.
TEST(Session, NoLineContainsThePassword) {
    const std::string password = "Sup3r-s3cret!pw";
    Harness h("bob", "echo hi");
    h.toPasswordPrompt();
    h.s().passwordAnswered(secret(password));
    h.drain();
    h.feed(Writer(51).nameList("password").boolean(false));
    // Accepts the "none" request that the refusal above set off. The rest of the call then runs as
    // usual.
    h.feed(Writer(52));
    h.feed(Writer(91).uint32(0).uint32(kServerChannel).uint32(1 << 20).uint32(32768));
    h.feed(Writer(99).uint32(0));
    h.feed(Writer(94).uint32(0).string("hi\n"));
    h.feed(Writer(97).uint32(0));
    ASSERT_TRUE(h.s().finished());
    EXPECT_FALSE(h.finishError);
    // The password did go out, once, in the password request.
    ASSERT_EQ(decodeUserauth(h.sent.at(1)).password, password);
    EXPECT_FALSE(anyLineContains(h, password));
    // The request itself is traced, with what it may show.
    EXPECT_TRUE(anyLineContains(h, "method=password"));
    EXPECT_TRUE(anyLineContains(h, "echo hi"));
}

// --- the channel ----------------------------------------------------------------------------

TEST(Session, ChannelOpenParametersAndExecRequest) {
    // The quotes and spaces in the command must arrive unchanged in the exec request, where it is
    // compared as one string.
    Harness h("alice", "date -s \"2024-01-02 03:04:05.000\"");
    h.toPasswordPrompt();
    h.s().passwordAnswered(secret("pw"));
    h.drain();
    // The channel open must come out of the same step as the authentication success, with no
    // further input from the caller.
    auto step = h.feed(Writer(52));
    ASSERT_EQ(step.size(), 1u);
    Reader open(step[0].payload);
    EXPECT_EQ(open.byte(), 90);
    EXPECT_EQ(open.text(), "session");
    EXPECT_EQ(open.uint32(), 0u);
    // The receive window offered to the server: 2097152 bytes are 2 MiB. The next field is the
    // largest packet we accept, 32 KiB.
    EXPECT_EQ(open.uint32(), 2097152u);
    EXPECT_EQ(open.uint32(), 32768u);
    open.expectEnd();

    // A window of 0 limits channel data and not requests, so the exec request has to go out
    // regardless.
    step = h.feed(Writer(91).uint32(0).uint32(kServerChannel).uint32(0).uint32(16384));
    ASSERT_EQ(step.size(), 1u);
    Reader exec(step[0].payload);
    EXPECT_EQ(exec.byte(), 98);
    EXPECT_EQ(exec.uint32(), kServerChannel);
    EXPECT_EQ(exec.text(), "exec");
    // The want-reply flag. The session waits for the success or failure answer before it regards
    // the command as running, so the request must ask for one.
    EXPECT_TRUE(exec.boolean());
    EXPECT_EQ(exec.text(), "date -s \"2024-01-02 03:04:05.000\"");
    exec.expectEnd();
}

TEST(Session, ChannelOpenFailureText) {
    Harness h;
    h.toPasswordPrompt();
    h.s().passwordAnswered(secret("pw"));
    h.drain();
    h.feed(Writer(52));
    // The error text joins the reason code and the description: 1 and "open failed" become "1:
    // open failed". The empty last string is the language tag.
    h.feed(Writer(92).uint32(0).uint32(1).string("open failed").string(""));
    ASSERT_TRUE(h.finishError);
    EXPECT_EQ(h.finishError->text(), "ChannelOpenError(1: open failed)");
    EXPECT_TRUE(h.has(SessionEvent::Type::CloseTransport));
    // No channel: nothing to send EOF or CLOSE on.
    EXPECT_EQ(h.sent.back().number, 90);
}

// A refused command still leaves an open channel behind. It has to be closed in order, with EOF
// first and CLOSE after it, before the transport goes.
TEST(Session, ExecRefusedSendsEofThenClose) {
    Harness h;
    h.toPasswordPrompt();
    h.s().passwordAnswered(secret("pw"));
    h.drain();
    h.feed(Writer(52));
    h.feed(Writer(91).uint32(0).uint32(kServerChannel).uint32(0).uint32(16384));
    // Removes the handshake from both records, so the exact lists below hold nothing but the close
    // step.
    h.sent.clear();
    h.events.clear();
    h.feed(Writer(100).uint32(0));
    ASSERT_TRUE(h.finishError);
    EXPECT_EQ(h.finishError->text(), "CommandRefusedError(Failed to execute)");
    EXPECT_EQ(h.numbers(), (std::vector<std::uint8_t>{96, 97}));
    for (const auto& m : h.sent) {
        Reader r(m.payload);
        r.byte();
        // The recipient must be the server's number for the channel and not our 0, which is why
        // the two differ in these tests.
        EXPECT_EQ(r.uint32(), kServerChannel);
        r.expectEnd();
    }
    using T = SessionEvent::Type;
    // The order is part of the contract: both messages must be handed out before the transport is
    // closed, or they could not be sent. Finished comes last.
    EXPECT_EQ(h.events,
              (std::vector<T>{T::SendMessage, T::SendMessage, T::CloseTransport, T::Finished}));
}

// Collects the byte counts of the window adjusts since sent was last cleared. The result is
// cumulative, so seeing the same list after more data means that no further adjust went out.
std::vector<std::uint32_t> windowAdjusts(const Harness& h) {
    std::vector<std::uint32_t> out;
    for (const auto& m : h.sent) {
        if (m.number != 93)
            continue;
        Reader r(m.payload);
        r.byte();
        EXPECT_EQ(r.uint32(), kServerChannel);
        out.push_back(r.uint32());
        r.expectEnd();
    }
    return out;
}

// What was read goes back to the server's window in one adjust once half the window is used
// (every kind of data counts, kept or dropped), never an adjust per message: on a link that
// keeps packets in order each one would hold up the next packet we send.
TEST(Session, OutputInArrivalOrderAndTheWindowGivenBackByHalves) {
    Harness h;
    h.toRunning();
    h.feed(Writer(94).uint32(0).string("out1 "));
    // The second number is the type of the extended data. Type 1 joins the output, while type 2 on
    // the next line is left out of it but still uses up window.
    h.feed(Writer(95).uint32(0).uint32(1).string("err "));
    h.feed(Writer(95).uint32(0).uint32(2).string("dropped"));
    h.feed(Writer(94).uint32(0).string("out2"));
    EXPECT_EQ(windowAdjusts(h), std::vector<std::uint32_t>{});
    const std::uint32_t half = profile::kInitialWindow / 2;
    const std::string big(profile::kMaxPacket, 'z');
    // Lengths of the four pieces sent so far, the dropped one included: 20 bytes.
    std::uint32_t read = 5 + 4 + 7 + 4;
    // Fills up to the last packet that stays below half. For a window of 2097152 and packets of
    // 32768, 31 packets give 20 + 1015808 = 1015828. One more would reach 1048596, past the half
    // at 1048576.
    while (read + big.size() < half) {
        h.feed(Writer(94).uint32(0).string(big));
        read += std::uint32_t(big.size());
    }
    EXPECT_EQ(windowAdjusts(h), std::vector<std::uint32_t>{});
    h.feed(Writer(94).uint32(0).string(big));
    read += std::uint32_t(big.size());
    // One adjust returns the total read so far, not just the half and not just the last packet.
    EXPECT_EQ(windowAdjusts(h), std::vector<std::uint32_t>{read});
    // The count starts again after an adjust, so these four bytes must not bring a second one.
    h.feed(Writer(94).uint32(0).string("out3"));
    EXPECT_EQ(windowAdjusts(h), std::vector<std::uint32_t>{read});
    h.feed(Writer(97).uint32(0));
    ASSERT_TRUE(h.s().finished());
    EXPECT_FALSE(h.finishError);
    EXPECT_TRUE(h.output().starts_with("out1 err out2zzz"));
}

// The same data with an output sink, and with the log sinks off (the data path then builds
// no log text): the sink sees each piece in arrival order, nothing is collected, and the
// messages sent are byte for byte those of the collecting run.
TEST(Session, OutputSinkAndSilentLogsSendTheSameMessages) {
    // The same server script for each configuration. toRunning() clears the sent messages but not
    // the trace lines, so the trace comparison further down also covers the handshake.
    auto script = [](Harness& h) {
        h.toRunning();
        h.feed(Writer(94).uint32(0).string("out1 "));
        h.feed(Writer(95).uint32(0).uint32(1).string("err "));
        h.feed(Writer(95).uint32(0).uint32(2).string("dropped"));
        // An empty data message still reaches the sink, as an empty piece. It adds nothing to the
        // collected output.
        h.feed(Writer(94).uint32(0).string(""));
        h.feed(Writer(94).uint32(0).string(std::string(40000, 'z')));
        h.feed(Writer(96).uint32(0));
        h.feed(Writer(97).uint32(0));
        EXPECT_TRUE(h.s().finished());
        EXPECT_FALSE(h.finishError);
    };
    Harness collecting;
    script(collecting);
    const std::string all = "out1 err " + std::string(40000, 'z');
    EXPECT_EQ(collecting.output(), all);

    struct Case {
        const char* name;
        // The combination without a sink and with logs is the collecting run above, so the table
        // holds the other three.
        bool sink, logs;
    };
    for (const Case c : {Case{"sink", true, true}, Case{"sink, no logs", true, false},
                         Case{"collect, no logs", false, false}}) {
        SCOPED_TRACE(c.name);
        // Declared before the harness because the sink refers to it, so it outlives the session
        // that calls the sink.
        std::vector<std::string> pieces;
        Harness h("alice", "date -s \"x\"", [&](Session::Options& o) {
            if (c.sink)
                o.output = [&](ByteView d) { pieces.emplace_back(asText(d)); };
            if (!c.logs)
                o.log = {};
        });
        script(h);
        // Equal sizes are needed before the loop below indexes both lists.
        ASSERT_EQ(h.sent.size(), collecting.sent.size());
        for (std::size_t i = 0; i < h.sent.size(); ++i)
            EXPECT_EQ(h.sent[i].payload, collecting.sent[i].payload) << "message " << i;
        // Counts what was delivered, with or without a sink: 5 + 4 + 40000 = 40009 bytes. The
        // dropped piece is not included.
        EXPECT_EQ(h.s().result().outputBytes, all.size());
        if (c.sink) {
            EXPECT_EQ(h.output(), "");
            EXPECT_EQ(pieces,
                      (std::vector<std::string>{"out1 ", "err ", "", std::string(40000, 'z')}));
        } else {
            EXPECT_EQ(h.output(), all);
        }
        // With the sinks off there are no lines to compare. With them on, the trace must not
        // depend on whether the output is collected or handed to a sink.
        if (c.logs) {
            EXPECT_EQ(h.traceLines, collecting.traceLines);
        }
    }
}

// A sink that cannot take the data (stdout gone) ends the call with its own error: the
// channel is closed and that data is not acknowledged.
TEST(Session, OutputSinkFailureEndsTheCallWithItsError) {
    // The error kind is defined inside this test, so the session has no knowledge of it. The
    // checks show that an exception from the sink keeps its kind and its text on the way out.
    SSHCLOCK_ERROR_KIND(OutputError);
    Harness h("alice", "date -s \"x\"", [](Session::Options& o) {
        o.output = [](ByteView) { throw OutputError("cannot write the output: Broken pipe"); };
    });
    h.toRunning();
    h.feed(Writer(94).uint32(0).string("data"));
    ASSERT_TRUE(h.s().finished());
    ASSERT_TRUE(h.finishError);
    EXPECT_EQ(h.finishError->text(), "OutputError(cannot write the output: Broken pipe)");
    EXPECT_EQ(h.numbers(), (std::vector<std::uint8_t>{96, 97}));
    EXPECT_TRUE(h.has(SessionEvent::Type::CloseTransport));
    try {
        // failure() gives the error as an exception pointer for callers who want to throw it.
        // Rethrowing shows that the kind survives that route as well.
        std::rethrow_exception(h.s().failure());
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "OutputError");
    }
}

TEST(Session, DataAfterServerEofIsDroppedWithoutAdjust) {
    Harness h;
    h.toRunning();
    // Short of half the window by 4 bytes: the late data would make it up if it counted.
    const std::string kept(profile::kInitialWindow / 2 - 4, 'k');
    h.feed(Writer(94).uint32(0).string(kept));
    h.feed(Writer(96).uint32(0));
    // EOF does not end the call. The session asks its caller for a linger timer and goes on
    // waiting for an exit status or the CLOSE.
    EXPECT_TRUE(h.has(SessionEvent::Type::StartLinger));
    EXPECT_EQ(h.s().phase(), Session::Phase::Lingering);
    // Still legal input for the session in this phase: the data is ignored and raises no error.
    h.feed(Writer(94).uint32(0).string("late"));
    h.feed(Writer(95).uint32(0).uint32(1).string("late"));
    EXPECT_EQ(windowAdjusts(h), std::vector<std::uint32_t>{});
    h.feed(Writer(97).uint32(0));
    EXPECT_EQ(h.output(), kept);
}

// The two orders real servers use for the end of a command.
TEST(Session, ExitStatusIsKeptBeforeOrAfterEof) {
    for (bool statusFirst : {true, false}) {
        SCOPED_TRACE(statusFirst ? "exit-status, EOF, CLOSE" : "EOF, exit-status, CLOSE");
        Harness h;
        h.toRunning();
        // The want-reply flag is false, so the status draws no answer and the list of sent
        // messages at the end stays at EOF and CLOSE.
        const Writer status = Writer(98).uint32(0).string("exit-status").boolean(false).uint32(3);
        h.feed(Writer(94).uint32(0).string("x"));
        if (statusFirst)
            h.feed(status);
        h.feed(Writer(96).uint32(0));
        // Finishing here would lose the exit status when the server sends it after EOF.
        EXPECT_FALSE(h.s().finished());
        if (!statusFirst)
            h.feed(status);
        h.feed(Writer(97).uint32(0));
        ASSERT_TRUE(h.s().finished());
        EXPECT_FALSE(h.finishError);
        EXPECT_EQ(h.s().result().exitStatus, 3u);
        // Our EOF and CLOSE, each once (one byte read takes no window adjust).
        EXPECT_EQ(h.numbers(), (std::vector<std::uint8_t>{96, 97}));
    }
}

TEST(Session, ExitSignalIsKept) {
    Harness h;
    h.toRunning();
    // Fields after the request header: signal name, core-dump flag, message and language tag. The
    // name is the part the result is checked for.
    h.feed(Writer(98)
               .uint32(0)
               .string("exit-signal")
               .boolean(false)
               .string("KILL")
               .boolean(true)
               .string("killed")
               .string(""));
    h.feed(Writer(97).uint32(0));
    EXPECT_EQ(h.s().result().exitSignal, "KILL");
}

TEST(Session, LingerExpiryAfterEofClosesTheChannel) {
    Harness h;
    h.toRunning();
    h.feed(Writer(96).uint32(0));
    // The test stands in for the timer that the StartLinger event asks for, so no real time
    // passes.
    h.s().lingerExpired();
    h.drain();
    ASSERT_TRUE(h.s().finished());
    EXPECT_FALSE(h.finishError);
    EXPECT_EQ(h.numbers(), (std::vector<std::uint8_t>{96, 97}));
    EXPECT_TRUE(h.has(SessionEvent::Type::CloseTransport));
    // EOF alone, no CLOSE: not the server's word that the command ended.
    EXPECT_EQ(h.s().result().end, CommandEnd::EofOnly);
}

// A server may close without sending EOF. The reply is still our EOF and then our CLOSE, and
// without an exit status the result reads ChannelEnd.
TEST(Session, ServerCloseWithoutEofIsAnsweredWithEofAndClose) {
    Harness h;
    h.toRunning();
    h.feed(Writer(97).uint32(0));
    ASSERT_TRUE(h.s().finished());
    EXPECT_FALSE(h.finishError);
    EXPECT_EQ(h.numbers(), (std::vector<std::uint8_t>{96, 97}));
    EXPECT_EQ(h.s().result().end, CommandEnd::ChannelEnd);
}

// A clean end of the connection completes the call and says how far the command got; a
// transport failure after the channel opened fails it with that failure, whatever came before.
TEST(Session, ConnectionEndWhileRunningSaysHowTheCommandEnded) {
    struct Case {
        const char* name;
        std::vector<Bytes> before; // server messages after the exec reply
        std::optional<Error> error;
        const char* failure; // nullptr: completes
        // Compared just for the rows that complete. In the failing rows the value is not looked
        // at.
        CommandEnd end;
    };
    // Prepared as plain bytes, so that several rows can share a message and list it in before.
    const Bytes exit0 = Writer(98).uint32(0).string("exit-status").boolean(false).uint32(0).take();
    const Bytes signal = Writer(98)
                             .uint32(0)
                             .string("exit-signal")
                             .boolean(false)
                             .string("KILL")
                             .boolean(false)
                             .string("")
                             .string("")
                             .take();
    const Bytes eof = Writer(96).uint32(0).take();
    const Case cases[] = {
        {"closed, nothing said", {}, std::nullopt, nullptr, CommandEnd::ConnectionLost},
        {"closed after exit status", {exit0}, std::nullopt, nullptr, CommandEnd::ExitStatus},
        {"closed after exit signal", {signal}, std::nullopt, nullptr, CommandEnd::ExitSignal},
        {"closed after EOF", {eof}, std::nullopt, nullptr, CommandEnd::EofOnly},
        {"reset",
         {},
         ConnectionError("Connection reset by peer"),
         "ConnectionError(Connection reset by peer)",
         CommandEnd::ConnectionLost},
        {"MAC failure after exit status and EOF",
         {exit0, eof},
         PacketError("MAC mismatch, expected: [1], actual: [2]"),
         "PacketError(MAC mismatch, expected: [1], actual: [2])",
         CommandEnd::ConnectionLost},
        {"protocol violation",
         {},
         ProtocolError("Unexpected message 94 during a key exchange"),
         "ProtocolError(Unexpected message 94 during a key exchange)",
         CommandEnd::ConnectionLost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.toRunning();
        h.feed(Writer(94).uint32(0).string("partial"));
        for (const Bytes& m : c.before) {
            // The rows hold finished bytes and feed() takes a Writer, so the message is delivered
            // and drained by hand.
            h.s().messageReceived(m);
            h.drain();
        }
        // From here on, whatever appears in sent was caused by the end of the connection.
        h.sent.clear();
        h.s().transportEnded(c.error);
        h.drain();
        ASSERT_TRUE(h.s().finished());
        EXPECT_TRUE(h.sent.empty()); // nothing is sent to a connection that is gone
        if (c.failure) {
            ASSERT_TRUE(h.finishError);
            EXPECT_EQ(h.finishError->text(), c.failure);
            // Checked first because rethrowing an empty exception pointer is undefined behaviour.
            ASSERT_TRUE(h.s().failure());
            try {
                std::rethrow_exception(h.s().failure());
            } catch (const Error& e) {
                EXPECT_EQ(e.text(), c.failure);
            }
        } else {
            EXPECT_FALSE(h.finishError);
            EXPECT_EQ(h.output(), "partial");
            EXPECT_EQ(h.s().result().end, c.end);
        }
    }
}

// A send that fails while the command runs (the transport ended in the same read) does not
// decide the outcome: the transport's Ended event that follows does.
TEST(Session, SendFailureWhileRunningWaitsForTheTransportsEnd) {
    Harness h;
    h.toRunning();
    h.s().sendFailed(ConnectionStateError("Transport is closed"));
    h.drain();
    // While the channel is still being opened, the same call ends the session at once with its own
    // error. In the running phase it must leave the outcome open, or the MAC failure below would
    // be hidden behind "Transport is closed".
    EXPECT_FALSE(h.s().finished());
    h.s().transportEnded(PacketError("MAC mismatch, expected: [1], actual: [2]"));
    h.drain();
    ASSERT_TRUE(h.s().finished());
    ASSERT_TRUE(h.finishError);
    EXPECT_EQ(h.finishError->text(), "PacketError(MAC mismatch, expected: [1], actual: [2])");
}

// Without an output sink the first 1 MiB is kept and the rest only counted.
TEST(Session, CollectedOutputIsBoundedAndTheRestCounted) {
    Harness h;
    h.toRunning();
    const std::string chunk(32768, 'z');
    // 100 pieces of 32768 bytes are 3276800 in total. With a limit of 1 MiB the first 32 pieces
    // fill the collection exactly, and the other 68 show up just in outputBytes.
    const std::size_t chunks = 100; // 3.2 MB
    for (std::size_t i = 0; i < chunks; ++i)
        h.feed(Writer(94).uint32(0).string(chunk));
    h.feed(Writer(98).uint32(0).string("exit-status").boolean(false).uint32(0));
    h.feed(Writer(97).uint32(0));
    ASSERT_TRUE(h.s().finished());
    EXPECT_FALSE(h.finishError);
    // The limit cuts what is kept, but the call itself neither fails nor stops reading: the exit
    // status that comes after the surplus is still recorded.
    EXPECT_EQ(h.s().result().output.size(), ssh::profile::kMaxCollectedOutput);
    EXPECT_EQ(h.s().result().outputBytes, chunks * chunk.size());
    EXPECT_EQ(h.s().result().end, CommandEnd::ExitStatus);
}

TEST(Session, EndsWhileWaitingForTheChannelFail) {
    struct Case {
        const char* name;
        // Chooses the phase in which the end arrives: false leaves the channel open unanswered,
        // true confirms it, so that the exec request is the one waiting.
        bool confirmed;
        std::function<void(Session&)> end;
        const char* text;
    } cases[] = {
        {"open unanswered, connection ends", false,
         [](Session& s) { s.transportEnded(std::nullopt); },
         "ConnectionStateError(Connection closed while opening the session channel)"},
        {"exec unanswered, connection ends", true,
         [](Session& s) { s.transportEnded(std::nullopt); },
         "ConnectionStateError(Connection closed before the exec request was answered)"},
        {"open cannot be sent", false,
         [](Session& s) { s.sendFailed(ConnectionStateError("Transport is closed")); },
         "ConnectionStateError(Transport is closed)"},
        {"exec unanswered, timeout", true, [](Session& s) { s.timedOut(); },
         "TimeoutError(No answer from the server while requesting the command)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.toPasswordPrompt();
        h.s().passwordAnswered(secret("pw"));
        h.drain();
        h.feed(Writer(52));
        if (c.confirmed)
            h.feed(Writer(91).uint32(0).uint32(kServerChannel).uint32(0).uint32(16384));
        c.end(h.s());
        h.drain();
        ASSERT_TRUE(h.finishError);
        EXPECT_EQ(h.finishError->text(), c.text);
        EXPECT_TRUE(h.has(SessionEvent::Type::CloseTransport));
    }
}

// --- standard input -------------------------------------------------------------------------

// Up to the exec request, sent with the server's window and maximum packet from the open
// confirmation; the messages recorded from here on.
void toExecRequested(Harness& h, std::uint32_t window, std::uint32_t maxPacket) {
    h.toPasswordPrompt();
    h.s().passwordAnswered(secret("pw"));
    h.drain();
    h.feed(Writer(52));
    h.feed(Writer(91).uint32(0).uint32(kServerChannel).uint32(window).uint32(maxPacket));
    // Checked before the records are cleared: the exec request has gone out, and its answer is
    // what the session waits for next.
    ASSERT_EQ(h.s().phase(), Session::Phase::RequestingCommand);
    h.sent.clear();
    h.events.clear();
}

// The data of each CHANNEL_DATA sent, in order.
std::vector<std::string> dataSent(const std::vector<Sent>& sent) {
    // Works on a list of messages and not on a Harness, so it can look at a single step or at the
    // whole record.
    std::vector<std::string> out;
    for (const auto& m : sent) {
        if (m.number != 94)
            continue;
        Reader r(m.payload);
        r.byte();
        EXPECT_EQ(r.uint32(), kServerChannel);
        out.emplace_back(asText(r.string()));
        r.expectEnd();
    }
    return out;
}

Harness withInput(std::optional<std::string> input) {
    // The capture by reference is fine because the callback runs inside the constructor. Returning
    // the temporary directly builds the Harness in the caller's variable, which keeps the this
    // pointers in its log sinks valid.
    return Harness("alice", "sudo -S -p '' date", [&](Session::Options& o) {
        if (input)
            o.standardInput = secret(*input);
    });
}

// What goes out when the server accepts or refuses the exec request, with a window that
// holds all of the input.
TEST(Session, StandardInputFollowsTheExecSuccessThenEof) {
    struct Case {
        const char* name;
        // Three states with different results: unset sends neither data nor EOF, empty sends EOF
        // alone, and text sends the data and then EOF.
        std::optional<std::string> input;
        bool accepted;
        std::vector<std::uint8_t> numbers; // sent after the exec reply
    } cases[] = {
        {"unset: nothing until the close", std::nullopt, true, {}},
        {"a password line", "pw-line\n", true, {94, 96}},
        {"empty: EOF alone", "", true, {96}},
        {"exec refused: none of it", "pw-line\n", false, {96, 97}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h = withInput(c.input);
        toExecRequested(h, 1 << 20, 32768);
        EXPECT_TRUE(h.sent.empty()) << "nothing of the input before the exec reply";
        h.feed(Writer(c.accepted ? 99 : 100).uint32(0));
        EXPECT_EQ(h.numbers(), c.numbers);
        // A piece is expected just for text input. With empty input the message list alone has
        // shown that no data message went out.
        if (c.accepted && c.input && !c.input->empty()) {
            EXPECT_EQ(dataSent(h.sent), std::vector<std::string>{*c.input});
        }
        // A refused exec has already closed the channel, as its expected 96 and 97 show, so there
        // is no later CLOSE to play.
        if (!c.accepted)
            continue;
        // The end: the server's CLOSE is answered with CLOSE, and EOF only if not sent yet.
        h.sent.clear();
        h.feed(Writer(97).uint32(0));
        ASSERT_TRUE(h.s().finished());
        EXPECT_FALSE(h.finishError);
        // With input set, EOF went out behind it and must not be repeated. Without it, the close
        // step has to send EOF itself.
        EXPECT_EQ(h.numbers(),
                  (c.input ? std::vector<std::uint8_t>{97} : std::vector<std::uint8_t>{96, 97}));
    }
}

// A window too small for the input: pieces of at most the maximum packet, nothing beyond the
// window, the rest after each WINDOW_ADJUST, and EOF only after the last byte.
TEST(Session, StandardInputKeepsToTheServersWindowAndPacketSize) {
    std::string input;
    // Cycling through the alphabet makes the pieces differ: those starting at 0, 16, 32, 40 and 56
    // begin with a, q, g, o and e, so a piece in the wrong place shows.
    for (int i = 0; i < 70; ++i)
        input += char('a' + i % 26);
    Harness h = withInput(input);
    toExecRequested(h, 0, 16); // sshd too opens with a window of 0 and adjusts it later
    h.feed(Writer(99).uint32(0));
    EXPECT_TRUE(h.sent.empty());
    EXPECT_TRUE(anyLineContains(h, "waits for the server's window: 70 bytes left"));

    // A window of 40 with packets of 16 gives 16 + 16 + 8. That uses the window up exactly and
    // leaves 30 of the 70 bytes waiting.
    auto step = h.feed(Writer(93).uint32(0).uint32(40));
    EXPECT_EQ(dataSent(step), (std::vector<std::string>{input.substr(0, 16), input.substr(16, 16),
                                                        input.substr(32, 8)}));
    EXPECT_EQ(step.size(), 3u) << "no EOF while input is left";

    // Output meanwhile is read as usual (too little to take a window adjust).
    step = h.feed(Writer(94).uint32(0).string("Password: "));
    EXPECT_EQ(windowAdjusts(h), std::vector<std::uint32_t>{});
    EXPECT_EQ(dataSent(step), std::vector<std::string>{});

    // The remaining 30 bytes go as 16 + 14. They fit into the new window of 100, so EOF follows in
    // the same step.
    step = h.feed(Writer(93).uint32(0).uint32(100));
    std::vector<std::uint8_t> numbers;
    for (const auto& m : step)
        numbers.push_back(m.number);
    EXPECT_EQ(numbers, (std::vector<std::uint8_t>{94, 94, 96}));
    EXPECT_EQ(dataSent(step), (std::vector<std::string>{input.substr(40, 16), input.substr(56)}));

    // Later adjusts send nothing more.
    EXPECT_TRUE(h.feed(Writer(93).uint32(0).uint32(1000)).empty());
    std::string all;
    for (const auto& piece : dataSent(h.sent))
        all += piece;
    // Joined together, the pieces must equal the input, which rules out gaps and repeats at the
    // points where sending stopped and resumed.
    EXPECT_EQ(all, input);
}

// An input kept open (a command that answers line by line): the first input and what is
// written before the exec reply go after it, each write as its own data, in order; no EOF until
// endInput, nothing accepted after it; a small window holds the rest back as for the first.
TEST(Session, InputKeptOpenGoesOnUntilEnded) {
    Harness h("alice", "while read -r n; do date; done", [](Session::Options& o) {
        o.standardInput = secret("pw-line\n");
        o.keepInputOpen = true;
    });
    toExecRequested(h, 1 << 20, 32768);
    // Accepted although the exec request is unanswered: true means the data was taken, and it is
    // held until the reply arrives.
    EXPECT_TRUE(h.s().writeInput(view("r1\n")));
    h.drain();
    EXPECT_TRUE(h.sent.empty()) << "nothing before the exec reply";
    h.feed(Writer(99).uint32(0));
    // The two inputs stay two messages and are not merged, even though both were waiting when the
    // reply came.
    EXPECT_EQ(dataSent(h.sent), (std::vector<std::string>{"pw-line\n", "r1\n"}));
    EXPECT_EQ(h.numbers(), (std::vector<std::uint8_t>{94, 94})) << "no EOF yet";

    h.sent.clear();
    EXPECT_TRUE(h.s().writeInput(view("r2\n")));
    h.s().endInput();
    h.drain();
    EXPECT_EQ(dataSent(h.sent), std::vector<std::string>{"r2\n"});
    EXPECT_EQ(h.numbers(), (std::vector<std::uint8_t>{94, 96}));
    // After endInput() a write is refused through its return value. It must not reach the wire,
    // because channel data may not follow EOF.
    EXPECT_FALSE(h.s().writeInput(view("r3\n")));
    h.drain();
    EXPECT_EQ(h.numbers(), (std::vector<std::uint8_t>{94, 96}));

    // Ended before the exec reply: the EOF follows the reply at once.
    Harness early("alice", "cat", [](Session::Options& o) { o.keepInputOpen = true; });
    toExecRequested(early, 1 << 20, 32768);
    early.s().endInput();
    early.drain();
    early.feed(Writer(99).uint32(0));
    EXPECT_EQ(early.numbers(), (std::vector<std::uint8_t>{96}));

    // A window of 2: the rest of a write waits for the adjust, the EOF after it.
    Harness small("alice", "cat", [](Session::Options& o) { o.keepInputOpen = true; });
    // A window of 2 lets "r1" out of the four bytes of "r10\n". endInput() then comes while "0\n"
    // is still waiting, so EOF has to wait behind it.
    toExecRequested(small, 2, 32768);
    small.feed(Writer(99).uint32(0));
    EXPECT_TRUE(small.s().writeInput(view("r10\n")));
    small.s().endInput();
    small.drain();
    EXPECT_EQ(dataSent(small.sent), std::vector<std::string>{"r1"});
    small.feed(Writer(93).uint32(0).uint32(100));
    EXPECT_EQ(dataSent(small.sent), (std::vector<std::string>{"r1", "0\n"}));
    EXPECT_EQ(small.numbers(), (std::vector<std::uint8_t>{94, 94, 96}));
}

// A password for sudo: its length may be logged, never its bytes.
TEST(Session, NoLineContainsTheStandardInput) {
    const std::string input = "Sud0-s3cret!pw\n";
    Harness h = withInput(input);
    // The window of 8 splits the 15 bytes into "Sud0-s3c" and "ret!pw\n", so the log lines for
    // partial sends are covered too.
    toExecRequested(h, 8, 32768);
    h.feed(Writer(99).uint32(0));
    h.feed(Writer(93).uint32(0).uint32(1 << 20));
    h.feed(Writer(94).uint32(0).string("ok\n"));
    h.feed(Writer(97).uint32(0));
    ASSERT_TRUE(h.s().finished());
    EXPECT_EQ(dataSent(h.sent), (std::vector<std::string>{input.substr(0, 8), input.substr(8)}));
    // "Sud0" lies wholly within the first piece and would show that piece being logged. "s3cret"
    // crosses the split and would show the input being logged as a whole.
    EXPECT_FALSE(anyLineContains(h, "Sud0"));
    EXPECT_FALSE(anyLineContains(h, "s3cret"));
    EXPECT_TRUE(anyLineContains(h, "sending standard input: 15 bytes"));
    // The trace line for a data message shows the recipient and the length of the piece: 8 for the
    // first one.
    EXPECT_TRUE(anyLineContains(h, "SSH_MSG_CHANNEL_DATA recipient=7 length=8"));
}

TEST(Session, MessagesForOtherChannelsAreIgnored) {
    Harness h;
    h.toRunning();
    const auto a = h.feed(Writer(94).uint32(5).string("not ours"));
    // This request asks for a reply and still gets none, because the recipient 5 is not our
    // channel 0.
    const auto b = h.feed(Writer(98).uint32(5).string("keepalive").boolean(true));
    const auto c = h.feed(Writer(96).uint32(5));
    const auto d = h.feed(Writer(97).uint32(5));
    EXPECT_TRUE(a.empty() && b.empty() && c.empty() && d.empty());
    // The EOF and CLOSE above were for the other channel, so ours must neither linger nor finish.
    EXPECT_EQ(h.s().phase(), Session::Phase::Running);
    EXPECT_EQ(h.output(), "");
}

TEST(Session, ChannelMessagesBeforeTheChannelIsOpenAreIgnored) {
    Harness h;
    h.toPasswordPrompt();
    h.s().passwordAnswered(secret("pw"));
    h.drain();
    h.feed(Writer(52));
    // The number is the one we proposed in the open request, but the server has not confirmed the
    // channel yet, so the data is dropped and the wait goes on.
    const auto step = h.feed(Writer(94).uint32(0).string("early"));
    EXPECT_TRUE(step.empty());
    EXPECT_EQ(h.s().phase(), Session::Phase::OpeningChannel);
}

TEST(Session, ServerChannelRequests) {
    struct Case {
        const char* type;
        bool wantReply;
        // Message number of the expected answer: 99 for a request the session handles, 100 for one
        // it does not. It is empty when no reply was wanted.
        std::optional<std::uint8_t> answer;
    } cases[] = {
        {"keepalive@openssh.com", true, 100},
        {"keepalive@openssh.com", false, std::nullopt},
        {"exit-status", true, 99},
        {"exit-status", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + (c.wantReply ? " want-reply" : ""));
        Harness h;
        h.toRunning();
        Writer w(98);
        w.uint32(0).string(c.type).boolean(c.wantReply);
        // An exit status without its value would be a decoding error and end the call, so this
        // type gets its number appended.
        if (std::string(c.type) == "exit-status")
            w.uint32(0);
        const auto step = h.feed(w);
        if (!c.answer) {
            EXPECT_TRUE(step.empty());
            continue;
        }
        ASSERT_EQ(step.size(), 1u);
        Reader r(step[0].payload);
        EXPECT_EQ(r.byte(), *c.answer);
        EXPECT_EQ(r.uint32(), kServerChannel);
        r.expectEnd();
    }
}

TEST(Session, ServerChannelOpenIsRefused) {
    struct Case {
        // The open messages carry fields of their own after the window and packet sizes. For the
        // forwarded channel the expected description is built from them.
        Writer open;
        const char* description;
    } cases[] = {
        {Writer(90).string("x11").uint32(4).uint32(1000).uint32(100).string("1.2.3.4").uint32(6000),
         "unknown channel type: x11"},
        {Writer(90)
             .string("forwarded-tcpip")
             .uint32(9)
             .uint32(1000)
             .uint32(100)
             .string("127.0.0.1")
             .uint32(8080)
             .string("10.1.1.1")
             .uint32(5555),
         "unknown remote forward: 127.0.0.1:8080 from 10.1.1.1:5555"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        Harness h;
        h.toRunning();
        Reader in(c.open.data());
        in.byte();
        in.text();
        // Read back from the message, so the refusal can be checked against the channel number the
        // server chose in that row. The type string has to be skipped to get there.
        const std::uint32_t sender = in.uint32();
        const auto step = h.feed(c.open);
        ASSERT_EQ(step.size(), 1u);
        Reader r(step[0].payload);
        EXPECT_EQ(r.byte(), 92);
        EXPECT_EQ(r.uint32(), sender);
        // Both rows expect the same reason code. The description tells them apart, and the empty
        // string after it is the language tag.
        EXPECT_EQ(r.uint32(), 3u);
        EXPECT_EQ(r.text(), c.description);
        EXPECT_EQ(r.text(), "");
        r.expectEnd();
        EXPECT_EQ(h.s().phase(), Session::Phase::Running);
    }
}

TEST(Session, GlobalRequestIsAnsweredOnlyWhenAsked) {
    Harness h;
    h.toRunning();
    // The extra string after the flag is specific to the request. It must not be treated as an
    // error, even though the session does not act on the request.
    auto step = h.feed(Writer(80).string("hostkeys-00@openssh.com").boolean(false).string("k"));
    EXPECT_TRUE(step.empty());
    step = h.feed(Writer(80).string("something@example.com").boolean(true));
    ASSERT_EQ(step.size(), 1u);
    // The refusal is the bare message number, with no fields behind it.
    EXPECT_EQ(step[0].payload, Bytes{82});
}

TEST(Session, UnknownMessagesGoToTheDebugLog) {
    Harness h;
    h.toRunning();
    const auto step = h.feed(Writer(2).string("ignore me"));
    EXPECT_TRUE(step.empty());
    EXPECT_TRUE(anyLineContains(h, "unknown messageId: 2"));
    // A message with no body at all: the number is enough for the log line, and the session stays
    // as it was.
    h.feed(Writer(192));
    EXPECT_TRUE(anyLineContains(h, "unknown messageId: 192"));
    EXPECT_EQ(h.s().phase(), Session::Phase::Running);
}

// A malformed message before authentication is reported as an aborted authentication. From the
// running phase on, the call must fail with ProtocolError instead.
TEST(Session, UndecodableMessagesAfterAuthenticationEndTheCall) {
    struct Case {
        // Names the way in which the message breaks its format: a value missing at the end, or a
        // byte too many.
        const char* name;
        Writer message;
    } cases[] = {
        {"exit-status without its value",
         Writer(98).uint32(0).string("exit-status").boolean(false)},
        {"data with trailing bytes", Writer(94).uint32(0).string("x").byte(0)},
        {"window adjust without its count", Writer(93).uint32(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.toRunning();
        h.feed(c.message);
        ASSERT_TRUE(h.finishError);
        EXPECT_EQ(h.finishError->kind(), "ProtocolError");
        // The close step still closes the channel.
        EXPECT_EQ(h.numbers(), (std::vector<std::uint8_t>{96, 97}));
        EXPECT_TRUE(h.has(SessionEvent::Type::CloseTransport));
    }
}

TEST(Session, WindowAdjustPastTheLimitSaturates) {
    Harness h;
    h.toRunning(); // the server's window is 1 MiB
    // 1048576 + 4294967295 = 4296015871, which no longer fits into 32 bits. Wrapping would leave a
    // window of 1048575, so the value has to stop at the maximum.
    h.feed(Writer(93).uint32(0).uint32(0xffffffffu));
    EXPECT_FALSE(h.s().finished());
    // A second adjust arrives when the window is already at its maximum. It must leave it there
    // and not end the call.
    h.feed(Writer(93).uint32(0).uint32(0xffffffffu));
    EXPECT_FALSE(h.s().finished());
    EXPECT_TRUE(anyLineContains(h, "2^32-1"));
}

TEST(Session, DisconnectEndsTheCallLikeAClose) {
    Harness h;
    h.toRunning();
    h.feed(Writer(94).uint32(0).string("so far"));
    h.sent.clear();
    // The disconnect carries a reason code, a text and a language tag. It counts as a clean end,
    // so the output so far is kept, but unlike a channel CLOSE it is not answered with EOF and
    // CLOSE.
    h.feed(Writer(1).uint32(11).string("bye").string(""));
    ASSERT_TRUE(h.s().finished());
    EXPECT_FALSE(h.finishError);
    EXPECT_TRUE(h.sent.empty());
    EXPECT_EQ(h.output(), "so far");
}

} // namespace
