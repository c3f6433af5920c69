#pragma once

// The client side of the authentication protocol (RFC 4252) as a sans-I/O state machine
// beside the session: it takes the user-auth messages the server sent (50-79, and the
// SSH_MSG_EXT_INFO of RFC 8308 that comes before them) and answers from the driver, and gives
// back requests to send and things for the driver to do. It holds no private key: a
// signature is asked for with a Sign step and answered with signatureAnswered().
//
// Two orders:
//   - No key configured (Options::keyMode false): the password (the source asked once), then
//     "none"; a partial success counts as a refusal. This is the order servers set up for a
//     password login have always seen. A server whose refusal lists keyboard-interactive but
//     not password (PAM only) refused the password unread: keyboard-interactive gets it
//     instead, before "none".
//   - Keys configured (key files or the agent): "none" first (for the list of methods the
//     server allows), then publickey with each key in order (a query first, answered by
//     PK_OK, then the signed request), then keyboard-interactive and password where the
//     server allows them, with the stored password (the source asked only then, once). A
//     partial success goes on with the next method the server names. The stored password
//     goes to the server at most once per login, by whichever of the two methods comes first.
//     Keys stop once Options::maxAuthTries - 1 refusals were counted, so that the password
//     still has its try before the server hangs up.
//
// keyboard-interactive answers only an information request with exactly one prompt, echo
// off (PAM's "Password: "), with the stored password; a request with no prompts gets an empty
// answer; anything else (several prompts, an echoed prompt, a second prompt after the
// password) ends that method without an answer, and the server's prompt is named in the
// final failure.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"
#include "error.h"
#include "transport.h"

namespace sshclock::ssh {

// A public key the client may log in with; its private half stays with the driver.
struct AuthKey {
    Bytes blob;         // the public key blob (RFC 4253 section 6.6)
    std::string origin; // for log lines: the key file's path, or "agent: COMMENT"
};

struct UserauthStep {
    enum class Type {
        Send,        // payload: one message for the transport
        AskPassword, // ask the password source, then passwordAnswered()
        Sign,        // sign `data` with key `key` and `algorithm`, then signatureAnswered()
        Succeeded,   // USERAUTH_SUCCESS arrived
        Failed,      // the login failed: error holds the failure (its dynamic type is kept
                     // in `failure`)
    };
    Type type;
    SecretBytes payload = {};
    std::string summary = {}; // Send: the trace line (never the password)
    std::size_t key = 0;
    std::string algorithm = {};
    Bytes data = {};
    std::optional<Error> error = {};
    bool aborted = false; // Failed: the connection must close before authentication
                          // (AuthenticationAbortedError), error.message() is the cause
};

class Userauth {
public:
    enum class Phase {
        Idle,                // not started
        AwaitingPassword,    // AskPassword given
        Password,            // password request sent
        None,                // "none" request sent
        PublicKeyQuery,      // publickey request without signature sent
        AwaitingSignature,   // Sign given
        PublicKeySigned,     // signed publickey request sent
        KeyboardInteractive, // keyboard-interactive request sent (or its response)
        Done,
    };

    struct Options {
        std::string username;
        LogSinks log;
        std::string peer;
        std::vector<AuthKey> keys;
        bool keyMode = false; // keys configured (even if none could be loaded)
        int maxAuthTries = 6; // the server's MaxAuthTries as far as the client assumes
    };

    explicit Userauth(Options options);
    ~Userauth();
    Userauth(const Userauth&) = delete;
    Userauth& operator=(const Userauth&) = delete;

    // More keys, after Options::keys; before start().
    void addKeys(std::vector<AuthKey> keys);
    // The service was accepted: the first request (or the password question) follows.
    void start(ByteView sessionId);
    // SSH_MSG_EXT_INFO, any time before success.
    void extInfo(ByteView payload);
    // Messages 51, 52, 53 and 60-61, as they arrived (the first byte is the number).
    void message(ByteView payload);
    void passwordAnswered(std::optional<SecretBytes> password);
    // The signature blob for the last Sign step, or none when the key could not sign (the
    // reason goes to the debug log and the next key is tried).
    void signatureAnswered(std::optional<Bytes> signature, const std::string& whyNot);

    std::optional<UserauthStep> poll();
    Phase phase() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// The signature algorithm for a key blob: its own type, except for RSA keys, which sign with
// rsa-sha2-512 or rsa-sha2-256 (the first of these the server's server-sig-algs names), and
// with "ssh-rsa" (SHA-1) only when the server named no list or a list with neither of them.
// Nothing: the list names no algorithm this key can sign with.
std::optional<std::string>
signatureAlgorithmFor(std::string_view keyType,
                      const std::optional<std::vector<std::string>>& serverSigAlgs);

} // namespace sshclock::ssh
