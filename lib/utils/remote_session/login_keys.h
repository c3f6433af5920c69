#pragma once

// The keys of one runRemoteCommand call (LoginOptions): key files read and checked before the
// connect, the agent's keys listed over its socket, and the signatures the login asks for.
// The private keys stay here (or in the agent); the session only ever sees public blobs.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QLocalSocket>

#include "agent_client.h"
#include "private_key.h"
#include "remote_command.h"
#include "transport.h"
#include "userauth.h"

namespace sshclock {

class LoginKeys {
public:
    LoginKeys(LoginOptions options, ssh::LogSinks log, std::chrono::milliseconds agentBound);
    ~LoginKeys();
    LoginKeys(const LoginKeys&) = delete;
    LoginKeys& operator=(const LoginKeys&) = delete;

    // Reads every key file (KeyFileError for one that cannot be used at all, before anything
    // is sent) and lists the agent's keys when asked to.
    QCoro::Task<void> load();
    std::vector<ssh::AuthKey> keys() const;

    // A signature blob by key `index` over `data`, or nothing with the reason (wrong or missing
    // passphrase, the agent refused); never throws.
    struct Signature {
        std::optional<ssh::Bytes> blob;
        std::string whyNot;
    };
    QCoro::Task<Signature> sign(std::size_t index, std::string algorithm, ssh::SecretBytes data);

    // What went wrong with keys, for the final failure's text ("" when nothing did).
    std::string notes() const;
    // The call logs in with key files or the agent (LoginOptions::usesKeys).
    bool usesKeys() const { return _options.usesKeys(); }

private:
    struct Slot {
        std::string origin;
        ssh::Bytes blob;
        bool fromAgent = false;
        ssh::SecretBytes fileText; // an encrypted key file, opened when the server takes it
        std::optional<ssh::PrivateKey> key;
    };

    QCoro::Task<void> loadFile(QString path);
    QCoro::Task<void> listAgent();
    QCoro::Task<ssh::Bytes> agentCall(ssh::Bytes request);
    QCoro::Task<std::optional<ssh::SecretBytes>> askPassphrase(const std::string& path);
    void debug(const std::string& line) const;
    void note(const std::string& text);

    LoginOptions _options;
    ssh::LogSinks _log;
    std::chrono::milliseconds _agentBound;
    std::vector<Slot> _slots;
    std::vector<std::string> _notes;
    QLocalSocket _agent;
    ssh::agent::AgentReader _agentReader;
};

// The private key file's text, read into wiped memory. Throws KeyFileError when it cannot be
// read, is not a regular file, is larger than 1 MiB, or can be accessed by anyone but its
// owner ("Permissions 0644 for 'FILE' are too open", as OpenSSH refuses such a file).
ssh::SecretBytes readPrivateKeyFile(const QString& path);

} // namespace sshclock
