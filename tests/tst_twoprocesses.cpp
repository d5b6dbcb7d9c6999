// Two copies of a host application, each its own process on the public header and the shared
// library, run at once in one working directory against a loopback collector: every event each
// of them records arrives exactly once, and no stored row goes out from both.
//
// KELZO_STORE_ROUNDS sets the number of sessions each copy runs (default 10); each session stores
// its events as one row at its end and its start posts what is stored.

#include "childprocess.h"
#include "testconnection.h"
#include "testhttpserver.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

constexpr int eventsPerSession = 4;
const QStringList hostNames{QStringLiteral("host-a"), QStringLiteral("host-b")};

// Adds the EventId of every event of a batch text whose UserId is host to times.
void countEvents(const QByteArray &batch, const QString &host, QHash<int, int> *times)
{
    const QJsonObject document = QJsonDocument::fromJson(batch).object();
    if (document.value(QStringLiteral("UserId")).toString() != host)
        return;
    const QJsonArray events = document.value(QStringLiteral("Events")).toArray();
    for (const QJsonValue &event : events)
        ++(*times)[event.toObject().value(QStringLiteral("EventId")).toInt()];
}

} // namespace

class tst_TwoProcesses : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyEventOnceNoRowFromBoth();
    void rowTakenAtOnceByAnotherPass();
    void claimOfAKilledProcessIsTakenOver();
};

void tst_TwoProcesses::everyEventOnceNoRowFromBoth()
{
    const int sessions = qEnvironmentVariableIsSet("KELZO_STORE_ROUNDS") ? qEnvironmentVariableIntValue("KELZO_STORE_ROUNDS") : 10;
    QVERIFY(sessions > 0);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    TestHttpServer server;
    // A short delay keeps posts of both copies in flight at the same time.
    TestHttpServer::Response accepted = TestHttpServer::Response::withStatus(200);
    accepted.delayMsecs = 10;
    server.setDefaultResponse(accepted);
    QVERIFY(server.start());

    auto startHost = [&](const QString &name, int count) {
        auto host = std::make_unique<QProcess>();
        host->setWorkingDirectory(dir.path());
        host->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        startHostProgram(*host, QStringLiteral(KELZO_STORE_HOST_PATH),
                    {server.url(), name, QString::number(count), QString::number(eventsPerSession)});
        return host;
    };
    const int timeout = 60000 + sessions * 2000;
    std::vector<std::unique_ptr<QProcess>> hosts;
    for (const QString &name : hostNames)
        hosts.push_back(startHost(name, sessions));
    QHash<QString, int> recorded;
    for (int i = 0; i < int(hosts.size()); ++i) {
        QVERIFY2(hosts[i]->waitForFinished(timeout), "a host did not finish");
        QCOMPARE(hosts[i]->exitStatus(), QProcess::NormalExit);
        QCOMPARE(hosts[i]->exitCode(), 0);
        recorded.insert(hostNames.at(i), hosts[i]->readAllStandardOutput().trimmed().toInt());
        QCOMPARE(recorded.value(hostNames.at(i)), sessions * (eventsPerSession + 2) + 1);
    }
    // A third run with no session of its own posts whatever the two left stored.
    auto drain = startHost(QStringLiteral("drain"), 0);
    QVERIFY(drain->waitForFinished(timeout));
    QCOMPARE(drain->exitCode(), 0);
    QCOMPARE(TestConnection::rowCount(QDir(dir.path()).filePath(QStringLiteral("KelzoAnalytics.db1"))), 0);

    // Every request counts: the server accepts them all.
    QHash<QString, QHash<int, int>> seen; // host -> EventId -> times accepted
    QHash<QByteArray, QSet<QByteArray>> postersOfBody;
    QHash<QByteArray, int> postsOfBody;
    for (const TestHttpServer::Request &request : server.requests()) {
        const QJsonObject batch = QJsonDocument::fromJson(request.body).object();
        const QString host = batch.value(QStringLiteral("UserId")).toString();
        if (!hostNames.contains(host))
            continue;
        const QJsonArray events = batch.value(QStringLiteral("Events")).toArray();
        for (const QJsonValue &event : events)
            ++seen[host][event.toObject().value(QStringLiteral("EventId")).toInt()];
        postersOfBody[request.body].insert(request.header("User-Agent"));
        ++postsOfBody[request.body];
    }
    int lost = 0;
    int duplicated = 0;
    for (const QString &host : hostNames) {
        for (int id = 0; id < recorded.value(host); ++id) {
            const int times = seen.value(host).value(id);
            if (times == 0)
                ++lost;
            else if (times > 1)
                ++duplicated;
        }
    }
    int fromBoth = 0;
    int postedTwice = 0;
    for (auto it = postsOfBody.cbegin(); it != postsOfBody.cend(); ++it) {
        if (it.value() > 1)
            ++postedTwice;
        if (postersOfBody.value(it.key()).size() > 1)
            ++fromBoth;
    }
    qInfo("%d sessions per process, %d events recorded, %d batches accepted: %d events lost, %d events "
          "accepted more than once, %d batches posted more than once (%d by both processes)",
          sessions, recorded.value(hostNames.at(0)) + recorded.value(hostNames.at(1)), int(postsOfBody.size()),
          lost, duplicated, postedTwice, fromBoth);
    QCOMPARE(lost, 0);
    QCOMPARE(duplicated, 0);
    QCOMPARE(postedTwice, 0);
}

