#pragma once

// The 操作记录 screen's state: the record of sets (sync_history.h), newest first, each entry as
// a title line (when, which server, what) and a detail line (offset before, time asked, the
// residual read back or the error, the hardware clock). Read once when the screen opens.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "sync_history.h"

namespace sshclock {

class SyncHistoryView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Each element: {title, detail, failed}.
    Q_PROPERTY(QVariantList entries READ entries CONSTANT)

public:
    explicit SyncHistoryView(QObject* parent = nullptr);

    QVariantList entries() const { return _entries; }

    static QString titleOf(const sync_history::Entry& entry);
    static QString detailOf(const sync_history::Entry& entry);

private:
    QVariantList _entries;
};

} // namespace sshclock
