#pragma once

// runRemoteCommand: one SSH connection per call. Connect, check the host key, log in with the
// password (then "none"), run one command on a session channel, wait for its end, close.

#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QCoroTask>

#include "profile.h"

namespace sshclock {

// Yields the password when the server is ready for the login; asked at most once per call.
// No value skips the password method.
using PasswordSource = std::function<QCoro::Task<std::optional<QString>>()>;

struct RemoteCommandResult {
    QByteArray output;              // stdout and stderr in arrival order
    std::optional<int> exitStatus;  // when the server sent "exit-status"
    std::optional<QString> exitSignal;
};

struct RemoteCommandOptions {
    // The known_hosts file; empty means the app's own store under AppDataLocation.
    QString knownHostsPath;
    ssh::profile::Timeouts timeouts;
    // Where "debug: " and "trace: " lines go; by default they are written as log lines.
    std::function<void(const QString&)> debugSink;
    std::function<void(const QString&)> traceSink;
    bool debug = true;
    bool trace = true;
};

QCoro::Task<RemoteCommandResult> runRemoteCommand(QString host, qint64 port, QString username,
                                                  PasswordSource passwordSource, QString command);

QCoro::Task<RemoteCommandResult> runRemoteCommand(QString host, qint64 port, QString username,
                                                  PasswordSource passwordSource, QString command,
                                                  RemoteCommandOptions options);

} // namespace sshclock