// The pass of another process may post and delete a stored row in the moment between its insert
// and the storing process's read-back. Its events are then on their way: the host must neither
// store them again nor post them. A trigger in the file plays that pass, without its timing: it
// moves every new row at once into a table of its own, the rows "posted elsewhere".
void tst_TwoProcesses::rowTakenAtOnceByAnotherPass()
{
    constexpr int sessions = 3;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString storePath = QDir(dir.path()).filePath(QStringLiteral("KelzoAnalytics.db1"));
    {
        TestConnection writer(storePath, TestConnection::ReadWrite);
        QVERIFY(writer.open());
        QSqlQuery query(writer.database());
        QVERIFY(query.exec(QStringLiteral("CREATE TABLE InAppJSON(id INTEGER PRIMARY KEY, jsonText VARCHAR(8000))")));
        QVERIFY(query.exec(QStringLiteral("CREATE TABLE PostedElsewhere(jsonText TEXT)")));
        QVERIFY(query.exec(QStringLiteral("CREATE TRIGGER TakenAtOnce AFTER INSERT ON InAppJSON BEGIN "
                                          "INSERT INTO PostedElsewhere(jsonText) VALUES (NEW.jsonText); "
                                          "DELETE FROM InAppJSON WHERE id = NEW.id; END")));
    }

    TestHttpServer server;
    QVERIFY(server.start());
    const QString name = QStringLiteral("host-a");
    QProcess host;
    host.setWorkingDirectory(dir.path());
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    startHostProgram(host, QStringLiteral(KELZO_STORE_HOST_PATH),
               {server.url(), name, QString::number(sessions), QString::number(eventsPerSession)});
    QVERIFY2(host.waitForFinished(60000), "the host did not finish");
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 0);
    const int recorded = host.readAllStandardOutput().trimmed().toInt();
    QCOMPARE(recorded, sessions * (eventsPerSession + 2) + 1);

    QHash<int, int> times; // EventId -> times it left the host, posted here or taken elsewhere
    int taken = 0;
    {
        TestConnection reader(storePath);
        QVERIFY(reader.open());
        QSqlQuery query(reader.database());
        QVERIFY(query.exec(QStringLiteral("SELECT jsonText FROM PostedElsewhere")));
        while (query.next()) {
            ++taken;
            countEvents(query.value(0).toString().toLatin1(), name, &times);
        }
    }
    for (const TestHttpServer::Request &request : server.requests())
        countEvents(request.body, name, &times);

    int lost = 0;
    int duplicated = 0;
    for (int id = 0; id < recorded; ++id) {
        if (times.value(id) == 0)
            ++lost;
        else if (times.value(id) > 1)
            ++duplicated;
    }
    qInfo("%d rows taken elsewhere, %d posts: %d events lost, %d events sent more than once", taken,
          server.requestCount(), lost, duplicated);
    QCOMPARE(taken, sessions);
    QCOMPARE(lost, 0);
    QCOMPARE(duplicated, 0);
}

// A process killed while it posts the stored rows leaves its lock file behind; the next process
// takes it over and posts the rows.
void tst_TwoProcesses::claimOfAKilledProcessIsTakenOver()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString storePath = QDir(dir.path()).filePath(QStringLiteral("KelzoAnalytics.db1"));
    const QByteArray stored("{\n \"Events\" : [\n\n ],\n \"UserId\" : \"stored-before\"\n}");
    {
        TestConnection writer(storePath, TestConnection::ReadWrite);
        QVERIFY(writer.open());
        QSqlQuery query(writer.database());
        QVERIFY(query.exec(QStringLiteral("CREATE TABLE InAppJSON(id INTEGER PRIMARY KEY, jsonText VARCHAR(8000))")));
        QVERIFY(query.prepare(QStringLiteral("INSERT INTO InAppJSON (id, jsonText) VALUES (NULL, ?)")));
        query.addBindValue(QString::fromLatin1(stored));
        QVERIFY(query.exec());
    }

    TestHttpServer server;
    // The first post of the stored row never gets an answer: its process is killed meanwhile.
    server.setResponder([](const TestHttpServer::Request &request, int index) {
        if (index == 0 && request.body.contains("stored-before"))
            return TestHttpServer::Response::acting(TestHttpServer::Behaviour::HangBeforeHeaders);
        return TestHttpServer::Response::withStatus(200);
    });
    QVERIFY(server.start());
    auto run = [&](const QString &name, int sessions) {
        auto host = std::make_unique<QProcess>();
        host->setWorkingDirectory(dir.path());
        host->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        startHostProgram(*host, QStringLiteral(KELZO_STORE_HOST_PATH),
                    {server.url(), name, QString::number(sessions), QString::number(eventsPerSession)});
        return host;
    };
    auto victim = run(QStringLiteral("victim"), 1);
    QVERIFY(server.waitForRequests(1, 30000));
    QCOMPARE(server.requests().first().body, stored);
    const QString lockPath = storePath + QStringLiteral(".lock");
    QVERIFY(QFile::exists(lockPath));
    victim->kill();
    QVERIFY(victim->waitForFinished(10000));
    QVERIFY(QFile::exists(lockPath));

    auto drain = run(QStringLiteral("drain"), 0);
    QVERIFY(drain->waitForFinished(60000));
    QCOMPARE(drain->exitCode(), 0);
    int storedPosts = 0;
    for (const TestHttpServer::Request &request : server.requests()) {
        if (request.body == stored)
            ++storedPosts;
    }
    QCOMPARE(storedPosts, 2);
    QCOMPARE(TestConnection::rowCount(storePath), 0);
    QVERIFY(!QFile::exists(lockPath));
}

QTEST_GUILESS_MAIN(tst_TwoProcesses)
#include "tst_twoprocesses.moc"
