// Host processes that end while the agent is busy: std::exit() with the application object alive,
// a return from main() without one, and a plug-in host that unloads the library while its
// application object lives on. Each host is a real child process that uses only the public header
// and the real shared library (tests/hosts/); the endpoint is a loopback server that never answers.

#include "childprocess.h"
#include "messagecatcher.h"
#include "testconnection.h"
#include "testhttpserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

// Far beyond what any of these hosts needs (sanitizer builds included); a host still running then
// has hung, and the test fails instead of waiting for it.
constexpr int hangMsecs = 20000;

struct StoredRows
{
    int rows = -1;          ///< -1: the file could not be read as the store
    QList<int> eventIds;    ///< every EventId of every stored batch, sorted
    QStringList eventNames; ///< in the same order as eventIds
};

/// Reads the offline store through a read-only connection of the test's own.
StoredRows readStore(const QString &file)
{
    StoredRows result;
    QStringList texts;
    if (!QFile::exists(file) || !TestConnection::readTexts(file, &texts))
        return result;
    result.rows = texts.size();
    QList<QPair<int, QString>> events;
    for (const QString &text : qAsConst(texts)) {
        const QJsonObject batch = QJsonDocument::fromJson(text.toUtf8()).object();
        for (const QJsonValue &event : batch.value(QStringLiteral("Events")).toArray()) {
            const QJsonObject object = event.toObject();
            events.append({object.value(QStringLiteral("EventId")).toInt(),
                           object.value(QStringLiteral("EventName")).toString()});
        }
    }
    std::sort(events.begin(), events.end());
    for (const auto &event : events) {
        result.eventIds.append(event.first);
        result.eventNames.append(event.second);
    }
    return result;
}

/// The post failures a host reported on its standard error, where Qt's default message handler
/// writes "kelzo.delivery: <message>".
QList<PostFailure> postFailuresIn(const QByteArray &errors)
{
    const QString prefix = QStringLiteral("kelzo.delivery: ");
    QStringList messages;
    for (const QString &line : QString::fromLocal8Bit(errors).split(QLatin1Char('\n'))) {
        if (line.startsWith(prefix))
            messages.append(line.mid(prefix.size()));
    }
    return postFailures(messages);
}

QList<int> range(int from, int to)
{
    QList<int> ids;
    for (int id = from; id < to; ++id)
        ids.append(id);
    return ids;
}

/// One run of a host process, driven over its stdin and stdout.
class HostRun
{
public:
    explicit HostRun(const QString &workDir)
    {
        process.setWorkingDirectory(workDir);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        // The delivery's warnings say what became of each post the host had under way.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QT_LOGGING_CONF"));
        environment.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("kelzo.delivery.warning=true"));
        process.setProcessEnvironment(environment);
    }
    ~HostRun()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(hangMsecs);
        }
    }

    bool start(const QString &program, const QStringList &arguments)
    {
        startHostProgram(process, program, arguments);
        return process.waitForStarted(hangMsecs);
    }

    /// Waits for one line of the host's output; empty when none came in time.
    QByteArray readLine() { return readChildLine(process, hangMsecs); }

    /// Tells the host to go on; false when it then did not end.
    bool goAndWaitForEnd()
    {
        process.write("go\n");
        process.closeWriteChannel();
        return waitForEnd();
    }

    bool waitForEnd() { return process.waitForFinished(hangMsecs); }

    bool exitedNormally() const { return process.exitStatus() == QProcess::NormalExit; }
    int exitCode() const { return process.exitCode(); }
    /// Everything the host wrote to its standard error so far.
    QByteArray errors()
    {
        errorOutput += process.readAllStandardError();
        return errorOutput;
    }

    QProcess process;
    QByteArray errorOutput;
};

} // namespace

class tst_ProcessLife : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void exitWithApplicationAlive_data();
    void exitWithApplicationAlive();
    void sessionEndKeepsEventsInFlight_data();
    void sessionEndKeepsEventsInFlight();
    void noApplicationObject();
    void unloadWhileApplicationLives_data();
    void unloadWhileApplicationLives();

