// A host application for the two-process store test, built on the public header and the shared
// library alone: it runs a number of short sessions, each of which stores its events offline at its
// end, while the session start posts what is stored. Two copies run at once in one working
// directory, as two instances of an application would.
//
// Usage: kelzo_storehost <post URL> <name> <sessions> <events per session>
// The name goes out as the user id and the user agent, so the server can tell the copies apart.
// Prints the number of events recorded.

#include "kelzoagent.h"

#include <QCoreApplication>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QThread>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 5) {
        std::fprintf(stderr, "usage: kelzo_storehost <post URL> <name> <sessions> <events per session>\n");
        return 2;
    }
    const QString name = arguments.at(2);
    const int sessions = arguments.at(3).toInt();
    const int eventsPerSession = arguments.at(4).toInt();

    KelzoAgent::setPostURL(arguments.at(1));
    KelzoAgent::setUserId(name);
    KelzoAgent::UserAgent(name);
    KelzoAgent::setFindLocation(false);

    int recorded = 0;
    for (int session = 0; session < sessions; ++session) {
        KelzoAgent::onStartSession(QStringLiteral("store-host-key"));
        ++recorded;
        for (int event = 0; event < eventsPerSession; ++event) {
            KelzoAgent::onPageView(QStringLiteral("%1-%2-%3").arg(name).arg(session).arg(event));
            ++recorded;
        }
        KelzoAgent::onEndSession(false);
        ++recorded;
        QCoreApplication::processEvents();
    }
    // The last session end posts what is stored and what is left, on this thread; the passes that
    // session starts began in the background get a moment to finish their posts before exit.
    KelzoAgent::onEndSession(true);
    ++recorded;
    QThread::msleep(500);
    std::printf("%d\n", recorded);
    return 0;
}
