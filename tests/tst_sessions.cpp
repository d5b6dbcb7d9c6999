/*
 * Drives the agent's public session calls from start to end and checks three places after them:
 * the events in memory, the rows of the offline store in a temporary working directory, and the
 * requests that reached a loopback server. A scripted platform supplies device facts, connection,
 * clock, position source and time limits, so expected values are known in advance. The agent is
 * one object for the whole process, and events or rows left by one test are the starting state of
 * the next, so the test order is part of the design. Background passes are waited for before their
 * effects are counted.
 */
#include "kelzoagent.h"

#include "kelzoagent_p.h"
#include "messagecatcher.h"
#include "scriptedsystemfacts.h"
#include "testconnection.h"
#include "testhttpserver.h"
#include "facadeplatform.h"
#include "testplatform.h"

#include "positioning.h"
#include "useragent.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNmeaPositionInfoSource>
#include <QSqlQuery>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <stdexcept>

// Makes the server's response type usable as a column of the test data;
// postNowNotAcceptedLosesNothing() fetches its endpoint behaviour that way.
Q_DECLARE_METATYPE(TestHttpServer::Response)

namespace {

// How many of the coming clock reads fail. Zero means the clock works, so a test that sets 1 gets
// a single failure and a working clock afterwards.
std::atomic<int> clockThrowsLeft{0};
// The clock handed to the platform in initTestCase(). The counter is lowered before the throw, so
// reading it back as 0 proves that the failure was really used up.
qint64 nowOrThrow()
{
    if (clockThrowsLeft.load() > 0) {
        --clockThrowsLeft;
        throw std::runtime_error("clock failed");
    }
    return QDateTime::currentMSecsSinceEpoch();
}

// Raised by the position source factory. It is not reset between tests: 0 before the first start,
// and still 1 after the second, shows that a later start creates no further source.
int positionSourcesCreated = 0;

// Text that is not a JSON object gives an empty object, so a broken batch shows up as a failed
// comparison of its fields.
QJsonObject batchObject(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

QJsonObject viewBatch()
{
    // The request bodies are compared as Latin-1 too. The texts these tests record are ASCII, for
    // which Latin-1 and the UTF-8 that the JSON parser expects are the same bytes.
    return batchObject(KelzoAgent::ViewBatch().toLatin1());
}

// Names in the order the batch holds them, so comparisons check order as well as content. An event
// without a name still takes a place in the list, as an empty string; the internal error of a
// failed start is such an event.
QStringList eventNames(const QJsonObject &batch)
{
    QStringList names;
    for (const QJsonValue &event : batch.value(QStringLiteral("Events")).toArray())
        names.append(event.toObject().value(QStringLiteral("EventName")).toString());
    return names;
}

// The stored batches, oldest first by id. The file name is relative, so this reads the store in
// the current working directory even while the agent's store folder is set elsewhere. An empty
// list also results when the store cannot be opened.
QStringList storedRows()
{
    QStringList rows;
    TestConnection connection(QStringLiteral("KelzoAnalytics.db1"), TestConnection::ReadWrite);
    if (connection.open()) {
        QSqlQuery query(QStringLiteral("SELECT jsonText FROM InAppJSON ORDER BY id"), connection.database());
        while (query.next())
            rows.append(query.value(0).toString());
    }
    return rows;
}

// Blocks until the delivery's posters have finished. Without it, a request count or a look at the
// store could come before a pass that a session start or PostEvents() set going.
void waitForBackgroundPasses()
{
    KelzoAgentPrivate::logger().delivery().waitForPosters();
}

} // namespace

// The agent under test is reached through the static KelzoAgent calls, and its internals through
// KelzoAgentPrivate::logger(). The members here are just the surroundings it runs in; they live as
// long as the whole test run.
class tst_Sessions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();

