/*
 * Plays notices in order: show() queues an entry and calls next() if the bar is idle, and each
 * timer timeout calls next() again until the queue is empty and the bar is blanked.
 */
#include "notices.h"

#include <QQmlEngine>

namespace sshclock {

Notices::Notices(QObject* parent) : QObject(parent) {
    _timer.setSingleShot(true);
    _timer.setInterval(4000);
    connect(&_timer, &QTimer::timeout, this, &Notices::next);
}

Notices* Notices::instance() {
    static Notices* s = new Notices();
    return s;
}

Notices* Notices::create(QQmlEngine*, QJSEngine*) {
    Notices* n = instance();
    // Without this the QML engine could take ownership and delete the object that C++ callers
    // still reach through instance().
    QQmlEngine::setObjectOwnership(n, QQmlEngine::CppOwnership);
    return n;
}

void Notices::show(const QString& text, Kind kind, const QString& detail) {
    emit posted(text, kind, detail);
    _queue.push_back({text, kind, detail});
    if (!_showing)
        next();
}

void Notices::next() {
    if (_queue.empty()) {
        _showing = false;
        _current = {};
        emit currentChanged();
        return;
    }
    _current = _queue.front();
    _queue.pop_front();
    _showing = true;
    _timer.start();
    emit currentChanged();
}

void Notices::clear() {
    _queue.clear();
    _timer.stop();
    _showing = false;
    _current = {};
    emit currentChanged();
}

} // namespace sshclock
