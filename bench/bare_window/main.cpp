// The baseline for the app's start-up figures: a bare Qt Quick window with the Material style,
// the same size and the same kind of content (an app bar and a label), nothing else.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle("Material");
    QQmlApplicationEngine engine;
    engine.load(QUrl("qrc:/BareWindow/Main.qml"));
    if (engine.rootObjects().isEmpty())
        return 1;
    return app.exec();
}
