#pragma once

// What the command-line tools share about logging in besides the password:
//   -i FILE, --identity FILE, --identity=FILE   a private key file (repeatable, tried in order)
//   --agent                                     also the keys of the ssh-agent at SSH_AUTH_SOCK
// and the secrets on standard input: line 1 the password (read when the server or sudo first
// needs it; not read at all with --no-password), line 2 the passphrase of an encrypted key
// file (read when a server accepts that key; one passphrase serves every key file of the
// run). On a terminal each is asked for with its own prompt, echo off (promptSecret). Neither
// ever appears on a command line.

#include <memory>
#include <optional>

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include "remote_command.h"

namespace sshclock::tools {

struct LoginArguments {
    QStringList identityFiles;
    bool agent = false;
};

// For a hand-written argument loop: when args[i] is one of the options above, takes it (and
// its FILE, moving i on) into `out` and returns true; "-i" without a file sets `problem`.
bool takeLoginArgument(const QStringList& args, qsizetype& i, LoginArguments& out,
                       QString& problem);

// The help lines for the options above and the standard-input lines.
extern const char* const kLoginHelp;

// The password and passphrase lines of standard input, each read once and kept for the run.
class StdinSecrets {
public:
    explicit StdinSecrets(bool noPassword, QString passwordPrompt = {})
        : _noPassword(noPassword), _prompt(std::move(passwordPrompt)) {}
    bool noPassword() const { return _noPassword; }
    const QString& passwordPrompt() const { return _prompt; }

    std::optional<std::optional<QString>> password; // read already (the inner: a line or EOF)
    std::optional<std::optional<QString>> passphrase;

private:
    bool _noPassword;
    QString _prompt;
};

// Line 1 (nothing with --no-password). A free coroutine over shared state: the tools hand it
// to calls that may outlive any closure.
QCoro::Task<std::optional<QString>> stdinPassword(std::shared_ptr<StdinSecrets> secrets);
// Line 2 (line 1 is read first and kept when it has not been read yet).
QCoro::Task<std::optional<QString>> stdinPassphrase(std::shared_ptr<StdinSecrets> secrets,
                                                    QString keyFile);

// LoginOptions for runRemoteCommand from the parsed options, the passphrase from `secrets`, or
// from `passphrase` (a tool that reads its password lines its own way).
LoginOptions loginOptions(const LoginArguments& arguments, std::shared_ptr<StdinSecrets> secrets);
LoginOptions loginOptions(const LoginArguments& arguments, PassphraseSource passphrase);

} // namespace sshclock::tools
