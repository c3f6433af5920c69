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

// How the command ended, as far as the server said (see ssh::CommandEnd).
enum class CommandEnd {
    ExitStatus,     // "exit-status" arrived (exitStatus holds it)
    ExitSignal,     // "exit-signal" arrived (exitSignal holds it)
    ChannelEnd,     // the channel's EOF or CLOSE, without either
    ConnectionLost, // the connection closed before any of them: the command's outcome is unknown
};

struct RemoteCommandResult {
    // stdout and stderr in arrival order (empty with a sink); without a sink only the first
    // ssh::profile::kMaxCollectedOutput bytes (1 MiB) are kept.
    QByteArray output;
    std::optional<int> exitStatus; // when the server sent "exit-status"
    std::optional<QString> exitSignal = {};
    quint64 outputBytes = 0; // every output byte that arrived, kept or not
    CommandEnd end = CommandEnd::ConnectionLost;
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
