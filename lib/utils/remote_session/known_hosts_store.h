#pragma once

// The known-host store: one OpenSSH-format known_hosts file, by default "known_hosts" under
// the application's data directory (QStandardPaths::AppDataLocation), shared by every
// connection of the app and of sshclock-exec.
//
// check(): the first key a host+port presents is remembered; later connections must present
// the same type and blob. The file is read as OpenSSH reads it (hashed names, patterns,
// @revoked; see known_hosts.h): a host any line names is not new and gets no second record.
// Read-check-write runs under an exclusive flock() on a sibling
// "<file>.lock", so two connections (in one process or two) that meet the same new host keep
// one record. The lock is taken without blocking and retried on a short timer; when it cannot
// be had in time, or the file cannot be read or written, the check refuses.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "bytes.h"
#include "ssh_errors.h"

namespace sshclock::ssh {

struct HostKeyVerdict {
    bool accepted = false;
    std::string detail; // for the debug log: why
    // Set when a new host's key could not be written to the file (disk full, read-only,
    // not a regular file): the connection fails with this text instead of the usual
    // pre-authentication error, so the operator learns the record was not saved.
    std::string storeFailure;
    // Refused because the host has records and none holds the presented key.
    std::optional<HostKeyChange> changed;
    // When storeFailure is set: why (HostKeyRefused: not saved or not readable; HostNameInvalid;
    // KnownHostsLocked).
    Cause storeFailureCause = Cause::HostKeyRefused;
};

// A key the store recorded for a host it had not met before.
struct LearntHostKey {
    QString file;
    std::string host;
    std::uint16_t port = 22;
    std::string keyType;     // "ssh-ed25519", ...
    std::string fingerprint; // "SHA256:..."
};

// The outcome of forgetHost().
struct ForgetResult {
    bool done = false;
    std::string detail;                    // why not, when not done
    std::vector<std::size_t> removedLines; // the lines that named the host, from 1
};

class KnownHostsStore {
public:
    // An empty path means the app's own file under AppDataLocation.
    explicit KnownHostsStore(QString path = {});

    static QString defaultPath();
    const QString& path() const { return _path; }

    // How long check() tries for the lock before it refuses.
    void setLockTimeout(std::chrono::milliseconds timeout) { _lockTimeout = timeout; }

    QCoro::Task<HostKeyVerdict> check(QString host, std::uint16_t port, Bytes hostKey);

    // Removes the records of host+port (known_hosts::removeHost: plain and hashed names; a
    // record holding `keep` stays), under the same lock as check(), replacing the file
    // atomically. A file without such records is left untouched.
    QCoro::Task<ForgetResult> forgetHost(QString host, std::uint16_t port, Bytes keep = {});

    // The operator agreed to `key` for host+port (the changed-key dialog): removes the host's
    // other records as forgetHost() does and records `key` unless a record of it is there
    // already, in one step under the lock. The next connection then accepts exactly that key,
    // and a server that presents yet another one is refused again rather than learnt. Refuses
    // when a line the removal keeps (@revoked, an unreadable line) still speaks against it.
    QCoro::Task<ForgetResult> trustHostKey(QString host, std::uint16_t port, Bytes key);

    // Every key check() recorded in this process, oldest first (the last 64): a caller notes
    // learntCount() before a call and reads learntSince() after it, so that no key is
    // learnt without the operator being told.
    static std::uint64_t learntCount();
    static std::vector<LearntHostKey> learntSince(std::uint64_t count);

private:
    QCoro::Task<ForgetResult> rewriteHost(QString host, std::uint16_t port, Bytes keep,
                                          bool record);

    QString _path;
    std::chrono::milliseconds _lockTimeout{5000};
};

} // namespace sshclock::ssh