    // In this order: each builds on the process-wide agent that the previous ones left.
    void emptyKeyThrowsAndChangesNothing_data();
    void emptyKeyThrowsAndChangesNothing();
    void firstStartFillsSettingsAndProfile();
    void secondStartRefreshesOnlyWhatItShould();
    void endSessionStoresOffline();
    void endSessionWithoutStorageKeepsEvents();
    void startPostsStoredBatchesInBackground();
    void endSessionPostNowPostsStoredThenCurrent();
    void exceptionDuringStartIsRecorded();
    void postNowNotAcceptedLosesNothing_data();
    void postNowNotAcceptedLosesNothing();
    void postNowHasOneTimeLimitInTotal();
    void nestedEndSessionDoesNotDeadlock();
    void recordingBeforeAStartStartsNoPlatformWork();
    void storeFolderHoldsTheStoreAndTheInstallId();

private:
    /// onEndSession(true) with a post time limit of `limitMsecs`: the failed posts it reported.
    QList<PostFailure> endSessionPostingNow(int limitMsecs);

    // Declared before the facade object, which is built from it. Members are destroyed in reverse
    // order, so the facade lets go of the platform while that still exists.
    TestPlatform platform;
    FacadePlatform facadePlatform{platform};
    QTemporaryDir dir;
    QString previousDir;
    TestHttpServer server;
    // Created in initTestCase() and deleted in cleanupTestCase(). Tests change its answers between
    // starts and read which facts were asked for.
    ScriptedSystemFacts *facts = nullptr;
};

// Everything here has to be in place before the first start, because that start copies the
// version, device facts and operator into the settings and the profile. Slots run in the order of
// their declaration, so nothing resets the agent afterwards.
void tst_Sessions::initTestCase()
{
    QCoreApplication::setApplicationName(QStringLiteral("tst_sessions"));
    QCoreApplication::setApplicationVersion(QStringLiteral("3.1.4"));
    QVERIFY(dir.isValid());
    previousDir = QDir::currentPath();
    // The store's file name is relative, so the change of directory has to come before any call
    // that could open the store.
    QVERIFY(QDir::setCurrent(dir.path()));
    QVERIFY(server.start());

    ScriptedAnswers answers;
    // The first start is expected to turn this into the user id, as the hexadecimal MD5 digest of
    // the text.
    answers.imei = QStringLiteral("490154203237518");
    answers.manufacturer = QStringLiteral("Acme");
    answers.model = QStringLiteral("X1");
    answers.productName = QStringLiteral("Box");
    answers.operatingSystemVersion = QStringLiteral("12.4");
    answers.networkName = QStringLiteral("Net");
    answers.mobileCountryCode = QStringLiteral("262");
    answers.mobileNetworkCode = QStringLiteral("01");
    facts = new ScriptedSystemFacts(platform, answers);
    // A mobile bearer, reported in the batch as connection type OPERATOR with HSPA as the operator
    // connection type.
    platform.setConnection(BearerHSPA);
    platform.setClock(nowOrThrow);

    // A real source that never reports: the agent seeds nothing and waits.
    platform.setPositionSourceFactory([](QObject *parent) -> QGeoPositionInfoSource * {
        ++positionSourcesCreated;
        auto *source = new QNmeaPositionInfoSource(QNmeaPositionInfoSource::SimulationMode, parent);
        // The buffer is a child of the source, which reads from it without owning it; so both go
        // together when the source is deleted.
        auto *log = new QBuffer(source);
        log->open(QIODevice::ReadWrite);
        source->setDevice(log);
        return source;
    });

    KelzoAgent::setPostURL(server.url());
    // The normal limit for a post. endSessionPostingNow() shortens it for one call and then puts
    // this same value back, so the two numbers belong together.
    platform.setPostTimeoutMsecs(5000);
}

void tst_Sessions::cleanupTestCase()
{
    // A pass still running could use the platform, the facts or the server, so it has to end
    // before they are taken apart below.
    waitForBackgroundPasses();
    platform.setPositionSourceFactory(nullptr);
    platform.setClock(nullptr);
    delete facts;
    server.stop();
    QDir::setCurrent(previousDir);
}

// Runs before each test function and each data row. The wait comes first, so that a late request
// of the previous test is cleared with the others and not counted in the next one. The agent's
// events, settings and stored rows are deliberately left as they are.
void tst_Sessions::init()
{
    waitForBackgroundPasses();
    server.clearRequests();
    server.setDefaultResponse(TestHttpServer::Response::withStatus(200));
}

