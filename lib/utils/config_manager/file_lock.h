#pragma once

// An advisory lock beside a file (PATH.lock) that two processes saving the same file take in
// turn. It is an flock(2) on an open descriptor, so it ends with its holder: a process killed
// at any moment, even between creating the lock file and writing anything into it, leaves no
// lock behind for the next one to wait out (a lock file with a PID inside would be "stale"
// only after a guessed age).
//
// The holder removes the file before it lets go. A waiter that then gets the lock on the
// removed file sees that the name now leads elsewhere (or nowhere) and tries again, so two
// processes never both hold "the" lock.

#include <optional>

#include <QString>

namespace sshclock {

class FileLock {
public:
    // Tries once, without waiting. Returns the held lock, std::nullopt when another process
    // holds it, or throws FileSystemException (atomic_file.h) when no lock file can be made there
    // at all.
    static std::optional<FileLock> tryLock(const QString& lockPath);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    FileLock(int fd, QString path) : _fd(fd), _path(std::move(path)) {}
    void release();

    int _fd = -1;
    QString _path;
};

} // namespace sshclock
