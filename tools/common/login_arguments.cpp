/*
 * Collects key files and the agent flag from the arguments, and reads the password and passphrase
 * on demand. Both coroutines work on one shared StdinSecrets, which holds each answer after its
 * first read. Because piped input has a fixed line order, the passphrase path may have to read the
 * password line first. loginOptions ties the parsed arguments to a passphrase source.
 */
#include "login_arguments.h"

#include "password_line.h"

namespace sshclock::tools {

const char* const kLoginHelp =
    "  -i FILE, --identity FILE\n"
    "                   log in with the private key in FILE (OpenSSH or PEM format; it must\n"
    "                   not be readable by others); repeatable, tried in order\n"
    "  --agent          also try the keys of the ssh-agent at SSH_AUTH_SOCK\n"
    "Standard input: line 1 the password (for the login where the server asks for one, and\n"
    "for sudo), line 2 the passphrase of an encrypted key file, read only when the server\n"
    "accepts that key.";

// True means the argument was recognised, even when its file is missing, so the caller must also
// check `problem`.
bool takeLoginArgument(const QStringList& args, qsizetype& i, LoginArguments& out,
                       QString& problem) {
    const QString& a = args[i];
    if (a == QLatin1String("--agent")) {
        out.agent = true;
        return true;
    }
    if (a.startsWith(QLatin1String("--identity="))) {
        // 11 is the length of "--identity=", so "--identity=k" yields "k".
        out.identityFiles << a.mid(11);
        return true;
    }
    if (a == QLatin1String("-i") || a == QLatin1String("--identity")) {
        if (i + 1 >= args.size()) {
            problem = a + QStringLiteral(" needs a key file");
            return true;
        }
        // Leaves i on FILE, not past it: with "-i" at 1, i ends at 2 and the caller's own
        // increment moves to 3.
        out.identityFiles << args[++i];
        return true;
    }
    return false;
}

QCoro::Task<std::optional<QString>> stdinPassword(std::shared_ptr<StdinSecrets> secrets) {
    if (secrets->noPassword())
        co_return std::nullopt;
    // The outer optional records that a read took place, so end of input (empty inner value) is
    // remembered and not retried.
    if (!secrets->password)
        secrets->password = co_await promptSecret(secrets->passwordPrompt());
    std::optional<QString> copy = *secrets->password;
    co_return copy;
}

QCoro::Task<std::optional<QString>> stdinPassphrase(std::shared_ptr<StdinSecrets> secrets,
                                                    QString keyFile) {
    if (!secrets->passphrase) {
        // With noPassword there is no password line to skip, so the passphrase is the first line.
        if (!secrets->noPassword() && !secrets->password)
            secrets->password = co_await promptSecret(secrets->passwordPrompt());
        // keyFile only shapes the prompt; later key files get this same answer.
        secrets->passphrase = co_await promptSecret(QStringLiteral("Enter passphrase for key '") +
                                                    keyFile + QStringLiteral("': "));
    }
    std::optional<QString> copy = *secrets->passphrase;
    co_return copy;
}

LoginOptions loginOptions(const LoginArguments& arguments, PassphraseSource passphrase) {
    LoginOptions login;
    login.identityFiles = arguments.identityFiles;
    login.useAgent = arguments.agent;
    login.passphraseSource = std::move(passphrase);
    return login;
}

LoginOptions loginOptions(const LoginArguments& arguments, std::shared_ptr<StdinSecrets> secrets) {
    // Capturing the shared_ptr by value keeps the secrets alive as long as the callback.
    return loginOptions(arguments,
                        [secrets](QString file) { return stdinPassphrase(secrets, file); });
}

} // namespace sshclock::tools
