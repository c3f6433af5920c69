#include "known_hosts_store.h"

#include <cerrno>
#include <cstring>
#include <deque>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "atomic_file.h"
#include "error.h"
#include "fingerprint.h"
#include "known_hosts.h"

namespace sshclock::ssh {

namespace {

constexpr std::chrono::milliseconds kLockRetry{20};

// An exclusive flock() on the lock file, released when this goes away.
class FileLock {
public:
    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() {
        if (_fd >= 0) {
            ::flock(_fd, LOCK_UN);
            ::close(_fd);
        }
    }

    // Opens the lock file once; then each tryLock() is one non-blocking attempt.
    bool open(const QString& path, std::string& error) {
        const QByteArray native = QFile::encodeName(path);
        _fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // On a read-only file system an existing lock file still locks (flock needs no
        // write access), so known hosts can still be checked there.
        if (_fd < 0 && (errno == EROFS || errno == EACCES))
            _fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
        if (_fd < 0) {
            error = "cannot open lock file " + path.toStdString() + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    // True when locked; false when someone else holds it; error set on any other failure.
    bool tryLock(std::string& error) {
        if (::flock(_fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            error = std::string("cannot lock: ") + std::strerror(errno);
        return false;
    }

private:
    int _fd = -1;
};

HostKeyVerdict refuse(std::string detail) {
    return {false, std::move(detail), {}, std::nullopt};
}

// Takes the store's lock: the lock file is opened once, then tried without blocking on a
// short timer. Gives the reason when it cannot be had.
QCoro::Task<std::optional<std::string>> lockStore(FileLock& lock, QString file,
                                                  std::chrono::milliseconds timeout) {
    const QString dir = QFileInfo(file).absolutePath();
    if (!QDir().mkpath(dir))
        co_return "cannot create " + dir.toStdString();
    std::string error;
    if (!lock.open(file + QStringLiteral(".lock"), error))
        co_return error;
    QElapsedTimer waited;
    waited.start();
    while (!lock.tryLock(error)) {
        if (!error.empty())
            co_return error;
        if (waited.elapsed() >= timeout.count())
            co_return "known_hosts lock still held after " + std::to_string(timeout.count()) +
                " ms";
        co_await QCoro::sleepFor(kLockRetry);
    }
    co_return std::nullopt;
}

// The whole file (empty when it does not exist), or the reason it cannot be read. A FIFO or
// device in the file's place is refused before it is opened (atomic_file.h).
std::optional<std::string> readStore(const QString& file, QByteArray& text) {
    try {
        text = readRegularFile(file).value_or(QByteArray());
    } catch (const Error& e) {
        return e.message();
    }
    return std::nullopt;
}

// Replaces the file with `text` in one step, or gives the reason it could not: written aside
// and renamed over the old file after a checked flush, so a full disk or a read-only folder
// costs none of the records already there.
std::optional<std::string> replaceStore(const QString& file, const std::string& text) {
    try {
        writeFileAtomically(file, QByteArrayView(text.data(), qsizetype(text.size())));
    } catch (const Error& e) {
        return e.message();
    }
    return std::nullopt;
}

constexpr std::size_t kLearntKept = 64;
std::deque<LearntHostKey>& learntJournal() {
    static std::deque<LearntHostKey> journal;
    return journal;
}
std::uint64_t& learntTotal() {
    static std::uint64_t total = 0;
    return total;
}

void noteLearnt(const QString& file, const std::string& host, std::uint16_t port,
                const std::string& keyType, ByteView key) {
    auto& journal = learntJournal();
    journal.push_back(LearntHostKey{QFileInfo(file).absoluteFilePath(), host, port, keyType,
                                    sha256Fingerprint(key)});
    if (journal.size() > kLearntKept)
        journal.pop_front();
    ++learntTotal();
}

} // namespace

KnownHostsStore::KnownHostsStore(QString path)
    : _path(path.isEmpty() ? defaultPath() : std::move(path)) {}

QString KnownHostsStore::defaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/known_hosts");
}

std::uint64_t KnownHostsStore::learntCount() {
    return learntTotal();
}

std::vector<LearntHostKey> KnownHostsStore::learntSince(std::uint64_t count) {
    const auto& journal = learntJournal();
    const std::uint64_t first = learntTotal() - journal.size();
    std::vector<LearntHostKey> out;
    for (std::size_t i = 0; i < journal.size(); ++i)
        if (first + i >= count)
            out.push_back(journal[i]);
    return out;
}

QCoro::Task<HostKeyVerdict> KnownHostsStore::check(QString host, std::uint16_t port,
                                                   Bytes hostKey) {
    const std::string hostText = host.toStdString();
    const std::string where = known_hosts::hostField(hostText, port);
    const QString file = _path;
    const auto lockTimeout = _lockTimeout;

    const auto keyType = known_hosts::keyTypeOf(hostKey);
    if (!keyType)
        co_return refuse("host key blob has no type name");
    // Each refusal below is the store's own doing, not the server's: the connection fails with
    // its text and cause, not as an early close.
    const auto storeRefusal = [&](std::string text, Cause cause) {
        HostKeyVerdict v = refuse(text);
        v.storeFailure = std::move(text);
        v.storeFailureCause = cause;
        return v;
    };
    if (!known_hosts::isRecordableHost(hostText))
        co_return storeRefusal("the host name " + where +
                                   " cannot be kept in known_hosts (white space or a character "
                                   "a host name cannot hold)",
                               Cause::HostNameInvalid);

    FileLock lock;
    if (auto error = co_await lockStore(lock, file, lockTimeout))
        co_return storeRefusal("the host key of " + where + " could not be checked: " + *error,
                               error->rfind("known_hosts lock still held", 0) == 0
                                   ? Cause::KnownHostsLocked
                                   : Cause::HostKeyRefused);

    // From here to the end nothing waits: the read, the check and the write are one step.
    // A FIFO or device in the file's place is refused before it is opened (atomic_file.h).
    QByteArray text;
    if (auto error = readStore(file, text))
        co_return storeRefusal("the host key of " + where + " could not be saved: " + *error,
                               Cause::HostKeyRefused);

    const std::string_view content(text.constData(), std::size_t(text.size()));
    const auto found = known_hosts::lookup(content, hostText, port);
    const known_hosts::KeyCheck verdict = known_hosts::checkKey(found, hostKey);
    const std::string at = file.toStdString() + " line " + std::to_string(verdict.line);
    switch (verdict.status) {
    case known_hosts::KeyStatus::Revoked:
        co_return refuse("host key for " + where + " (" + *keyType + ") is @revoked in " + at);
    case known_hosts::KeyStatus::Damaged:
        co_return refuse("a line for " + where + " in " + at + " cannot be read; not trusting it");
    case known_hosts::KeyStatus::Known:
        co_return HostKeyVerdict{
            true, "known host " + where + ", " + *keyType + " key matches " + at, {}, std::nullopt};
    case known_hosts::KeyStatus::Changed: {
        const known_hosts::Record& recorded = found.records.front();
        HostKeyVerdict changed =
            refuse("host key for " + where + " (" + *keyType +
                   ") differs from the one on record (" + recorded.keyType + ", " + at + ")");
        changed.changed =
            HostKeyChange{hostText,         port,
                          recorded.keyType, sha256Fingerprint(recorded.key),
                          *keyType,         sha256Fingerprint(hostKey),
                          hostKey,          QFileInfo(file).absoluteFilePath().toStdString(),
                          recorded.line};
        co_return changed;
    }
    case known_hosts::KeyStatus::CertificateOnly:
        co_return refuse("only @cert-authority lines name " + where + " (" + at +
                         "); host certificates are not supported, so no key is learnt for it");
    case known_hosts::KeyStatus::New:
        break;
    }

    const known_hosts::Record record{hostText, port, *keyType, hostKey};
    // The connection ends when the record cannot be written: a key that could not be pinned
    // is not trusted.
    if (auto error = replaceStore(file, known_hosts::appendRecord(content, record))) {
        HostKeyVerdict verdict = refuse(*error);
        verdict.storeFailure = "the host key of " + where + " could not be saved: " + *error;
        co_return verdict;
    }
    noteLearnt(file, hostText, port, *keyType, hostKey);
    co_return HostKeyVerdict{
        true, "new host " + where + ": " + *keyType + " key remembered", {}, std::nullopt};
}

QCoro::Task<ForgetResult> KnownHostsStore::forgetHost(QString host, std::uint16_t port,
                                                      Bytes keep) {
    co_return co_await rewriteHost(std::move(host), port, std::move(keep), false);
}

QCoro::Task<ForgetResult> KnownHostsStore::trustHostKey(QString host, std::uint16_t port,
                                                        Bytes key) {
    co_return co_await rewriteHost(std::move(host), port, std::move(key), true);
}

QCoro::Task<ForgetResult> KnownHostsStore::rewriteHost(QString host, std::uint16_t port, Bytes keep,
                                                       bool record) {
    const std::string hostText = host.toStdString();
    const std::string where = known_hosts::hostField(hostText, port);
    const QString file = _path;
    ForgetResult result;

    const auto keyType = known_hosts::keyTypeOf(keep);
    if (record && (!keyType || !known_hosts::isRecordableHost(hostText))) {
        result.detail = "no key to record for " + where;
        co_return result;
    }
    FileLock lock;
    if (auto error = co_await lockStore(lock, file, _lockTimeout)) {
        result.detail = *error;
        co_return result;
    }
    // From here to the end nothing waits: read, rewrite and write are one step.
    QByteArray text;
    if (auto error = readStore(file, text)) {
        result.detail = *error;
        co_return result;
    }
    const std::string_view content(text.constData(), std::size_t(text.size()));
    known_hosts::Removal removal = known_hosts::removeHost(content, hostText, port, keep);
    bool appended = false;
    if (record) {
        // What the file says of the key once this host's own records are gone: a revocation
        // or a line that cannot be read still stands, and nothing is recorded then.
        const auto left =
            known_hosts::checkKey(known_hosts::lookup(removal.text, hostText, port), keep);
        switch (left.status) {
        case known_hosts::KeyStatus::Known:
            break;
        case known_hosts::KeyStatus::Revoked:
        case known_hosts::KeyStatus::Damaged:
            result.detail = "line " + std::to_string(left.line) + " of " + file.toStdString() +
                            " still refuses the key of " + where + "; not recorded";
            co_return result;
        default:
            removal.text = known_hosts::appendRecord(
                removal.text, known_hosts::Record{hostText, port, *keyType, keep});
            appended = true;
            break;
        }
    }
    if (!removal.removedLines.empty() || appended) {
        if (auto error = replaceStore(file, removal.text)) {
            result.detail = *error;
            co_return result;
        }
    }
    if (appended)
        noteLearnt(file, hostText, port, *keyType, keep);
    result.done = true;
    result.removedLines = std::move(removal.removedLines);
    co_return result;
}

} // namespace sshclock::ssh
