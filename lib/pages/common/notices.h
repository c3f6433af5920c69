#pragma once

// The window's transient notice bar: one line at a time, 4 seconds each, queued one after
// another. Green marks a successful sync, red a failed sync or save; everything else uses the
// toolkit's default colour. Screens post through Notices::instance(); the QML NoticeBar draws
// `current` and calls nothing back.

#include <deque>

#include <QObject>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace sshclock {

class Notices : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString text READ text NOTIFY currentChanged)
    // A second line under the text (a failure's explanation, a key just recorded); may be empty.
    Q_PROPERTY(QString detail READ detail NOTIFY currentChanged)
    Q_PROPERTY(Kind kind READ kind NOTIFY currentChanged)
    Q_PROPERTY(bool showing READ showing NOTIFY currentChanged)

public:
    enum class Kind { Default, Success, Failure };
    Q_ENUM(Kind)

    static Notices* instance();
    static Notices* create(QQmlEngine*, QJSEngine*);

    // Queues one notice; it shows at once when nothing else is showing. `detail` is drawn on a
    // line of its own under the text, which stays exactly as given.
    Q_INVOKABLE void show(const QString& text, sshclock::Notices::Kind kind = Kind::Default,
                          const QString& detail = {});

    QString text() const { return _current.text; }
    QString detail() const { return _current.detail; }
    Kind kind() const { return _current.kind; }
    bool showing() const { return _showing; }
    int queued() const { return int(_queue.size()); }

    // How long each notice stays; tests shorten it.
    void setDuration(int ms) { _timer.setInterval(ms); }
    // Drops everything (tests).
    void clear();

signals:
    void currentChanged();
    // Every notice as it is posted, for tests and logs.
    void posted(const QString& text, sshclock::Notices::Kind kind, const QString& detail);

private:
    explicit Notices(QObject* parent = nullptr);
    void next();

    struct Entry {
        QString text;
        Kind kind = Kind::Default;
        QString detail;
    };
    std::deque<Entry> _queue;
    Entry _current;
    bool _showing = false;
    QTimer _timer;
};

} // namespace sshclock