QList<PostFailure> tst_Sessions::endSessionPostingNow(int limitMsecs)
{
    platform.setPostTimeoutMsecs(limitMsecs);
    QList<PostFailure> failures;
    {
        // The warnings are caught in a scope of their own, around the one call whose failures
        // matter. The posts of onEndSession(true) run on this thread, so their warnings are there
        // when it returns.
        MessageCatcher catcher(QStringLiteral("kelzo.delivery.warning=true"));
        KelzoAgent::onEndSession(true);
        failures = postFailures(catcher.messages(QStringLiteral("kelzo.delivery")));
    }
    platform.setPostTimeoutMsecs(5000);
    return failures;
}

// The number picks the overload in the switch of the test. The first one is tried with both a null
// and an empty string, which are different QString values but both count as no key.
void tst_Sessions::emptyKeyThrowsAndChangesNothing_data()
{
    QTest::addColumn<int>("overload");
    QTest::addColumn<QString>("key");
    QTest::newRow("(key), null") << 0 << QString();
    QTest::newRow("(key), empty") << 0 << QStringLiteral("");
    QTest::newRow("(key, parameters)") << 1 << QString();
    QTest::newRow("(key, value, detail)") << 2 << QString();
    QTest::newRow("(key, value, detail, parameters)") << 3 << QString();
}

// Has to run before any start succeeds: the empty user agent, the empty user id and the count of 0
// position sources checked below would no longer hold after one.
void tst_Sessions::emptyKeyThrowsAndChangesNothing()
{
    QFETCH(int, overload);
    QFETCH(QString, key);
    const QString before = KelzoAgent::ViewBatch();
    const QMap<QString, QString> parameters{{QStringLiteral("a"), QStringLiteral("b")}};
    const char *thrown = nullptr;
    try {
        switch (overload) {
        case 0: KelzoAgent::onStartSession(key); break;
        case 1: KelzoAgent::onStartSession(key, parameters); break;
        case 2: KelzoAgent::onStartSession(key, QStringLiteral("v"), QStringLiteral("d")); break;
        case 3: KelzoAgent::onStartSession(key, QStringLiteral("v"), QStringLiteral("d"), parameters); break;
        }
    } catch (const char *message) {
        thrown = message;
    }
    QVERIFY(thrown);
    QCOMPARE(QByteArray(thrown), QByteArray("Api key not specified"));
    QCOMPARE(KelzoAgent::ViewBatch(), before);
    QVERIFY(KelzoAgentPrivate::logger().settings().getUserAgent().isEmpty());
    QCOMPARE(KelzoAgent::getUserId(), QString());
    QCOMPARE(positionSourcesCreated, 0);
    waitForBackgroundPasses();
    QCOMPARE(server.requestCount(), 0);
}