private:
    QString storeFile() const { return workDir->filePath(QStringLiteral("KelzoAnalytics.db1")); }

    std::unique_ptr<QTemporaryDir> workDir;
    std::unique_ptr<TestHttpServer> server;
};

void tst_ProcessLife::init()
{
    workDir.reset(new QTemporaryDir);
    QVERIFY(workDir->isValid());
    server.reset(new TestHttpServer);
    server->setDefaultResponse(TestHttpServer::Response::acting(TestHttpServer::Behaviour::HangBeforeHeaders));
    QVERIFY(server->start());
}

void tst_ProcessLife::cleanup()
{
    server.reset();
    workDir.reset();
}

void tst_ProcessLife::exitWithApplicationAlive_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("storedRows");
    QTest::addColumn<QString>("flow"); // the post under way, as the delivery names it
    // A background post of the in-memory events waits for the endpoint.
    QTest::newRow("post of current events under way") << QStringLiteral("pending-post") << 0
                                                      << QStringLiteral("current events");
    // A session start's pass over three stored batches waits for the endpoint on the first one.
    QTest::newRow("post of stored rows under way") << QStringLiteral("stored-rows") << 3
                                                   << QStringLiteral("stored batch 1");
}

void tst_ProcessLife::exitWithApplicationAlive()
{
    QFETCH(QString, scenario);
    QFETCH(int, storedRows);
    QFETCH(QString, flow);

    HostRun host(workDir->path());
    QVERIFY(host.start(QStringLiteral(KELZO_EXIT_HOST_PATH), {scenario, server->url(), QStringLiteral("3")}));
    QCOMPARE(host.readLine(), QByteArrayLiteral("ready"));
    QVERIFY(server->waitForRequests(1, hangMsecs));

    QVERIFY2(host.goAndWaitForEnd(), "the host did not end");
    QVERIFY2(host.exitedNormally(), host.errors().constData());
    QCOMPARE(host.exitCode(), 3);
    // std::exit() abandoned the post under way rather than waiting for its 30 s limit, and no
    // other post started.
    // A current-events post that is cut off leaves events in memory that the exit handling has to
    // keep: a warning. A stored row stays stored for the next run: a stopped pass is no fault and
    // says nothing at warning level.
    const QList<PostFailure> failures = postFailuresIn(host.errors());
    if (flow.startsWith(QLatin1String("stored batch"))) {
        QVERIFY2(failures.isEmpty(), host.errors().constData());
    } else {
        QVERIFY2(failures.size() == 1, host.errors().constData());
        QCOMPARE(failures.first().flow, flow);
        QCOMPARE(failures.first().why, QStringLiteral("aborted: the agent is stopping"));
    }
    QCOMPARE(server->requestCount(), 1);
    // The abandoned post took nothing away from the store.
    QCOMPARE(readStore(storeFile()).rows, storedRows);
}

void tst_ProcessLife::sessionEndKeepsEventsInFlight_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::newRow("std::exit() after the session end") << QStringLiteral("end-exit");
    QTest::newRow("application object destroyed after the session end") << QStringLiteral("end-return");
}

void tst_ProcessLife::sessionEndKeepsEventsInFlight()
{
    QFETCH(QString, scenario);

    // Three events go out with PostEvents() and wait for an answer that never comes; then the host
    // records one more, ends the session (which stores what is not on its way) and ends.
    HostRun host(workDir->path());
    QVERIFY(host.start(QStringLiteral(KELZO_EXIT_HOST_PATH), {scenario, server->url(), QStringLiteral("0")}));
    QCOMPARE(host.readLine(), QByteArrayLiteral("ready"));
    QVERIFY(server->waitForRequests(1, hangMsecs));

    QVERIFY2(host.goAndWaitForEnd(), "the host did not end");
    QVERIFY2(host.exitedNormally(), host.errors().constData());
    QCOMPARE(host.exitCode(), 0);
    // The end of the process abandoned the post of the first three events rather than waiting for
    // its 30 s limit.
    const QList<PostFailure> failures = postFailuresIn(host.errors());
    QVERIFY2(failures.size() == 1, host.errors().constData());
    QCOMPARE(failures.first().flow, QStringLiteral("current events"));
    QCOMPARE(failures.first().why, QStringLiteral("aborted: the agent is stopping"));
    QCOMPARE(failures.first().stays, QStringLiteral("3 events stay undelivered"));

    // Every event recorded before onEndSession() returned is in the store, once.
    const StoredRows stored = readStore(storeFile());
    QCOMPARE(stored.eventIds, range(0, 5));
    QCOMPARE(stored.eventNames.last(), QStringLiteral("KZO_APP_SESSION_END"));
}

