#pragma once

// The home screen's rows, one per saved server: its check box, its clock as the server card
// shows it (time, offset, when read), and while a sync runs its progress, afterwards its
// result. The screen state (date_times.h) fills it; QML draws it through the roles below.

#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "clock_probe.h"
#include "config_manager.h"

namespace sshclock {

class ServerListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by DateTimes")
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

public:
    enum Role {
        LabelRole = Qt::UserRole + 1, // "USER@HOST:PORT"
        CheckedRole,
        TimeRole,   // the server's clock now, or "读取中..." / the read failure
        OffsetRole, // "服务器比本机快 1.234 秒" and the detail line
        StatusRole, // "同步中..." while it runs; then the residual, the time set, or 失败
        FailedRole, // the status is a failure
        BusyRole,   // a read or a sync of this row runs
        ExplanationRole,
    };
    Q_ENUM(Role)

    struct Row {
        SSHConfig server;
        bool checked = true;
        bool reading = false;
        bool syncing = false;
        std::optional<ClockReading> clock;
        QString readFailure;
        QString status;
        bool failed = false;
        QString explanation;
        // The server refused the login the last time: nothing logs in again on its own (the
        // read after a sync skips it) until a press asks for it.
        bool loginRefused = false;
    };

    explicit ServerListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void setServers(std::vector<SSHConfig> servers);
    const std::vector<Row>& rows() const { return _rows; }
    const Row& row(int i) const { return _rows.at(std::size_t(i)); }
    // Changes one row and tells the view.
    template <class F> void update(int i, F&& change) {
        if (i < 0 || i >= int(_rows.size()))
            return;
        change(_rows[std::size_t(i)]);
        emit dataChanged(index(i), index(i));
    }
    // Every row's clock moves on (once a second).
    void tick();

    Q_INVOKABLE void setChecked(int row, bool checked);
    // The checked rows, in order.
    std::vector<int> checkedRows() const;

signals:
    void countChanged();

private:
    std::vector<Row> _rows;
};

} // namespace sshclock
