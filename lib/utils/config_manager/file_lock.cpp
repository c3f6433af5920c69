/*
 * Takes and drops an exclusive flock on a lock file without blocking, so a caller that has to wait
 * must call again. A lock counts only when the open descriptor and the path still lead to the same
 * file. Ownership travels with the descriptor, and release() runs from the destructor and from
 * move assignment.
 */
#include "file_lock.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include "atomic_file.h"

namespace sshclock {

std::optional<FileLock> FileLock::tryLock(const QString& lockPath) {
    const QByteArray name = QFile::encodeName(lockPath);
    // A few rounds at most: each retry means a holder removed the file in between.
    for (int round = 0; round < 8; ++round) {
        const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            throw FileSystemException("cannot create " + lockPath.toStdString() + ": " +
                                      std::strerror(errno));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // close() may overwrite errno, so it is kept first.
            const int err = errno;
            ::close(fd);
            // An interrupted call reads as "held", so the caller simply polls again.
            if (err == EWOULDBLOCK || err == EINTR)
                return std::nullopt;
            throw FileSystemException("cannot lock " + lockPath.toStdString() + ": " +
                                      std::strerror(err));
        }
        struct stat held {};
        struct stat named {};
        // Device and inode must both match; a lock on an unlinked file would exclude nobody who
        // opens the path later.
        if (::fstat(fd, &held) == 0 && ::lstat(name.constData(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return FileLock(fd, lockPath);
        ::close(fd);
    }
    return std::nullopt;
}

// The source is left with -1, which makes its own release() do nothing.
FileLock::FileLock(FileLock&& other) noexcept
    : _fd(std::exchange(other._fd, -1)), _path(std::move(other._path)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // Lets go of the lock held so far, or its descriptor would leak.
        release();
        _fd = std::exchange(other._fd, -1);
        _path = std::move(other._path);
    }
    return *this;
}

FileLock::~FileLock() {
    release();
}

void FileLock::release() {
    if (_fd < 0)
        return;
    // Remove the name while still holding the lock: see the header.
    ::unlink(QFile::encodeName(_path).constData());
    ::close(_fd);
    _fd = -1;
}

} // namespace sshclock