void tst_Sessions::firstStartFillsSettingsAndProfile()
{
    KelzoAgent::setApplicationVersion(QStringLiteral(""));
    KelzoAgent::onStartSession(QStringLiteral("key-1"));
    waitForBackgroundPasses();

    const QString deviceId = QString::fromLatin1(
        QCryptographicHash::hash("490154203237518", QCryptographicHash::Md5).toHex());
    QCOMPARE(KelzoAgent::getUserId(), deviceId);
    QCOMPARE(KelzoAgent::getApplicationVersion(), QStringLiteral("3.1.4"));
    const QString userAgent = KelzoAgentPrivate::logger().settings().getUserAgent();
    QCOMPARE(userAgent, buildUserAgent(platform));
    QVERIFY(userAgent.contains(QStringLiteral("AcmeX1")));
    QVERIFY(userAgent.contains(QStringLiteral("tst_sessions/3.1.4")));
    QCOMPARE(positionSourcesCreated, 1);

    const QJsonObject batch = viewBatch();
    QCOMPARE(batch.value(QStringLiteral("SDKType")).toInt(), 7);
    QCOMPARE(batch.value(QStringLiteral("SDKVersion")).toString(), QStringLiteral("1.2.0"));
    QCOMPARE(batch.value(QStringLiteral("ApplicationId")).toString(), QStringLiteral("key-1"));
    QCOMPARE(batch.value(QStringLiteral("ApplicationVersion")).toString(), QStringLiteral("3.1.4"));
    QCOMPARE(batch.value(QStringLiteral("UserId")).toString(), deviceId);
    QCOMPARE(batch.value(QStringLiteral("SessionRestartTime")).toInt(), 10);
    QCOMPARE(batch.value(QStringLiteral("LocationSource")).toString(), QStringLiteral("GPS"));
    QCOMPARE(batch.value(QStringLiteral("ConnectionType")).toString(), QStringLiteral("OPERATOR"));
    QCOMPARE(batch.value(QStringLiteral("OperatorConnectionType")).toString(), QStringLiteral("HSPA"));
    QCOMPARE(batch.value(QStringLiteral("DeviceBrand")).toString(), QStringLiteral("Acme"));
    QCOMPARE(batch.value(QStringLiteral("DeviceMake")).toString(), QStringLiteral("Acme"));
    QCOMPARE(batch.value(QStringLiteral("DeviceModel")).toString(), QStringLiteral("X1"));
    QCOMPARE(batch.value(QStringLiteral("DeviceVersion")).toString(QStringLiteral("missing")), QString());
    QCOMPARE(batch.value(QStringLiteral("Product")).toString(), QStringLiteral("Box"));
    QCOMPARE(batch.value(QStringLiteral("OperatingSystemVersion")).toString(), QStringLiteral("12.4"));
    QCOMPARE(batch.value(QStringLiteral("OperatorName")).toString(), QStringLiteral("Net"));
    QCOMPARE(batch.value(QStringLiteral("SIM")).toString(), QStringLiteral("Net"));
    QCOMPARE(batch.value(QStringLiteral("CountryISO")).toString(), QStringLiteral("262"));
    QCOMPARE(batch.value(QStringLiteral("Operator")).toString(), QStringLiteral("01"));
    QCOMPARE(batch.value(QStringLiteral("IsRoaming")).toBool(true), false);

    const QJsonArray events = batch.value(QStringLiteral("Events")).toArray();
    QCOMPARE(events.size(), 1);
    const QJsonObject start = events.first().toObject();
    QCOMPARE(start.value(QStringLiteral("EventName")).toString(), QStringLiteral("KZO_APP_SESSION_START"));
    QCOMPARE(start.value(QStringLiteral("EventValue")).toString(), QString());
    QCOMPARE(start.value(QStringLiteral("EventDetail")).toString(), QString());
    QCOMPARE(start.value(QStringLiteral("EventParameters")).toArray().size(), 0);
    // The session start's own pass posts stored batches only, and there are none.
    QCOMPARE(server.requestCount(), 0);
    QVERIFY(QFile::exists(QStringLiteral("KelzoAnalytics.db1")));
}

void tst_Sessions::secondStartRefreshesOnlyWhatItShould()
{
    const QString userId = KelzoAgent::getUserId();
    const QString userAgent = KelzoAgentPrivate::logger().settings().getUserAgent();
    facts->answers.networkName = QStringLiteral("Roamer");
    facts->answers.networkStatus = NetworkStatus::Roaming;
    facts->queries.clear();
    KelzoAgent::setContinueSessionSeconds(30);
    KelzoAgent::setApplicationType(QStringLiteral("tv"));

    KelzoAgent::onStartSession(QStringLiteral("key-2"), {{QStringLiteral("p"), QStringLiteral("1")}});

    const QJsonObject batch = viewBatch();
    QCOMPARE(batch.value(QStringLiteral("ApplicationId")).toString(), QStringLiteral("key-2"));
    QCOMPARE(batch.value(QStringLiteral("OperatorName")).toString(), QStringLiteral("Roamer"));
    QCOMPARE(batch.value(QStringLiteral("IsRoaming")).toBool(), true);
    QCOMPARE(batch.value(QStringLiteral("SessionRestartTime")).toInt(), 30);
    QCOMPARE(batch.value(QStringLiteral("ApplicationType")).toString(), QStringLiteral("tv"));
    QCOMPARE(KelzoAgent::getUserId(), userId);
    QCOMPARE(KelzoAgentPrivate::logger().settings().getUserAgent(), userAgent);
    // The host's user id is kept, so the device id is not even read again; no second source.
    QVERIFY(!facts->queries.contains(QStringLiteral("imei")));
    QCOMPARE(facts->liveObjects, 0);
    QCOMPARE(positionSourcesCreated, 1);
    QCOMPARE(eventNames(batch), (QStringList{QStringLiteral("KZO_APP_SESSION_START"),
                                             QStringLiteral("KZO_APP_SESSION_START")}));
    facts->answers.networkStatus = NetworkStatus::HomeNetwork;
}

