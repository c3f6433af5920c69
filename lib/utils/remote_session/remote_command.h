#pragma once

// runRemoteCommand: one SSH connection per call. Connect, check the host key, log in with the
// password (then "none"), run one command on a session channel, wait for its end, close.

#include <functional>
#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QCoroTask>
#include <QString>

#include "profile.h"

namespace sshclock {

// Yields the password when the server is ready for the login; asked at most once per call.
// No value skips the password method.
using PasswordSource = std::function<QCoro::Task<std::optional<QString>>()>;

struct RemoteCommandResult {
    QByteArray output;             // stdout and stderr in arrival order (empty with a sink)
    std::optional<int> exitStatus; // when the server sent "exit-status"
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
    // When set, stdout and stderr data are handed here in arrival order as they arrive (the
    // view is valid during the call only) and RemoteCommandResult::output stays empty: for
    // outputs of any size in bounded memory. A sshclock::Error thrown here ends the call
    // (channel closed) and runRemoteCommand throws it.
    std::function<void(QByteArrayView)> outputSink;
};

QCoro::Task<RemoteCommandResult> runRemoteCommand(QString host, qint64 port, QString username,
                                                  PasswordSource passwordSource, QString command);

QCoro::Task<RemoteCommandResult> runRemoteCommand(QString host, qint64 port, QString username,
                                                  PasswordSource passwordSource, QString command,
                                                  RemoteCommandOptions options);

} // namespace sshclock