void tst_ProcessLife::noApplicationObject()
{
    // Without an application object no timer fires, so a post could never time out: it fails at
    // once instead, the session end stores the events, and the process ends.
    HostRun host(workDir->path());
    QVERIFY(host.start(QStringLiteral(KELZO_EXIT_HOST_PATH), {QStringLiteral("no-app"), server->url(), QStringLiteral("4")}));
    QCOMPARE(host.readLine(), QByteArrayLiteral("ended-session"));

    QVERIFY2(host.waitForEnd(), "the host did not end");
    QVERIFY2(host.exitedNormally(), host.errors().constData());
    QCOMPARE(host.exitCode(), 4);
    // Nothing was sent: there was nothing to wait for an answer with. The session end's post of
    // its four events was refused at once, and so was any post of the pass after it.
    QCOMPARE(server->requestCount(), 0);
    const QString refused = QStringLiteral("not sent: no QCoreApplication (a post waits for its reply in the "
                                           "application's event loop; create the application object first)");
    const QList<PostFailure> failures = postFailuresIn(host.errors());
    QVERIFY2(!failures.isEmpty(), host.errors().constData());
    QCOMPARE(failures.first().flow, QStringLiteral("current events"));
    QCOMPARE(failures.first().stays, QStringLiteral("4 events stay undelivered"));
    for (const PostFailure &failure : failures)
        QCOMPARE(failure.why, refused);
    const StoredRows stored = readStore(storeFile());
    QCOMPARE(stored.rows, 1);
    QCOMPARE(stored.eventIds, range(0, 4));
    QCOMPARE(stored.eventNames.last(), QStringLiteral("KZO_APP_SESSION_END"));
}

void tst_ProcessLife::unloadWhileApplicationLives_data()
{
    QTest::addColumn<bool>("answer");
    QTest::newRow("pass still waiting for the endpoint") << false;
    QTest::newRow("pass answered") << true;
}

void tst_ProcessLife::unloadWhileApplicationLives()
{
    QFETCH(bool, answer);
    if (answer)
        server->setDefaultResponse(TestHttpServer::Response::withStatus(200));

    HostRun host(workDir->path());
    QVERIFY(host.start(QStringLiteral(KELZO_UNLOAD_HOST_PATH),
                       {QStringLiteral(KELZO_AGENT_LIBRARY_PATH), server->url()}));
    QCOMPARE(host.readLine(), QByteArrayLiteral("ready"));
    QVERIFY(server->waitForRequests(1, hangMsecs));

    QVERIFY2(host.goAndWaitForEnd(), "the host did not end");
    // The library really went: nothing of it may run when the application object is destroyed.
    QCOMPARE(host.readLine(), QByteArrayLiteral("unloaded"));
    QVERIFY2(host.exitedNormally(), host.errors().constData());
    QCOMPARE(host.exitCode(), 0);
    // The unload abandoned a post still waiting rather than waiting for its 30 s limit. An answered
    // post has ended, unless the unload came just before the answer was read.
    const QList<PostFailure> failures = postFailuresIn(host.errors());
    QVERIFY2(answer ? failures.size() <= 1 : failures.size() == 1, host.errors().constData());
    for (const PostFailure &failure : failures) {
        QCOMPARE(failure.flow, QStringLiteral("current events"));
        QCOMPARE(failure.why, QStringLiteral("aborted: the agent is stopping"));
    }
    QCOMPARE(server->requestCount(), 1);
}

QTEST_GUILESS_MAIN(tst_ProcessLife)
#include "tst_processlife.moc"