void tst_Sessions::endSessionStoresOffline()
{
    KelzoAgent::onPageView(QStringLiteral("Home"));
    KelzoAgent::onEndSession();

    QCOMPARE(eventNames(viewBatch()), QStringList());
    const QStringList rows = storedRows();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(eventNames(batchObject(rows.first().toLatin1())),
             (QStringList{QStringLiteral("KZO_APP_SESSION_START"), QStringLiteral("KZO_APP_SESSION_START"),
                          QStringLiteral("KZO_APP_PAGEVIEW"), QStringLiteral("KZO_APP_SESSION_END")}));
    waitForBackgroundPasses();
    QCOMPARE(server.requestCount(), 0);
}

void tst_Sessions::endSessionWithoutStorageKeepsEvents()
{
    KelzoAgent::setUseOfflineStorage(false);
    KelzoAgent::onEndSession(false, QStringLiteral("v"), QStringLiteral("d"));
    KelzoAgent::setUseOfflineStorage(true);

    QCOMPARE(eventNames(viewBatch()), QStringList{QStringLiteral("KZO_APP_SESSION_END")});
    QCOMPARE(storedRows().size(), 1);
    QCOMPARE(server.requestCount(), 0);
}

void tst_Sessions::startPostsStoredBatchesInBackground()
{
    const QString stored = storedRows().value(0);
    QVERIFY(!stored.isEmpty());
    KelzoAgent::onStartSession(QStringLiteral("key-3"));
    waitForBackgroundPasses();

    QCOMPARE(server.requestCount(), 1);
    QCOMPARE(server.requests().first().body, stored.toLatin1());
    QCOMPARE(storedRows(), QStringList());
    // The new session-start event is not posted by the start itself.
    QCOMPARE(eventNames(viewBatch()),
             (QStringList{QStringLiteral("KZO_APP_SESSION_END"), QStringLiteral("KZO_APP_SESSION_START")}));
}

void tst_Sessions::endSessionPostNowPostsStoredThenCurrent()
{
    // One stored row (from an end without postNow), then a foreground end that posts.
    KelzoAgent::onEndSession(false);
    const QStringList rows = storedRows();
    QCOMPARE(rows.size(), 1);
    server.clearRequests();
    KelzoAgent::onSearch(QStringLiteral("q"));
    KelzoAgent::onEndSession(true, {{QStringLiteral("why"), QStringLiteral("done")}});

    // Both posts happened on this thread before the call returned.
    const QList<TestHttpServer::Request> requests = server.requests();
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.at(0).body, rows.first().toLatin1());
    QCOMPARE(eventNames(batchObject(requests.at(1).body)),
             (QStringList{QStringLiteral("KZO_APP_SEARCH"), QStringLiteral("KZO_APP_SESSION_END")}));
    QCOMPARE(storedRows(), QStringList());
    QCOMPARE(eventNames(viewBatch()), QStringList());
}

void tst_Sessions::exceptionDuringStartIsRecorded()
{
    // The platform fails during the start (its clock, when the session-start event is stamped):
    // the start records an internal error, and the steps after the failed one (the session-start
    // event, the background pass) do not run.
    clockThrowsLeft = 1;
    KelzoAgent::onStartSession(QStringLiteral("key-4"));
    QCOMPARE(clockThrowsLeft.load(), 0);
    const QJsonArray events = viewBatch().value(QStringLiteral("Events")).toArray();
    QCOMPARE(events.size(), 1);
    const QJsonObject event = events.first().toObject();
    QCOMPARE(event.value(QStringLiteral("EventName")).toString(), QString());
    QCOMPARE(event.value(QStringLiteral("ErrorLevel")).toInt(), -1);
    QCOMPARE(event.value(QStringLiteral("EventValue")).toString(), QStringLiteral("clock failed"));
}

