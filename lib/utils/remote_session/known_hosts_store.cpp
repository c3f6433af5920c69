#include "known_hosts_store.h"

#include <cerrno>
#include <cstring>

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
    return {false, std::move(detail), {}};
}

} // namespace

KnownHostsStore::KnownHostsStore(QString path)
    : _path(path.isEmpty() ? defaultPath() : std::move(path)) {}

QString KnownHostsStore::defaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/known_hosts");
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
    if (!known_hosts::isRecordableHost(hostText))
        co_return refuse("host text " + where + " cannot be kept in known_hosts");

    const QString dir = QFileInfo(file).absolutePath();
    if (!QDir().mkpath(dir))
        co_return refuse("cannot create " + dir.toStdString());

    FileLock lock;
    std::string error;
    if (!lock.open(file + QStringLiteral(".lock"), error))
        co_return refuse(error);
    QElapsedTimer waited;
    waited.start();
    while (!lock.tryLock(error)) {
        if (!error.empty())
            co_return refuse(error);
        if (waited.elapsed() >= lockTimeout.count())
            co_return refuse("known_hosts lock still held after " +
                             std::to_string(lockTimeout.count()) + " ms");
        co_await QCoro::sleepFor(kLockRetry);
    }

    // From here to the end nothing waits: the read, the check and the write are one step.
    // A FIFO or device in the file's place is refused before it is opened (atomic_file.h).
    QByteArray text;
    try {
        text = readRegularFile(file).value_or(QByteArray());
    } catch (const Error& e) {
        co_return refuse(e.message());
    }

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
            true, "known host " + where + ", " + *keyType + " key matches " + at, {}};
    case known_hosts::KeyStatus::Changed:
        co_return refuse("host key for " + where + " (" + *keyType +
                         ") differs from the one on record (" + found.records.front().keyType +
                         ", " + at + ")");
    case known_hosts::KeyStatus::CertificateOnly:
        co_return refuse("only @cert-authority lines name " + where + " (" + at +
                         "); host certificates are not supported, so no key is learnt for it");
    case known_hosts::KeyStatus::New:
        break;
    }

    const known_hosts::Record record{hostText, port, *keyType, hostKey};
    const std::string updated = known_hosts::appendRecord(content, record);
    // Written aside and renamed over the old file after a checked flush: a full disk or a
    // read-only folder costs none of the records already there. The connection then ends,
    // since a key that could not be pinned is not trusted.
    try {
        writeFileAtomically(file, QByteArrayView(updated.data(), qsizetype(updated.size())));
    } catch (const Error& e) {
        HostKeyVerdict verdict = refuse(e.message());
        verdict.storeFailure = "the host key of " + where + " could not be saved: " + e.message();
        co_return verdict;
    }
    co_return HostKeyVerdict{true, "new host " + where + ": " + *keyType + " key remembered", {}};
}

} // namespace sshclock::ssh
