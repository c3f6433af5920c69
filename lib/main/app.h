#pragma once

// Start-up of the desktop app, shared by main() and the start-up tests.

#include <QMap>
#include <QString>
#include <QUrl>

class QGuiApplication;
class QQmlApplicationEngine;

namespace sshclock::app {

// Names, style, fixed zh_CN locale with Qt's own zh_CN texts (qtbase), and the one font setup:
// the application font that every window and control inherits (Main.qml sets none). Call once the
// QGuiApplication exists and before any QML engine is made.
void configure(QGuiApplication& app);

// "/" -> the home screen, "/ssh" -> the settings screen.
QMap<QString, QUrl> routes();

// Installs the route table and loads Main.qml into `engine`; the window opens on "/".
// Returns false when the window could not be made.
bool load(QQmlApplicationEngine& engine);

// Asks the credential store once without waiting; a failure is one log line, nothing more.
void checkCredentialStore();

} // namespace sshclock::app
