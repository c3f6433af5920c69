/*
 * Asks stat() what a path leads to before opening it, then reads it whole through QFile or
 * replaces it through QSaveFile. Reading and writing start with the same steps: statTarget tells
 * missing from present, requireRegular turns away other kinds of target, and only then is anything
 * opened. Failures leave through fail() as one exception type.
 */
#include "atomic_file.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QSaveFile>

namespace sshclock {

namespace {

[[noreturn]] void fail(const char* what, const QString& path, const QString& reason) {
    throw FileSystemException(std::string(what) + " " + path.toStdString() + ": " +
                              reason.toStdString());
}

QString osText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

// stat() of what the path leads to: nothing when it does not exist.
std::optional<struct stat> statTarget(const char* what, const QString& path) {
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    if (::stat(native.constData(), &st) == 0)
        return st;
    // A dangling symlink lands here too, since stat() follows links. Other errors, such as EACCES
    // on a parent directory, leave existence unknown and so throw instead of counting as missing.
    if (errno == ENOENT)
        return std::nullopt;
    fail(what, path, osText(errno));
}

// For a FIFO at /tmp/p the whole message reads "cannot read /tmp/p: a FIFO, not a regular file;
// left alone".
void requireRegular(const char* what, const QString& path, const struct stat& st) {
    if (!S_ISREG(st.st_mode))
        fail(what, path,
             QStringLiteral("%1, not a regular file; left alone").arg(kindOf(st.st_mode)));
}

} // namespace

bool fileExists(const QString& path) {
    return statTarget("cannot look at", path).has_value();
}

std::optional<QByteArray> readRegularFile(const QString& path) {
    const char* what = "cannot read";
    const auto st = statTarget(what, path);
    if (!st)
        return std::nullopt;
    requireRegular(what, path, *st);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(what, path, file.errorString());
    QByteArray bytes = file.readAll();
    // readAll() returns the bytes it got even when a read fails part way, so this check keeps a
    // truncated result from passing as the whole file.
    if (file.error() != QFileDevice::NoError)
        fail(what, path, file.errorString());
    return bytes;
}

void writeFileAtomically(const QString& path, QByteArrayView bytes) {
    const char* what = "cannot write";
    // A missing target skips both checks; creating it is left to open().
    if (const auto st = statTarget(what, path)) {
        requireRegular(what, path, *st);
        // QSaveFile would refuse too, but in words of its own; this gives the system's
        // ("Read-only file system", "Permission denied").
        if (::access(QFile::encodeName(path).constData(), W_OK) != 0)
            fail(what, path, osText(errno));
    }

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        fail(what, path, file.errorString());
    // Cancelling before the throw discards the temporary copy, so it is not renamed over the old
    // file.
    const auto abandon = [&](const QString& reason) {
        file.cancelWriting();
        fail(what, path, reason);
    };
    if (file.write(bytes.data(), bytes.size()) != bytes.size())
        abandon(file.errorString());
    // The write may only have filled Qt's buffer; the disk's answer comes with the flush.
    if (!file.flush() || file.error() != QFileDevice::NoError)
        abandon(file.errorString());
    if (!file.commit())
        fail(what, path, file.errorString());
}

} // namespace sshclock
