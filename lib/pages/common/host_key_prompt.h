#pragma once

// What both screens share for failures: the explanation line under a failed action, the line
// that names a host key recorded during the action, and the "主机密钥已改变" dialog's state.
//
// A screen notes KnownHostsStore::learntCount() before a call; after it, failureExplanation()
// and learntKeyLines() give the notice's second line and the screen's own explanation line. A
// changed host key opens the prompt (HostKeyChangedDialog.qml draws it); its second button calls
// the screen, which calls forget() and then runs the same action once more.

#include <cstdint>
#include <exception>
#include <optional>

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "known_hosts_store.h"
#include "ssh_errors.h"

namespace sshclock {

// The explanation of a caught failure (failure_explanation.h), empty when there is none.
QString failureExplanation(std::exception_ptr failure);

// "已记录服务器主机密钥 ED25519 SHA256:…" for each key recorded for host+port since the mark,
// one line each; empty when none was.
QString learntKeyLines(std::uint64_t mark, const QString& host, qint64 port);

// Lines joined with line ends, empty ones left out.
QString joinLines(std::initializer_list<QString> lines);

class HostKeyPrompt : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the screens")
    Q_PROPERTY(bool open READ isOpen NOTIFY changed)
    Q_PROPERTY(QString host READ host NOTIFY changed)
    Q_PROPERTY(int port READ port NOTIFY changed)
    Q_PROPERTY(QString recordedKey READ recordedKey NOTIFY changed)
    Q_PROPERTY(QString presentedKey READ presentedKey NOTIFY changed)
    Q_PROPERTY(QString knownHostsFile READ knownHostsFile NOTIFY changed)
    Q_PROPERTY(int line READ line NOTIFY changed)
    Q_PROPERTY(QString warning READ warning NOTIFY changed)

public:
    static inline const QString kTitle = QStringLiteral("主机密钥已改变");
    static inline const QString kCancel = QStringLiteral("取消");
    static inline const QString kRemoveAndReconnect = QStringLiteral("删除旧密钥并重新连接");

    explicit HostKeyPrompt(QObject* parent = nullptr) : QObject(parent) {}

    bool isOpen() const { return _change.has_value(); }
    const std::optional<ssh::HostKeyChange>& change() const { return _change; }
    QString host() const;
    int port() const { return _change ? _change->port : 0; }
    // "ED25519 SHA256:…" (type as ssh-keygen -l names it, then the fingerprint).
    QString recordedKey() const;
    QString presentedKey() const;
    QString knownHostsFile() const;
    int line() const { return _change ? int(_change->line) : 0; }
    QString warning() const;

    // Opens the prompt when the failure is a changed host key; tells whether it did.
    bool offer(std::exception_ptr failure);
    // The cancel button: closes the prompt and changes nothing.
    Q_INVOKABLE void dismiss();
    // Replaces the old records of the prompt's host and port, in the file that holds them, by
    // a record of the key the dialog showed (KnownHostsStore::trustHostKey), and closes the
    // prompt. The action run again then accepts that key only: a server that shows yet
    // another key meets the dialog again. The result says whether it could, and why not.
    QCoro::Task<ssh::ForgetResult> forget();

signals:
    void changed();

private:
    std::optional<ssh::HostKeyChange> _change;
};

} // namespace sshclock
