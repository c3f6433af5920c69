#pragma once

// Navigation by path. The route table maps "/" and "/ssh" to their screens' QML files; a
// navigation asks the window's StackView (Main.qml) to replace its whole stack with the one
// screen, so the screen that is left and its state are destroyed and the one entered is new.

#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace sshclock {

class Router : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString currentPath READ currentPath NOTIFY currentPathChanged)

public:
    static Router* instance();
    static Router* create(QQmlEngine*, QJSEngine*);

    // Replaces the route table (path -> screen URL). Paths compare exactly, case included.
    void setRoutes(QMap<QString, QUrl> routes);
    const QMap<QString, QUrl>& routes() const { return _routes; }

    // Shows the screen of `path` in place of the current one; an empty path means "/".
    // A path that is not in the table changes nothing and returns false.
    Q_INVOKABLE bool navigate(const QString& path);

    QString currentPath() const { return _currentPath; }

signals:
    // Main.qml's StackView answers this with replace(null, url, {}, StackView.Immediate).
    void replaceRequested(const QUrl& url, const QString& path);
    void currentPathChanged();

private:
    explicit Router(QObject* parent = nullptr) : QObject(parent) {}

    QMap<QString, QUrl> _routes;
    QString _currentPath;
};

} // namespace sshclock
