/*
 * Serves the server rows to a Qt view, building the time and offset texts from each row's stored
 * reading whenever the view asks. The time text therefore advances between readings, provided
 * tick() makes the view ask again.
 */
#include "server_list_model.h"

#include "server_card.h"

namespace sshclock {

int ServerListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: rows have no children, so a valid parent has none to count.
    return parent.isValid() ? 0 : int(_rows.size());
}

QVariant ServerListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= int(_rows.size()))
        return {};
    const Row& r = _rows[std::size_t(index.row())];
    switch (role) {
    case LabelRole:
        return serverLabel(r.server);
    case CheckedRole:
        return r.checked;
    case TimeRole:
        // A stored reading wins over the other states, so the clock keeps running during a new
        // read; a failed read clears it and the failure text then shows.
        if (r.clock)
            return server_card::serverTimeAt(*r.clock, localNowNs());
        if (r.reading)
            return QStringLiteral("读取中...");
        return r.readFailure.isEmpty() ? QString() : QStringLiteral("读取失败: ") + r.readFailure;
    case OffsetRole: {
        if (!r.clock)
            return QString();
        const server_card::CardTexts texts = server_card::textsFor(*r.clock);
        return texts.offset + QStringLiteral(" · ") + texts.detail;
    }
    case StatusRole:
        return r.syncing ? QStringLiteral("同步中...") : r.status;
    case FailedRole:
        return r.failed;
    case BusyRole:
        return r.reading || r.syncing;
    case ExplanationRole:
        return r.explanation;
    default:
        return {};
    }
}

QHash<int, QByteArray> ServerListModel::roleNames() const {
    return {{LabelRole, "label"},       {CheckedRole, "checked"},        {TimeRole, "timeText"},
            {OffsetRole, "offsetText"}, {StatusRole, "status"},          {FailedRole, "failed"},
            {BusyRole, "busy"},         {ExplanationRole, "explanation"}};
}

void ServerListModel::setServers(std::vector<SSHConfig> servers) {
    // The reset makes the view drop its old indexes. New rows start checked and without a reading.
    beginResetModel();
    _rows.clear();
    for (SSHConfig& server : servers) {
        Row row;
        row.server = std::move(server);
        _rows.push_back(std::move(row));
    }
    endResetModel();
    emit countChanged();
}

void ServerListModel::tick() {
    // With no rows, index(0) would be invalid. Naming only TimeRole spares the view from
    // refetching the other texts.
    if (!_rows.empty())
        emit dataChanged(index(0), index(int(_rows.size()) - 1), {TimeRole});
}

void ServerListModel::setChecked(int row, bool checked) {
    update(row, [checked](Row& r) { r.checked = checked; });
}

std::vector<int> ServerListModel::checkedRows() const {
    std::vector<int> out;
    // Gives ascending row positions, so checked, unchecked, checked yields {0, 2}; they hold only
    // until setServers replaces the rows.
    for (std::size_t i = 0; i < _rows.size(); ++i)
        if (_rows[i].checked)
            out.push_back(int(i));
    return out;
}

} // namespace sshclock
