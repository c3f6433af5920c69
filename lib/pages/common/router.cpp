/*
 * Resolves a path against the table given to setRoutes(), which must be filled before navigate()
 * can succeed, and asks the window to switch by signal.
 */
#include "router.h"

#include <QQmlEngine>

#include "log.h"

namespace sshclock {

Router* Router::instance() {
    static Router* s = new Router();
    return s;
}

Router* Router::create(QQmlEngine*, QJSEngine*) {
    Router* r = instance();
    QQmlEngine::setObjectOwnership(r, QQmlEngine::CppOwnership);
    return r;
}

void Router::setRoutes(QMap<QString, QUrl> routes) {
    _routes = std::move(routes);
}

bool Router::navigate(const QString& path) {
    const QString wanted = path.isEmpty() ? QStringLiteral("/") : path;
    const auto it = _routes.constFind(wanted);
    if (it == _routes.constEnd()) {
        logLine(QStringLiteral("no route for path: ") + wanted);
        return false;
    }
    // Emitted even for the path already shown, so going from "/" to "/" requests a fresh screen;
    // only currentPathChanged is held back then.
    emit replaceRequested(it.value(), wanted);
    if (_currentPath != wanted) {
        _currentPath = wanted;
        emit currentPathChanged();
    }
    return true;
}

} // namespace sshclock