void tst_Sessions::postNowNotAcceptedLosesNothing_data()
{
    QTest::addColumn<TestHttpServer::Response>("answer");
    QTest::addColumn<bool>("offlineStorage");
    QTest::addColumn<QString>("failure"); // what ended the post, as the delivery reports it; empty: the time limit
    const auto hung = TestHttpServer::Response::acting(TestHttpServer::Behaviour::HangBeforeHeaders);
    QTest::newRow("hung endpoint") << hung << true << QString();
    QTest::newRow("endpoint rejects") << TestHttpServer::Response::withStatus(503) << true << QStringLiteral("HTTP status 503");
    QTest::newRow("hung endpoint, offline storage off") << hung << false << QString();
}

void tst_Sessions::postNowNotAcceptedLosesNothing()
{
    QFETCH(TestHttpServer::Response, answer);
    QFETCH(bool, offlineStorage);
    QFETCH(QString, failure);
    QCOMPARE(storedRows(), QStringList());
    KelzoAgent::onEvent(QStringLiteral("before-hang"));
    const QStringList pending = eventNames(viewBatch());
    const QStringList ended = pending + QStringList{QStringLiteral("KZO_APP_SESSION_END")};
    server.setDefaultResponse(answer);
    KelzoAgent::setUseOfflineStorage(offlineStorage);
    constexpr int limit = 700;
    const QList<PostFailure> failures = endSessionPostingNow(limit);
    KelzoAgent::setUseOfflineStorage(true);

    // One post (no stored rows), of the current events, ended by the endpoint's answer or by the
    // session end's time limit: no more than the limit of one post.
    QCOMPARE(server.requestCount(), 1);
    QCOMPARE(failures.size(), 1);
    QCOMPARE(failures.first().flow, QStringLiteral("current events"));
    QCOMPARE(failures.first().url, server.url());
    QCOMPARE(failures.first().stays, QStringLiteral("%1 events stay undelivered").arg(ended.size()));
    if (failure.isEmpty()) {
        const int waited = timedOutAfter(failures.first().why);
        QVERIFY2(waited > 0 && waited <= limit, qPrintable(failures.first().why));
    } else {
        QCOMPARE(failures.first().why, failure);
    }
    if (offlineStorage) {
        // Kept as a session end without postNow keeps them: one stored batch.
        QCOMPARE(eventNames(viewBatch()), QStringList());
        const QStringList rows = storedRows();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(eventNames(batchObject(rows.first().toLatin1())), ended);
    } else {
        QCOMPARE(eventNames(viewBatch()), ended);
        QCOMPARE(storedRows(), QStringList());
    }

    server.setDefaultResponse(TestHttpServer::Response::withStatus(200));
    server.clearRequests();
    KelzoAgent::PostEvents();
    waitForBackgroundPasses();
    QCOMPARE(server.requestCount(), 1);
    QCOMPARE(eventNames(batchObject(server.requests().first().body)), ended);
    QCOMPARE(eventNames(viewBatch()), QStringList());
    QCOMPARE(storedRows(), QStringList());
}

