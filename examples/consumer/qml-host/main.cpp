// The QML host: C++ and QML of one process record into one agent. The C++ side records the first
// event, the QML side (Main.qml) the next ones through the module Kelzo.Agent, and the batch
// printed at the end holds both. As in the C++ host, no session starts, so nothing leaves the
// machine and no store file is written.
#include <KelzoAgent/kelzoagent.h>

#include <QCoreApplication>
#include <QQmlApplicationEngine>
#include <QTextStream>
#include <QUrl>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    KelzoAgent::setPostURL(QStringLiteral("http://127.0.0.1:9/AppAnalytics/"));
    KelzoAgent::onEvent(QStringLiteral("ConsumerStarted"), QStringLiteral("qml host"));

    // The module is found on the usual import path: Qt's own QML directory, or the directories
    // of QML2_IMPORT_PATH (Qt 5) or QML_IMPORT_PATH (Qt 6).
    QQmlApplicationEngine engine;
    engine.load(QUrl(QStringLiteral("qrc:/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;

    QTextStream(stdout) << KelzoAgent::ViewBatch() << '\n';
    return 0;
}
