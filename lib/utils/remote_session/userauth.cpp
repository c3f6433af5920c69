/*
 * Runs the client side of SSH user authentication as a state machine without I/O: server messages
 * and the caller's answers go in, and steps to carry out come out of a queue drained with poll().
 * The current phase says which request or answer is outstanding, and it decides how the next
 * server message is read. With keyMode off the order is password, then possibly
 * keyboard-interactive, then "none"; with keyMode on it is "none", then the keys, then the
 * password methods. start() must come first, since it stores the session id that key signatures
 * cover. A Succeeded or Failed step sets the phase to Done, after which nothing more is queued.
 */
#include "userauth.h"

#include <algorithm>

#include "hostkey.h"
#include "ssh_errors.h"
#include "wire.h"

namespace sshclock::ssh {

namespace {

enum : std::uint8_t {
    kUserauthRequest = 50,
    kUserauthFailure = 51,
    kUserauthSuccess = 52,
    kUserauthBanner = 53,
    kUserauth60 = 60, // PASSWD_CHANGEREQ, PK_OK or INFO_REQUEST, by the method pending
    kUserauthInfoResponse = 61,
};

constexpr std::string_view kConnectionService = "ssh-connection";
constexpr const char* kAllFailed = "All authentication methods failed";

// Text that came from the server or from options passes through escapeText before it is put
// between quotes in a log line.
std::string quoted(std::string_view text) {
    return "\"" + escapeText(text) + "\"";
}

// Appends an SSH string: a four-byte length, highest byte first, then the bytes. 300 bytes of data
// get the prefix 0, 0, 1, 44. It works on SecretBytes directly, so a password need not pass
// through a Writer.
void appendString(SecretBytes& out, ByteView data) {
    const auto n = std::uint32_t(data.size());
    out.push_back(std::uint8_t(n >> 24));
    out.push_back(std::uint8_t(n >> 16));
    out.push_back(std::uint8_t(n >> 8));
    out.push_back(std::uint8_t(n));
    out.insert(out.end(), data.begin(), data.end());
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

} // namespace

// Picks the signature algorithm for a key type; no value means the key cannot be used with this
// server. Only "ssh-rsa" needs a choice, because one RSA key can sign with several hashes, so
// other types are returned unchanged without looking at the server's list.
std::optional<std::string>
signatureAlgorithmFor(std::string_view keyType,
                      const std::optional<std::vector<std::string>>& serverSigAlgs) {
    if (keyType != "ssh-rsa")
        return std::string(keyType);
    // Without a server-sig-algs list the server has not announced the SHA-2 variants, so the
    // original name is used.
    if (!serverSigAlgs)
        return std::string("ssh-rsa");
    // The order here decides, not the server's: a list of "rsa-sha2-256,rsa-sha2-512" gives
    // "rsa-sha2-512". An empty list, or one with none of the three names, gives no value.
    for (const char* name : {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"})
        if (contains(*serverSigAlgs, name))
            return std::string(name);
    return std::nullopt;
}

// All state of one login. The send and ask methods set the phase and queue a step, the on...
// methods parse a server message and choose what follows, and next() makes that choice in key
// mode.
struct Userauth::Impl {
    Options options;
    Phase phase = Phase::Idle;
    // First in, first out, so the caller sees the steps in the order in which they were decided.
    std::deque<UserauthStep> steps;
    SecretBytes sessionId;

    // Stays without a value until extInfo() sees the extension; that differs from an empty list,
    // which rules out every RSA key.
    std::optional<std::vector<std::string>> serverSigAlgs;
    // The methods the server said can continue, from its latest failure; unknown at first.
    std::optional<std::vector<std::string>> allowed;

    // The password: asked at most once, sent at most once.
    bool passwordAsked = false;
    std::optional<SecretBytes> password;
    bool passwordSent = false;
    // Set when the method is started, not when it ends, so a refusal cannot lead to a second
    // start. passwordMethodDone works the same way in key mode.
    bool keyboardInteractiveDone = false;
    bool passwordMethodDone = false;

    // Index of the first key not yet considered. It only moves forward, so a key is offered at
    // most once, even when next() runs again after a partial success.
    std::size_t nextKey = 0;
    // The key and algorithm of the latest query. PK_OK is checked against them and the signed
    // request is built from them, so they must not change between the query and the signature.
    std::size_t currentKey = 0;
    std::string currentAlgorithm;
    int refusals = 0; // refused requests other than "none", as the server counts them
    std::size_t keysSkippedForTries = 0;
    std::string unansweredPrompt; // a keyboard-interactive prompt that got no answer

    void debug(const std::string& line) const {
        // An empty std::function throws when called, so each sink is tested first.
        if (options.log.debug)
            options.log.debug(line);
    }
    void traceIn(const std::string& summary) const {
        if (options.log.trace)
            options.log.trace("<- " + options.peer + ": " + summary);
    }

    void send(SecretBytes payload, std::string summary) {
        UserauthStep s{UserauthStep::Type::Send, std::move(payload), std::move(summary)};
        steps.push_back(std::move(s));
    }
    void send(const Writer& w, std::string summary) {
        send(SecretBytes(w.data().begin(), w.data().end()), std::move(summary));
    }

    // The fields that open every authentication request: message number, user, service, method.
    // Callers append the method's own fields after them.
    Writer head(std::string_view method) const {
        Writer w(kUserauthRequest);
        w.string(options.username).string(kConnectionService).string(method);
        return w;
    }
    std::string summaryOf(std::string_view method) const {
        return "SSH_MSG_USERAUTH_REQUEST user=" + quoted(options.username) +
               " service=" + std::string(kConnectionService) + " method=" + std::string(method);
    }

    // Ends the login with a Failed step. The phase becomes Done, so later server messages are only
    // logged and late answers from the caller are dropped.
    void fail(const Error& error) {
        phase = Phase::Done;
        UserauthStep s{UserauthStep::Type::Failed};
        s.error = error;
        steps.push_back(std::move(s));
    }
    // Ends the login like fail(), but with the aborted flag set: the exchange was stopped here,
    // which the caller can tell apart from running out of methods.
    void abort(const std::string& cause) {
        phase = Phase::Done;
        UserauthStep s{UserauthStep::Type::Failed};
        s.error = AuthenticationAbortedError(cause);
        s.aborted = true;
        steps.push_back(std::move(s));
    }
    void succeed() {
        phase = Phase::Done;
        steps.push_back({UserauthStep::Type::Succeeded});
    }

    // Ends the login when no method is left, and adds to the error what was held back: a prompt
    // nobody answered, and keys not offered because of the try limit.
    void allFailed() {
        std::string message = kAllFailed;
        if (!unansweredPrompt.empty())
            message += "; the server's keyboard-interactive prompt " + unansweredPrompt +
                       " was not answered (only a single hidden password prompt is)";
        if (keysSkippedForTries > 0)
            message += "; " + std::to_string(keysSkippedForTries) +
                       " key(s) not tried, to stay within the server's MaxAuthTries (" +
                       std::to_string(options.maxAuthTries) + ")";
        if (options.keyMode)
            debug("no method left");
        fail(AuthenticationFailedError(message));
    }

    // --- the requests ----------------------------------------------------------------------

    void askPassword() {
        // Set when asking, not when answered, so that next() does not ask again if the answer is
        // "no password".
        passwordAsked = true;
        phase = Phase::AwaitingPassword;
        steps.push_back({UserauthStep::Type::AskPassword});
    }

    // Needs a password to be present; both callers check that before the call.
    void sendPassword() {
        debug("trying authentication method \"password\"");
        // Built into wiped memory: the password never sits in an unwiped buffer here.
        Writer w = head("password");
        // False marks a plain login attempt; true would announce a password change with a second
        // password following.
        w.boolean(false);
        SecretBytes payload(w.data().begin(), w.data().end());
        appendString(payload, *password);
        passwordSent = true;
        phase = Phase::Password;
        send(std::move(payload), summaryOf("password"));
    }

    void sendNone() {
        debug("trying authentication method \"none\"");
        phase = Phase::None;
        send(head("none"), summaryOf("none"));
    }

    void sendKeyboardInteractive() {
        debug("trying authentication method \"keyboard-interactive\"");
        phase = Phase::KeyboardInteractive;
        Writer w = head("keyboard-interactive");
        w.string("").string(""); // language tag, submethods
        send(w, summaryOf("keyboard-interactive"));
    }

    // Until a failure has named the methods, every method counts as allowed.
    bool allows(std::string_view method) const { return !allowed || contains(*allowed, method); }

    // Key mode: the next key the server may take, as a query.
    bool sendNextKeyQuery() {
        while (nextKey < options.keys.size()) {
            const std::size_t i = nextKey++;
            const AuthKey& key = options.keys[i];
            std::string type;
            try {
                // The type is read from the public key blob itself. A blob that cannot be parsed
                // costs only that key, not the login.
                type = hostKeyType(key.blob);
            } catch (const Error&) {
                debug("key " + quoted(key.origin) + " skipped: its public key cannot be read");
                continue;
            }
            const auto algorithm = signatureAlgorithmFor(type, serverSigAlgs);
            if (!algorithm) {
                debug("key " + quoted(key.origin) + " skipped: the server's server-sig-algs " +
                      "name no signature for a " + quoted(type) + " key");
                continue;
            }
            // Keeps one try in reserve. With maxAuthTries 6 and 8 keys, five refusals stop the
            // loop at index 5, and 8 - 5 = 3 keys are reported as not tried. The test comes after
            // the skips above, so an unusable key does not trigger it.
            if (refusals >= options.maxAuthTries - 1) {
                keysSkippedForTries = options.keys.size() - i;
                debug("stopping publickey with " + std::to_string(keysSkippedForTries) +
                      " key(s) left: " + std::to_string(refusals) +
                      " attempts refused, and the server allows about " +
                      std::to_string(options.maxAuthTries) +
                      " (MaxAuthTries); the last one is kept for the password");
                // Moving past the end makes later calls return false at once, so the count and the
                // log line are not produced again.
                nextKey = options.keys.size();
                return false;
            }
            currentKey = i;
            currentAlgorithm = *algorithm;
            debug("trying authentication method \"publickey\" with " + quoted(key.origin) + " (" +
                  currentAlgorithm + ")");
            phase = Phase::PublicKeyQuery;
            Writer w = head("publickey");
            // False makes this a query: it carries no signature and asks whether the server would
            // take the key. Signing is requested only after PK_OK, so refused keys cost no
            // signature.
            w.boolean(false).string(currentAlgorithm).string(key.blob);
            send(w, summaryOf("publickey") + " algorithm=" + currentAlgorithm + " signed=false");
            return true;
        }
        return false;
    }

    // Key mode: whatever comes next after a refusal, a partial success or a key that could
    // not sign.
    void next() {
        // Keys come before the password, so the user is asked only when no key is left to offer or
        // the server does not allow publickey.
        if (allows("publickey") && sendNextKeyQuery())
            return;
        const bool kbd = allows("keyboard-interactive") && !keyboardInteractiveDone;
        const bool pw = allows("password") && !passwordMethodDone;
        // One password serves both methods. If keyboard-interactive is refused before any prompt
        // was answered, passwordSent is still false and the password method gets its turn; once
        // the password went out in a prompt, it does not.
        if ((kbd || pw) && !passwordSent) {
            if (!passwordAsked) {
                // The decision pauses here: passwordAnswered() calls next() again, which then
                // passes this test and uses the answer.
                askPassword();
                return;
            }
            if (password) {
                if (kbd) {
                    keyboardInteractiveDone = true;
                    sendKeyboardInteractive();
                    return;
                }
                passwordMethodDone = true;
                sendPassword();
                return;
            }
            debug("no password given: keyboard-interactive and password skipped");
        } else if ((kbd || pw) && passwordSent) {
            debug("the password was sent once already: not sent again");
        }
        allFailed();
    }

    // --- the server's answers ----------------------------------------------------------------

    void onFailure(Reader& r) {
        const std::vector<std::string> methods = r.nameList();
        const bool partial = r.boolean();
        r.expectEnd();
        traceIn("SSH_MSG_USERAUTH_FAILURE methods=" + escapeText(joinNames(methods)) +
                " partial_success=" + (partial ? "true" : "false"));
        if (!options.keyMode)
            return legacyFailure(methods);
        const Phase was = phase;
        // In the other phases no request is waiting for an answer, for example while the caller is
        // still signing. Such a failure must not replace the allowed methods or move the login on.
        if (was != Phase::None && was != Phase::Password && was != Phase::PublicKeyQuery &&
            was != Phase::PublicKeySigned && was != Phase::KeyboardInteractive) {
            debug("authentication failure out of place, ignored");
            return;
        }
        // Stored before next() runs, because next() filters the methods by this newest list.
        allowed = methods;
        if (partial) {
            debug("partial success: the server wants more (" + escapeText(joinNames(methods)) +
                  ")");
        } else if (was != Phase::None) {
            // A refused key query counts just like a refused signature or password. The opening
            // "none" and a partial success do not count.
            ++refusals;
            debug("attempt refused (" + std::to_string(refusals) + " so far)");
        }
        if (was == Phase::PublicKeyQuery)
            debug("key " + quoted(options.keys[currentKey].origin) + " not accepted");
        next();
    }

    // Key mode off: a fixed chain instead of next(). A refused password leads to "none", with
    // keyboard-interactive in between if the server offers only that, and a refused "none" ends
    // the login.
    void legacyFailure(const std::vector<std::string>& methods) {
        if (phase == Phase::Password) {
            debug("method \"password\" refused");
            // A server that takes passwords only through keyboard-interactive (PAM) refuses
            // the method without reading it: the password goes there instead, once.
            if (!contains(methods, "password") && contains(methods, "keyboard-interactive") &&
                !keyboardInteractiveDone) {
                debug("the server takes no password method but keyboard-interactive");
                keyboardInteractiveDone = true;
                // Cleared so that onInfoRequest() may answer the prompt with the same password;
                // left set, the prompt would go unanswered.
                passwordSent = false;
                sendKeyboardInteractive();
                return;
            }
            sendNone();
        } else if (phase == Phase::KeyboardInteractive) {
            debug("method \"keyboard-interactive\" refused");
            sendNone();
        } else if (phase == Phase::None) {
            debug("method \"none\" refused; no method left");
            allFailed();
        } else {
            debug("authentication failure out of place, ignored");
        }
    }

    void onSuccess(Reader& r) {
        r.expectEnd();
        traceIn("SSH_MSG_USERAUTH_SUCCESS");
        // Success counts only where a request that can log the user in is outstanding. A key query
        // is not one, as it proves nothing about the private key.
        if (phase == Phase::Password || phase == Phase::None || phase == Phase::PublicKeySigned ||
            phase == Phase::KeyboardInteractive)
            succeed();
        else
            debug("authentication success out of place, ignored");
    }

    // A banner is only logged and leaves the phase alone, so it may arrive between a request and
    // its answer.
    void onBanner(Reader& r) {
        const std::string message = r.text();
        const std::string language = r.text();
        r.expectEnd();
        traceIn("SSH_MSG_USERAUTH_BANNER length=" + std::to_string(message.size()));
        debug("server banner: " + quoted(message) + " language " + quoted(language));
    }

    // Message number 60 means something different for each method, so the pending phase picks the
    // parser.
    void on60(Reader& r) {
        switch (phase) {
        case Phase::PublicKeyQuery:
            return onPkOk(r);
        case Phase::KeyboardInteractive:
            return onInfoRequest(r);
        case Phase::Password:
        case Phase::AwaitingPassword:
            traceIn("SSH_MSG_USERAUTH_PASSWD_CHANGEREQ");
            r.text();
            r.text();
            r.expectEnd();
            // Ends the whole login instead of trying another method.
            return abort("server asked for a password change, which is not offered");
        case Phase::None:
            traceIn("SSH_MSG_USERAUTH_PASSWD_CHANGEREQ");
            debug("message 60 while trying \"none\", ignored");
            return;
        default:
            traceIn("message 60");
            debug("unknown messageId: 60");
            return;
        }
    }

    void onPkOk(Reader& r) {
        const std::string algorithm = r.text();
        const ByteView blob = r.string();
        r.expectEnd();
        traceIn("SSH_MSG_USERAUTH_PK_OK algorithm=" + quoted(algorithm));
        const AuthKey& key = options.keys[currentKey];
        // The answer must name exactly the algorithm and key just offered; otherwise the signature
        // would be made for something the server did not confirm.
        if (algorithm != currentAlgorithm ||
            !std::equal(blob.begin(), blob.end(), key.blob.begin(), key.blob.end()))
            return abort("PK_OK for another key than the one offered");
        debug("server accepts key " + quoted(key.origin) + ": signing");
        // RFC 4252 section 7: what the signature covers.
        Writer w;
        // After the session id come the same fields, in the same order, as in the request that
        // signatureAnswered() builds, including the flag set to true. A change to one must be made
        // in the other, or the server cannot verify the signature.
        w.string(sessionId).byte(kUserauthRequest);
        w.string(options.username).string(kConnectionService).string("publickey");
        w.boolean(true).string(currentAlgorithm).string(key.blob);
        // The caller now has to sign; until signatureAnswered() is called, failure and success
        // messages are ignored.
        phase = Phase::AwaitingSignature;
        UserauthStep s{UserauthStep::Type::Sign};
        s.key = currentKey;
        s.algorithm = currentAlgorithm;
        s.data = w.take();
        steps.push_back(std::move(s));
    }

    void onInfoRequest(Reader& r) {
        const std::string name = r.text();
        const std::string instruction = r.text();
        r.text(); // language tag
        const std::uint32_t count = r.uint32();
        // Checked before the loop, so a huge count is rejected before any prompt is read or
        // stored. The exception leaves through message() to the caller.
        if (count > 64)
            throw ProtocolError("Too many keyboard-interactive prompts");
        std::vector<std::pair<std::string, bool>> prompts;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string prompt = r.text();
            const bool echo = r.boolean();
            prompts.emplace_back(std::move(prompt), echo);
        }
        r.expectEnd();
        traceIn("SSH_MSG_USERAUTH_INFO_REQUEST name=" + quoted(name) +
                " prompts=" + std::to_string(count));
        if (!instruction.empty())
            debug("keyboard-interactive instruction: " + quoted(instruction));
        // A request without prompts still needs a reply, here one with zero responses. The phase
        // stays KeyboardInteractive, so a further request or the verdict can follow.
        if (count == 0) {
            send(Writer(kUserauthInfoResponse).uint32(0),
                 "SSH_MSG_USERAUTH_INFO_RESPONSE responses=0");
            return;
        }
        // A single prompt whose input is not to be echoed is taken to be the password prompt. An
        // echoed prompt or a group of prompts gets no password.
        const bool onePasswordPrompt = count == 1 && !prompts[0].second;
        if (onePasswordPrompt && password && !passwordSent) {
            debug("keyboard-interactive prompt " + quoted(prompts[0].first) +
                  " answered with the password");
            // The message number 61 followed by the response count 1 as four bytes; appendString()
            // then adds the one response.
            SecretBytes payload{kUserauthInfoResponse, 0, 0, 0, 1};
            appendString(payload, *password);
            passwordSent = true;
            send(std::move(payload), "SSH_MSG_USERAUTH_INFO_RESPONSE responses=1");
            return;
        }
        std::string shown;
        for (const auto& [prompt, echo] : prompts)
            shown += (shown.empty() ? "" : ", ") + quoted(prompt) + (echo ? " (echoed)" : "");
        // Kept for allFailed(), so the final error can name the prompt that stopped this method.
        unansweredPrompt = shown;
        debug("keyboard-interactive prompt " + shown + " not answered: " +
              (onePasswordPrompt ? "the password was sent once already"
                                 : "only a single hidden password prompt is answered"));
        // A new request abandons this one (RFC 4252 section 5).
        if (options.keyMode)
            next();
        else
            sendNone();
    }
};

Userauth::Userauth(Options options) : _impl(std::make_unique<Impl>()) {
    _impl->options = std::move(options);
}

Userauth::~Userauth() = default;

// Appends only, so the indexes in nextKey and currentKey keep pointing at the same keys.
void Userauth::addKeys(std::vector<AuthKey> keys) {
    for (AuthKey& k : keys)
        _impl->options.keys.push_back(std::move(k));
}

void Userauth::start(ByteView sessionId) {
    Impl& a = *_impl;
    // A second call does nothing, so a login under way is not restarted.
    if (a.phase != Phase::Idle)
        return;
    a.sessionId.assign(sessionId.begin(), sessionId.end());
    a.debug("starting authentication as user " + quoted(a.options.username));
    if (a.options.keyMode) {
        a.debug(std::to_string(a.options.keys.size()) + " key(s) to offer");
        a.sendNone();
        return;
    }
    a.debug("trying authentication method \"password\"");
    // With key mode off nothing is sent yet: the first request waits for passwordAnswered().
    a.askPassword();
}

// Reads the server's extension list and keeps only server-sig-algs; other names are just logged.
// It affects only keys queried afterwards, so it has to arrive before the first key query to count
// for every key.
void Userauth::extInfo(ByteView payload) {
    Impl& a = *_impl;
    Reader r(payload);
    r.byte();
    const std::uint32_t count = r.uint32();
    std::string names;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string name = r.text();
        const ByteView value = r.string();
        names += (names.empty() ? "" : ",") + escapeText(name);
        if (name == "server-sig-algs")
            a.serverSigAlgs = splitNames(asText(value));
    }
    r.expectEnd();
    a.traceIn("SSH_MSG_EXT_INFO extensions=" + names);
    if (a.serverSigAlgs)
        a.debug("server-sig-algs: " + escapeText(joinNames(*a.serverSigAlgs)));
}

// Entry point for the server's user-auth messages. The number picks the handler, and each handler
// checks the phase itself; an unknown number is logged and changes nothing.
void Userauth::message(ByteView payload) {
    Impl& a = *_impl;
    Reader r(payload);
    const std::uint8_t number = r.byte();
    if (a.phase == Phase::Done) {
        a.traceIn("message " + std::to_string(number));
        a.debug("user-auth message " + std::to_string(number) + " after the login, ignored");
        return;
    }
    switch (number) {
    case kUserauthFailure:
        return a.onFailure(r);
    case kUserauthSuccess:
        return a.onSuccess(r);
    case kUserauthBanner:
        return a.onBanner(r);
    case kUserauth60:
        return a.on60(r);
    default:
        a.traceIn("message " + std::to_string(number) +
                  " length=" + std::to_string(payload.size()));
        a.debug("unknown messageId: " + std::to_string(number));
        return;
    }
}

// Takes the answer to an AskPassword step; no value means the user gave none. An answer in any
// other phase is dropped, so a late or repeated one cannot send a second request.
void Userauth::passwordAnswered(std::optional<SecretBytes> password) {
    Impl& a = *_impl;
    if (a.phase != Phase::AwaitingPassword)
        return;
    a.password = std::move(password);
    if (!a.options.keyMode) {
        if (!a.password) {
            a.debug("no password given: method \"password\" skipped");
            a.sendNone();
            return;
        }
        a.sendPassword();
        return;
    }
    // With a password next() starts a password method; without one it skips both and ends the
    // login.
    a.next();
}

// Takes the answer to a Sign step. Without a signature the key is passed over, with whyNot going
// to the log, and refusals stays as it is because the server refused nothing.
void Userauth::signatureAnswered(std::optional<Bytes> signature, const std::string& whyNot) {
    Impl& a = *_impl;
    if (a.phase != Phase::AwaitingSignature)
        return;
    const AuthKey& key = a.options.keys[a.currentKey];
    if (!signature) {
        a.debug("key " + quoted(key.origin) + " skipped: " + whyNot);
        a.next();
        return;
    }
    a.phase = Phase::PublicKeySigned;
    Writer w = a.head("publickey");
    // These fields must match the bytes given out for signing in onPkOk(); the signature itself
    // goes last and is not covered by them.
    w.boolean(true).string(a.currentAlgorithm).string(key.blob).string(*signature);
    a.send(w, a.summaryOf("publickey") + " algorithm=" + a.currentAlgorithm + " signed=true");
}

// Hands out the oldest step and removes it. One call may queue a step, so the caller polls until
// nothing comes back after every start, message or answer.
std::optional<UserauthStep> Userauth::poll() {
    if (_impl->steps.empty())
        return std::nullopt;
    UserauthStep s = std::move(_impl->steps.front());
    _impl->steps.pop_front();
    return s;
}

Userauth::Phase Userauth::phase() const {
    return _impl->phase;
}

} // namespace sshclock::ssh
