/*
 * Turns the stored record of sets into texts for the screen. The constructor reads the entries
 * once and passes each through titleOf and detailOf into a map, so sets recorded later show only
 * in a new view.
 */
#include "sync_history_view.h"

#include <QDateTime>
#include <QStringList>

#include "clock_math.h"
#include "screen_services.h"

namespace sshclock {

namespace {

QString actionName(const QString& action) {
    if (action == QLatin1String("set-time"))
        return QStringLiteral("同步时间到服务器");
    if (action == QLatin1String("set-now"))
        return QStringLiteral("同步为本机当前时间");
    if (action == QLatin1String("undo"))
        return QStringLiteral("撤销");
    // An action without a wording here is shown as it is stored.
    return action;
}

// Signed: a server behind this computer had a negative offset, and the record says which way.
QString millisText(double ms) {
    const QString magnitude = QString::fromStdString(clock::millisText(std::int64_t(ms * 1e6), 1));
    // Tells whether the text is all zeros and one point: "0.0" has 2 zeros and 3 characters, so a
    // tiny negative offset gets no minus sign, while "10.0" has 2 zeros in 4 characters and keeps
    // its sign.
    const bool zero = magnitude.count(QLatin1Char('0')) + 1 == magnitude.size();
    return ms < 0 && !zero ? QLatin1Char('-') + magnitude : magnitude;
}

} // namespace

SyncHistoryView::SyncHistoryView(QObject* parent) : QObject(parent) {
    // An empty path in the services means the default record.
    const QString path = screenServices().historyPath;
    for (const sync_history::Entry& e :
         sync_history::readNewestFirst(path.isEmpty() ? sync_history::defaultPath() : path)) {
        QVariantMap item;
        item.insert(QStringLiteral("title"), titleOf(e));
        item.insert(QStringLiteral("detail"), detailOf(e));
        item.insert(QStringLiteral("failed"), !e.error.isEmpty());
        _entries.append(item);
    }
}

QString SyncHistoryView::titleOf(const sync_history::Entry& e) {
    const QDateTime when = QDateTime::fromString(e.when, Qt::ISODateWithMs);
    // A time that does not parse is shown as stored, so the entry still has its title.
    const QString time = when.isValid()
                             ? when.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                             : e.when;
    return time + QStringLiteral(" · ") + e.server + QStringLiteral(" · ") + actionName(e.action);
}

QString SyncHistoryView::detailOf(const sync_history::Entry& e) {
    QStringList parts;
    if (e.offsetBeforeMs)
        parts << QStringLiteral("之前偏差 ") + millisText(*e.offsetBeforeMs) +
                     QStringLiteral(" 毫秒");
    if (!e.asked.isEmpty())
        parts << QStringLiteral("设置为 ") + e.asked;
    // An error wins over a residual; with neither, as after a picked-time set that did not fail,
    // the line just says the time was set.
    if (!e.error.isEmpty())
        parts << QStringLiteral("失败: ") + e.error;
    else if (e.residualMs)
        parts << QStringLiteral("读回偏差 ") + millisText(*e.residualMs) + QStringLiteral(" 毫秒");
    else
        parts << QStringLiteral("已设置");
    if (e.hwclock)
        parts << QStringLiteral("已写入硬件时钟");
    return parts.join(QStringLiteral(" · "));
}

} // namespace sshclock