void tst_Sessions::postNowHasOneTimeLimitInTotal()
{
    // Two stored rows and the current events against an endpoint that never answers: the session
    // end spends one post time limit in all, not one per post.
    for (int i = 0; i < 2; ++i) {
        KelzoAgent::onEvent(QStringLiteral("stored-%1").arg(i));
        KelzoAgent::onEndSession();
    }
    const QStringList stored = storedRows();
    QCOMPARE(stored.size(), 2);
    KelzoAgent::onEvent(QStringLiteral("current"));
    server.setDefaultResponse(TestHttpServer::Response::acting(TestHttpServer::Behaviour::HangBeforeHeaders));
    constexpr int limit = 1500;
    const QList<PostFailure> failures = endSessionPostingNow(limit);

    // The first row used up the limit. Each post waits for what is left of it, in whole
    // milliseconds, so the second row may still get a sliver of time or be refused with none left;
    // the current events, which had no time left, were not sent. The limits the posts were given
    // add up to no more than the one limit.
    QVERIFY2(failures.size() == 2 || failures.size() == 3, qPrintable(QString::number(failures.size())));
    QVERIFY2(server.requestCount() < 3, qPrintable(QString::number(server.requestCount())));
    QCOMPARE(server.requests().first().body, stored.first().toLatin1());
    const QString spent = QStringLiteral("not sent: the session end's time limit is spent");
    QVERIFY2(failures.first().flow.startsWith(QLatin1String("stored batch ")), qPrintable(failures.first().flow));
    int given = timedOutAfter(failures.first().why);
    QVERIFY2(given > 0, qPrintable(failures.first().why));
    int sent = 1;
    if (failures.size() == 3) {
        const PostFailure &second = failures.at(1);
        QVERIFY2(second.flow.startsWith(QLatin1String("stored batch ")), qPrintable(second.flow));
        const int sliver = timedOutAfter(second.why);
        if (sliver > 0) {
            given += sliver;
            ++sent;
        } else {
            QCOMPARE(second.why, spent);
        }
    }
    QCOMPARE(failures.last().flow, QStringLiteral("current events"));
    QCOMPARE(failures.last().why, spent);
    QCOMPARE(failures.last().stays, QStringLiteral("2 events stay undelivered"));
    QVERIFY2(given <= limit, qPrintable(QStringLiteral("the posts were given %1 ms in all").arg(given)));
    QVERIFY(server.requestCount() <= sent);
    const QStringList rows = storedRows();
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows.mid(0, 2), stored);
    QCOMPARE(eventNames(batchObject(rows.at(2).toLatin1())),
             (QStringList{QStringLiteral("current"), QStringLiteral("KZO_APP_SESSION_END")}));
    QCOMPARE(eventNames(viewBatch()), QStringList());

    // The next pass posts all three, oldest first.
    server.setDefaultResponse(TestHttpServer::Response::withStatus(200));
    server.clearRequests();
    KelzoAgent::PostEvents();
    waitForBackgroundPasses();
    QCOMPARE(server.requestCount(), 3);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(server.requests().at(i).body, rows.at(i).toLatin1());
    QCOMPARE(storedRows(), QStringList());
}

void tst_Sessions::nestedEndSessionDoesNotDeadlock()
{
    // The outer end's post waits in a nested loop; a host timer fires in it and ends the session
    // again on the same thread.
    TestHttpServer::Response slow = TestHttpServer::Response::withStatus(200);
    slow.delayMsecs = 400;
    server.setDefaultResponse(slow);
    bool nestedRan = false;
    QTimer::singleShot(50, [&nestedRan] {
        KelzoAgent::onEndSession(true, QStringLiteral("nested"), QString());
        nestedRan = true;
    });
    KelzoAgent::onEndSession(true, QStringLiteral("outer"), QString());

    QVERIFY(nestedRan);
    QCOMPARE(server.requestCount(), 1);
    // The outer batch left; the nested call's event waits for the next pass, nothing is lost.
    const QJsonArray left = viewBatch().value(QStringLiteral("Events")).toArray();
    QCOMPARE(left.size(), 1);
    QCOMPARE(left.first().toObject().value(QStringLiteral("EventValue")).toString(), QStringLiteral("nested"));
    const QJsonArray sent = batchObject(server.requests().first().body).value(QStringLiteral("Events")).toArray();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().toObject().value(QStringLiteral("EventValue")).toString(), QStringLiteral("outer"));
}

