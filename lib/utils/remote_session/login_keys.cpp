/*
 * Gathers the keys one login can offer and signs with them on request. load() turns each key file,
 * then each agent identity, into a slot holding a public blob and the means to sign with it;
 * keys() hands out the blobs in slot order, and sign() takes an index into that same order. So
 * load() has to finish before keys() is read, and keys() before sign() is called. Encrypted files
 * whose public half is known stay locked until sign() needs them. Keys that drop out leave a text
 * in the shared notes, which notes() joins with "; ".
 */
#include "login_keys.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoroLocalSocket>
#include <QFile>

#include <openssl/crypto.h>

#include "hostkey.h"
#include "ssh_errors.h"
#include "wire.h"

namespace sshclock {

namespace {

// 1048576 bytes; a file of exactly this size is still read.
constexpr std::size_t kMaxKeyFile = 1 << 20;

std::string quotedPath(const std::string& path) {
    return "'" + ssh::escapeText(path) + "'";
}

std::string octalMode(mode_t mode) {
    char buf[8];
    // The mask drops the file type bits that st_mode also carries: 0100644 prints as "0644".
    std::snprintf(buf, sizeof buf, "%04o", unsigned(mode & 07777));
    return buf;
}

// The blob of an OpenSSH public key line ("TYPE BASE64 [COMMENT]"), or nothing.
std::optional<ssh::Bytes> publicLineBlob(const QByteArray& line) {
    // Words after the second belong to the comment and are ignored, so a comment may contain
    // spaces.
    const QList<QByteArray> parts = line.trimmed().split(' ');
    if (parts.size() < 2)
        return std::nullopt;
    // Strict decoding: one character outside the alphabet rejects the line instead of being
    // skipped.
    const auto decoded =
        QByteArray::fromBase64Encoding(parts[1], QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    ssh::Bytes blob(decoded.decoded.begin(), decoded.decoded.end());
    try {
        // The blob starts with its own type name, which must equal the first word of the line. A
        // blob too broken to hold a name ends in the catch below and also counts as no key.
        if (ssh::Reader(blob).text() != parts[0].toStdString())
            return std::nullopt;
    } catch (const Error&) {
        return std::nullopt;
    }
    return blob;
}

// Serves log lines only, so a blob without a readable type gives "?" rather than failing the load.
std::string typeOf(const ssh::Bytes& blob) {
    try {
        return ssh::escapeText(ssh::hostKeyType(blob));
    } catch (const Error&) {
        return "?";
    }
}

} // namespace

ssh::SecretBytes readPrivateKeyFile(const QString& path) {
    const std::string name = path.toStdString();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throw ssh::KeyFileError("Cannot read the key file " + quotedPath(name) + ": " +
                                std::strerror(errno));
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read below even if the path is replaced meanwhile.
    struct stat st {};
    // A directory can be opened read-only too; it is refused here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw ssh::KeyFileError("The key file " + quotedPath(name) + " is not a regular file");
    }
    // Any group or other bit refuses the file: 0644 & 077 is 044, while 0600 and 0400 give 0.
    if ((st.st_mode & 077) != 0) {
        ::close(fd);
        throw ssh::KeyFileError("Permissions " + octalMode(st.st_mode) + " for " +
                                quotedPath(name) +
                                " are too open: a private key file must not be accessible "
                                "by others (chmod 600)");
    }
    if (st.st_size > off_t(kMaxKeyFile)) {
        ::close(fd);
        throw ssh::KeyFileError("The key file " + quotedPath(name) + " is too large");
    }
    // The spare byte leaves room for a last read() that returns 0. With 400 bytes, the first read
    // fills 400 of 401, the next one finds the end, and resize() cuts the buffer back to 400.
    ssh::SecretBytes text(std::size_t(st.st_size) + 1);
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    ::close(fd);
    text.resize(got);
    return text;
}

LoginKeys::LoginKeys(LoginOptions options, ssh::LogSinks log, std::chrono::milliseconds agentBound)
    : _options(std::move(options)), _log(std::move(log)), _agentBound(agentBound) {}

LoginKeys::~LoginKeys() {
    // Closes the agent connection at once, without waiting for unsent data.
    _agent.abort();
}

void LoginKeys::debug(const std::string& line) const {
    if (_log.debug)
        _log.debug(line);
}

// For problems that cost a key but do not stop the login: logged now and kept for notes().
void LoginKeys::note(const std::string& text) {
    debug(text);
    _notes.push_back(text);
}

std::string LoginKeys::notes() const {
    std::string out;
    for (const std::string& n : _notes)
        out += (out.empty() ? "" : "; ") + n;
    return out;
}

// Position i here is the index sign() expects. Slots are only ever appended, so an index stays
// valid.
std::vector<ssh::AuthKey> LoginKeys::keys() const {
    std::vector<ssh::AuthKey> out;
    for (const Slot& s : _slots)
        out.push_back({s.blob, s.origin});
    return out;
}

QCoro::Task<void> LoginKeys::load() {
    for (const QString& path : _options.identityFiles) {
        try {
            co_await loadFile(path);
        } catch (const ssh::KeyFileError& e) {
            // Read errors name the file already; what the parser found does not.
            if (e.message().find(path.toStdString()) != std::string::npos)
                throw;
            throw ssh::KeyFileError("Key file " + quotedPath(path.toStdString()) + ": " +
                                    e.message());
        }
    }
    // The agent comes after the files, so a key present in both keeps its file slot.
    if (_options.useAgent)
        co_await listAgent();
}

QCoro::Task<void> LoginKeys::loadFile(QString path) {
    Slot slot;
    slot.origin = path.toStdString();
    ssh::SecretBytes text = readPrivateKeyFile(path);
    const ssh::KeyFileInfo info = ssh::inspectKeyFile(text);
    if (!info.encrypted) {
        // Parsed now, so a damaged unencrypted file fails before the connect.
        slot.key = ssh::PrivateKey::fromFile(text, std::nullopt);
        slot.blob = slot.key->publicBlob();
        debug("key file " + quotedPath(slot.origin) + ": " + slot.key->type());
    } else if (!info.publicBlob.empty()) {
        // The public key is readable without the passphrase, so the operator is asked only when
        // sign() is called for this slot.
        slot.blob = info.publicBlob;
        slot.fileText = std::move(text);
        debug("key file " + quotedPath(slot.origin) + ": encrypted " + typeOf(slot.blob) +
              ", opened only if the server accepts it");
    } else {
        // An encrypted PEM file hides its public key: its .pub, or the passphrase now.
        QFile pub(path + QStringLiteral(".pub"));
        std::optional<ssh::Bytes> blob;
        if (pub.open(QIODevice::ReadOnly))
            blob = publicLineBlob(pub.readLine(64 * 1024));
        if (blob) {
            slot.blob = std::move(*blob);
            slot.fileText = std::move(text);
            debug("key file " + quotedPath(slot.origin) + ": encrypted, public key from its .pub");
        } else {
            // Without a public blob there is nothing to offer the server, so the passphrase cannot
            // wait. No answer or a wrong one skips this file and the others still load.
            std::optional<ssh::SecretBytes> passphrase = co_await askPassphrase(slot.origin);
            if (!passphrase) {
                note("key file " + quotedPath(slot.origin) + " skipped: no passphrase given");
                co_return;
            }
            try {
                slot.key = ssh::PrivateKey::fromFile(text, ssh::ByteView(*passphrase));
            } catch (const ssh::KeyPassphraseError& e) {
                note("key file " + quotedPath(slot.origin) + " skipped: " + e.message());
                co_return;
            }
            slot.blob = slot.key->publicBlob();
        }
    }
    // The first slot with a given blob wins; the same key named twice is offered once.
    for (const Slot& s : _slots)
        if (s.blob == slot.blob) {
            debug("key file " + quotedPath(slot.origin) + " holds a key listed already");
            co_return;
        }
    _slots.push_back(std::move(slot));
}

// A missing source, one that throws and one that gives no answer all end as nothing. An empty
// string is still an answer and is passed on.
QCoro::Task<std::optional<ssh::SecretBytes>> LoginKeys::askPassphrase(const std::string& path) {
    if (!_options.passphraseSource)
        co_return std::nullopt;
    std::optional<QString> answer;
    try {
        answer = co_await _options.passphraseSource(QString::fromStdString(path));
    } catch (const std::exception& e) {
        debug(std::string("passphrase source failed: ") + e.what());
        co_return std::nullopt;
    }
    if (!answer)
        co_return std::nullopt;
    co_return secretUtf8(*answer);
}

// Failures here are noted, not thrown, so the key files already loaded remain usable.
QCoro::Task<void> LoginKeys::listAgent() {
    QString socket = _options.agentSocket;
    if (socket.isEmpty())
        socket = qEnvironmentVariable("SSH_AUTH_SOCK");
    if (socket.isEmpty()) {
        note("no agent: SSH_AUTH_SOCK is not set");
        co_return;
    }
    _agent.connectToServer(socket);
    // A local connect may complete within connectToServer(), so the state is checked before
    // waiting.
    if (_agent.state() != QLocalSocket::ConnectedState &&
        !co_await qCoro(_agent).waitForConnected(_agentBound)) {
        note("the agent at " + quotedPath(socket.toStdString()) +
             " cannot be reached: " + _agent.errorString().toStdString());
        co_return;
    }
    std::vector<ssh::agent::Identity> identities;
    try {
        identities =
            ssh::agent::parseIdentities(co_await agentCall(ssh::agent::requestIdentities()));
    } catch (const Error& e) {
        note("the agent's keys cannot be listed: " + e.message());
        co_return;
    }
    debug("the agent holds " + std::to_string(identities.size()) + " key(s)");
    for (ssh::agent::Identity& id : identities) {
        bool known = false;
        // Slots added earlier in this loop are compared too, so an agent listing a key twice gets
        // one slot.
        for (const Slot& s : _slots)
            known = known || s.blob == id.blob;
        if (known)
            continue;
        Slot slot;
        slot.origin = "agent: " + ssh::escapeText(id.comment);
        slot.blob = std::move(id.blob);
        slot.fromAgent = true;
        _slots.push_back(std::move(slot));
    }
}

// One request and its answer, within the agent bound.
QCoro::Task<ssh::Bytes> LoginKeys::agentCall(ssh::Bytes request) {
    if (_agent.state() != QLocalSocket::ConnectedState)
        throw ssh::agent::AgentError("The agent's connection is closed");
    // Agent answers carry no request number and are matched by order alone, so one call must
    // finish before the next starts.
    _agent.write(reinterpret_cast<const char*>(request.data()), qint64(request.size()));
    _agent.flush();
    for (;;) {
        // An answer may arrive in pieces: the reader is asked first, and more bytes are fed to it
        // until it yields a whole message.
        if (auto message = _agentReader.next())
            co_return std::move(*message);
        // Bytes already buffered are read without waiting. The bound applies to each wait for
        // more, and the socket state afterwards tells a timeout from a closed connection.
        if (_agent.bytesAvailable() == 0 && !co_await qCoro(_agent).waitForReadyRead(_agentBound))
            throw ssh::agent::AgentError(_agent.state() == QLocalSocket::ConnectedState
                                             ? "The agent did not answer in time"
                                             : "The agent closed the connection");
        const QByteArray got = _agent.readAll();
        _agentReader.feed(ssh::ByteView(reinterpret_cast<const std::uint8_t*>(got.data()),
                                        std::size_t(got.size())));
    }
}

QCoro::Task<LoginKeys::Signature> LoginKeys::sign(std::size_t index, std::string algorithm,
                                                  ssh::SecretBytes data) {
    if (index >= _slots.size())
        co_return Signature{std::nullopt, "no such key"};
    // This reference is held across the co_awaits below, so no slot may be added while a signature
    // is pending.
    Slot& slot = _slots[index];
    try {
        if (slot.fromAgent) {
            const ssh::Bytes answer =
                co_await agentCall(ssh::agent::signRequest(slot.blob, data, algorithm));
            co_return Signature{ssh::agent::parseSignResponse(answer, algorithm), {}};
        }
        // Only the first signature with an encrypted file asks; the opened key stays in the slot
        // for later ones.
        if (!slot.key) {
            std::optional<ssh::SecretBytes> passphrase = co_await askPassphrase(slot.origin);
            if (!passphrase) {
                note("key file " + quotedPath(slot.origin) + " skipped: no passphrase given");
                co_return Signature{std::nullopt, "no passphrase given"};
            }
            try {
                slot.key = ssh::PrivateKey::fromFile(slot.fileText, ssh::ByteView(*passphrase));
            } catch (const ssh::KeyPassphraseError& e) {
                note("key file " + quotedPath(slot.origin) + " skipped: " + e.message());
                // The slot keeps its file text, so another sign() for this index asks again.
                co_return Signature{std::nullopt, e.message()};
            }
            // Dropped only after the key has opened, since a failed attempt still needs the text;
            // shrink_to_fit() asks for the memory itself to be released.
            slot.fileText.clear();
            slot.fileText.shrink_to_fit();
        }
        co_return Signature{slot.key->sign(algorithm, data), {}};
    } catch (const Error& e) {
        // An Error from the agent or from signing becomes the reason in whyNot, letting the caller
        // go on to another key.
        note("key " + quotedPath(slot.origin) + " cannot sign: " + e.message());
        co_return Signature{std::nullopt, e.message()};
    }
}

} // namespace sshclock
