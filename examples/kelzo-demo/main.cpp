// kelzo-demo: starts a session, reports one event of every family, shows the batch and ends the
// session, either storing the batch offline or posting it to a collection endpoint.
//
// The agent reports no status, so the demo tells what happened from what it can observe: the
// events of the batch before and after the session end, and the offline file.

#include <kelzoagent.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTextStream>
#include <QVariant>

namespace {

using Parameters = QMap<QString, QString>;

const QString offlineFileName = QStringLiteral("KelzoAnalytics.db1");

enum ExitCode { Success = 0, SetupFailed = 1, DeliveryFailed = 2, BatchUnreadable = 3 };

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

QTextStream &err()
{
    static QTextStream stream(stderr);
    return stream;
}

/// Number of events in the batch the agent would send now; -1 when the text is not a batch.
int pendingEventCount(const QString &batchText)
{
    const QJsonDocument document = QJsonDocument::fromJson(batchText.toUtf8());
    const QJsonValue events = document.object().value(QStringLiteral("Events"));
    return events.isArray() ? events.toArray().size() : -1;
}

/// The EventTime of the batch's first event, as the batch text writes it; empty without events.
QString firstEventTime(const QString &batchText)
{
    const QJsonDocument document = QJsonDocument::fromJson(batchText.toUtf8());
    const QJsonArray events = document.object().value(QStringLiteral("Events")).toArray();
    return events.isEmpty() ? QString() : events.first().toObject().value(QStringLiteral("EventTime")).toString();
}

/// Whether a batch in the offline file holds an event recorded at eventTime (read-only look).
bool storedBatchHolds(const QString &file, const QString &eventTime)
{
    if (eventTime.isEmpty() || !QFileInfo::exists(file))
        return false;
    const QString connectionName = QStringLiteral("kelzo-demo-reader");
    bool found = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
        db.setDatabaseName(file);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            QSqlQuery query(db);
            query.prepare(QStringLiteral("SELECT COUNT(*) FROM InAppJSON WHERE instr(jsonText, ?) > 0"));
            query.addBindValue(QStringLiteral("\"EventTime\" : \"%1\"").arg(eventTime));
            found = query.exec() && query.next() && query.value(0).toInt() > 0;
            query.finish();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(connectionName);
    return found;
}

/// One event of every family, each with parameters; returns how many were reported.
int reportEvents()
{
    const QString place = QStringLiteral("Café Zürich");

    KelzoAgent::onEvent(QStringLiteral("DEMO_ORDER"), QStringLiteral("espresso"), QStringLiteral("menu"),
                        Parameters{{QStringLiteral("place"), place}, {QStringLiteral("price"), QStringLiteral("3.50")}});
    KelzoAgent::onPageView(QStringLiteral("Home"), QStringLiteral("start page"),
                           Parameters{{QStringLiteral("section"), QStringLiteral("news")}});
    KelzoAgent::onSearch(QStringLiteral("coffee"), QStringLiteral("search box"),
                         Parameters{{QStringLiteral("near"), place}, {QStringLiteral("results"), QStringLiteral("12")}});
    KelzoAgent::onIdle(QStringLiteral("screen locked"),
                       Parameters{{QStringLiteral("reason"), QStringLiteral("timeout")}});
    KelzoAgent::onResume(QStringLiteral("screen unlocked"),
                         Parameters{{QStringLiteral("idleSeconds"), QStringLiteral("42")}});
    KelzoAgent::onDemandVideoStart(QStringLiteral("Coffee origins"), QStringLiteral("episode 3"),
                                   Parameters{{QStringLiteral("position"), QStringLiteral("0")}});
    KelzoAgent::onDemandVideoStop(QStringLiteral("Coffee origins"), QStringLiteral("episode 3"),
                                  Parameters{{QStringLiteral("position"), QStringLiteral("1520")}});
    KelzoAgent::onLiveVideoStart(QStringLiteral("News 24"), QStringLiteral("live"),
                                 Parameters{{QStringLiteral("studio"), place}});
    KelzoAgent::onLiveVideoStop(QStringLiteral("News 24"), QStringLiteral("live"),
                                Parameters{{QStringLiteral("watchedSeconds"), QStringLiteral("95")}});
    KelzoAgent::onError(QStringLiteral("E_MENU_LOAD"), QStringLiteral("Could not load the menu"),
                        QStringLiteral("menu page"), Parameters{{QStringLiteral("place"), place}});
    return 10;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kelzo-demo"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Demo host of the Kelzo agent: starts a session, reports one event of every family, prints\n"
        "the batch and ends the session. Without --post-url the events are stored offline in\n"
        "DIR/KelzoAnalytics.db1 and no server is contacted; with --post-url the stored batches and\n"
        "the new events are posted to URL (for example the address kelzo-collector prints).\n"
        "Exit status: 0 delivered, 1 setup failed, 2 not delivered, 3 the batch could not be read."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption dirOption(QStringLiteral("dir"),
        QStringLiteral("Working directory; the offline file goes there (default: the current one)."),
        QStringLiteral("DIR"));
    const QCommandLineOption postOption(QStringLiteral("post-url"),
        QStringLiteral("Post to URL at the session end instead of storing offline."), QStringLiteral("URL"));
    const QCommandLineOption keyOption(QStringLiteral("key"),
        QStringLiteral("Application key (default: demo-key)."), QStringLiteral("KEY"), QStringLiteral("demo-key"));
    const QCommandLineOption locationOption(QStringLiteral("with-location"),
        QStringLiteral("Track the device position (off by default: without a position service the\n"
                       "agent would wait for a fix that never comes)."));
    parser.addOptions({dirOption, postOption, keyOption, locationOption});
    parser.process(app);

    if (parser.isSet(dirOption)) {
        const QString dir = parser.value(dirOption);
        if (!QDir().mkpath(dir) || !QDir::setCurrent(dir)) {
            err() << "kelzo-demo: cannot use " << dir << " as working directory" << Qt::endl;
            return SetupFailed;
        }
    }
    const QString offlineFile = QDir::current().absoluteFilePath(offlineFileName);
    const bool postNow = parser.isSet(postOption);
    const QString postUrl = parser.value(postOption);
    out() << "kelzo-demo: working directory " << QDir::currentPath() << Qt::endl;

    KelzoAgent::setFindLocation(parser.isSet(locationOption));
    KelzoAgent::setUseOfflineStorage(true);
    // Session start posts the batches stored earlier, in the background, to the post URL. Set it
    // first so that they go to the chosen endpoint; an offline run sets an empty one, which fails
    // at once without touching the network and leaves the stored batches where they are.
    KelzoAgent::setPostURL(postNow ? postUrl : QString());

    const QString delivery = postNow ? QStringLiteral("post") : QStringLiteral("offline");
    try {
        KelzoAgent::onStartSession(parser.value(keyOption), Parameters{{QStringLiteral("delivery"), delivery}});
    } catch (const char *message) {
        err() << "kelzo-demo: session not started: " << message << Qt::endl;
        return SetupFailed;
    }
    const int reported = reportEvents();

    const QString batch = KelzoAgent::ViewBatch();
    const int pending = pendingEventCount(batch);
    if (pending < 0) {
        err() << "kelzo-demo: the agent returned no readable batch" << Qt::endl;
        return BatchUnreadable;
    }
    out() << "Session started with key \"" << parser.value(keyOption) << "\" (location "
          << (parser.isSet(locationOption) ? "on" : "off") << "); " << reported << " events reported." << Qt::endl
          << "Batch the agent would send now (" << pending << " events):" << Qt::endl
          << batch << Qt::endl;

    KelzoAgent::onEndSession(postNow);

    // The session end adds one event; whatever is still in the batch afterwards was not delivered.
    const int ended = pending + 1;
    const int left = pendingEventCount(KelzoAgent::ViewBatch());
    if (left < 0) {
        err() << "kelzo-demo: the agent returned no readable batch after the session end" << Qt::endl;
        return BatchUnreadable;
    }
    const bool fileExists = QFileInfo::exists(offlineFile);

    if (postNow) {
        if (left > 0) {
            err() << "kelzo-demo: posting to " << postUrl << " failed: " << left << " of " << ended
                  << " events were not delivered; they are lost when the demo exits." << Qt::endl;
            return DeliveryFailed;
        }
        // Events that the endpoint did not accept are stored offline instead.
        if (storedBatchHolds(offlineFile, firstEventTime(batch))) {
            err() << "kelzo-demo: posting to " << postUrl << " failed: " << ended << " of " << ended
                  << " events were not delivered; they are stored offline in " << offlineFile
                  << " for a later run." << Qt::endl;
            return DeliveryFailed;
        }
        out() << "Session ended: " << ended << " events posted to " << postUrl << "." << Qt::endl
              << "Any batches stored by earlier runs were sent before them; a stored batch stays in "
              << offlineFile << " until the endpoint accepts it." << Qt::endl;
        return Success;
    }
    if (left > 0) {
        err() << "kelzo-demo: storing offline in " << offlineFile << " failed: " << left << " of " << ended
              << " events were not stored; they are lost when the demo exits." << Qt::endl;
        return DeliveryFailed;
    }
    if (!fileExists) {
        err() << "kelzo-demo: the events left the agent, but " << offlineFile << " does not exist." << Qt::endl;
        return DeliveryFailed;
    }
    out() << "Session ended: " << ended << " events stored offline as one batch in " << offlineFile << "."
          << Qt::endl
          << "Run again with --post-url URL to post the stored batch." << Qt::endl;
    return Success;
}