void tst_Sessions::recordingBeforeAStartStartsNoPlatformWork()
{
    // Following the connection is platform work (Qt 5 waits up to 2 s for its bearer plug-ins,
    // Qt 6 loads its back-end on the calling thread): events before a session start carry the
    // best-known answer, "no connection known" here, and only the start begins the watch.
    TestPlatform counted;
    ScriptedSystemFacts countedFacts(counted, facts->answers);
    counted.setConnection(BearerWLAN);
    {
        FacadePlatform facade(counted);
        KelzoAgent::onEvent(QStringLiteral("before"));
        KelzoAgent::onPageView(QStringLiteral("page"));
        KelzoAgent::onError(QStringLiteral("E1"));
        QCOMPARE(counted.connectionWatchStarts(), 0);
        QCOMPARE(counted.connectionQueries(), 0);

        KelzoAgent::onStartSession(QStringLiteral("key-counted"));
        waitForBackgroundPasses();
        QCOMPARE(counted.connectionWatchStarts(), 1);
        QCOMPARE(counted.connectionQueries(), 0);
        QCOMPARE(counted.connectionFollowers(), 1);
        KelzoAgent::onEvent(QStringLiteral("after"));

        // Whatever earlier rows left undelivered comes first; these are the last five.
        const QJsonObject batch = viewBatch();
        const QJsonArray events = batch.value(QStringLiteral("Events")).toArray();
        QVERIFY(events.size() >= 5);
        QStringList connections;
        for (int i = events.size() - 5; i < events.size(); ++i) {
            const QJsonObject event = events.at(i).toObject();
            connections << event.value(QStringLiteral("EventName")).toString() + QLatin1Char(' ')
                               + event.value(QStringLiteral("ConnectionType")).toString();
        }
        QCOMPARE(connections, QStringList({QStringLiteral("before OTHER"), QStringLiteral("KZO_APP_PAGEVIEW OTHER"),
                                           QStringLiteral("KZO_APP_ERROR OTHER"),
                                           QStringLiteral("KZO_APP_SESSION_START WIFI"),
                                           QStringLiteral("after WIFI")}));
        QCOMPARE(batch.value(QStringLiteral("ConnectionType")).toString(), QStringLiteral("WIFI"));
        KelzoAgent::onEndSession(false);
        waitForBackgroundPasses();
    }
    // Handed back, the facade follows `counted` no more.
    QCOMPARE(counted.connectionFollowers(), 0);
}

QTEST_GUILESS_MAIN(tst_Sessions)
#include "tst_sessions.moc"

// The store goes where the host says, a folder made on first use; with the random install id on,
// an empty user id is filled from the file kept beside the store, the same at every start.
void tst_Sessions::storeFolderHoldsTheStoreAndTheInstallId()
{
    QTemporaryDir appData;
    QVERIFY(appData.isValid());
    const QString folder = appData.path() + QStringLiteral("/data/not-yet-there");
    const int rowsInWorkingDirectory = storedRows().size();
    const QString userBefore = KelzoAgent::getUserId();
    QCOMPARE(KelzoAgent::getStoreFolder(), QString());
    QCOMPARE(KelzoAgent::getUseRandomInstallId(), false);

    KelzoAgent::setStoreFolder(folder);
    KelzoAgent::setUseRandomInstallId(true);
    KelzoAgent::setUserId(QString());
    QCOMPARE(KelzoAgent::getStoreFolder(), folder);
    KelzoAgent::onStartSession(QStringLiteral("key-folder"));
    waitForBackgroundPasses();

    const QString id = KelzoAgent::getUserId();
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(id).hasMatch(), qPrintable(id));
    const QString deviceDigest = QString::fromLatin1(
        QCryptographicHash::hash(QByteArrayLiteral("490154203237518"), QCryptographicHash::Md5).toHex());
    QVERIFY(id != deviceDigest);
    QFile kept(folder + QStringLiteral("/KelzoInstallId"));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromLatin1(kept.readAll().trimmed()), id);

    KelzoAgent::onPageView(QStringLiteral("in the folder"));
    KelzoAgent::onEndSession();
    QVERIFY(QFile::exists(folder + QStringLiteral("/KelzoAnalytics.db1")));
    QCOMPARE(storedRows().size(), rowsInWorkingDirectory);
    QCOMPARE(server.requestCount(), 0);

    // The next start posts the batch stored in the folder, and takes the same id from the file.
    KelzoAgent::setUserId(QString());
    KelzoAgent::onStartSession(QStringLiteral("key-folder"));
    waitForBackgroundPasses();
    QCOMPARE(KelzoAgent::getUserId(), id);
    QCOMPARE(server.requestCount(), 1);
    const QJsonObject posted = batchObject(server.requests().first().body);
    QCOMPARE(posted.value(QStringLiteral("UserId")).toString(), id);
    QVERIFY(eventNames(posted).contains(QStringLiteral("KZO_APP_PAGEVIEW")));

    KelzoAgent::setStoreFolder(QString());
    KelzoAgent::setUseRandomInstallId(false);
    KelzoAgent::setUserId(userBefore);
}
