// What a host sees of delivery without logging: the delivery status object's report of each batch
// and its count of undelivered events, the post time limit setting, and automatic delivery. The
// agent is driven through its public calls against a loopback server and real SQLite files in a
// fresh working directory.

#include "kelzoagent.h"
#include "kelzodeliverystatus.h"

#include "facadeplatform.h"
#include "messagecatcher.h"
#include "testhttpserver.h"
#include "testplatform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <mutex>

#include <unistd.h>

namespace {

int eventsInBody(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object().value(QStringLiteral("Events")).toArray().size();
}

// How the working directory keeps the store from being opened.
enum class StoreBlock { None, DirectoryInItsPlace, ReadOnlyDirectory };

} // namespace

Q_DECLARE_METATYPE(StoreBlock)

class tst_DeliveryStatus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    // Runs first: nothing has changed the settings yet.
    void automaticDeliveryIsOffByDefault();
    void reportsEachBatch_data();
    void reportsEachBatch();
    void reportsStoredBatchPostedLater();
    void countsUndeliveredEvents();
    void postTimeLimitSetting();
    void automaticDeliveryByCount();
    void automaticDeliveryByTime();
    void automaticDeliveryWhenQuitting();

private:
    void recordEvents(int count);
    void deliverEverything();

    std::unique_ptr<TestPlatform> platform;
    std::unique_ptr<FacadePlatform> facadePlatform;
    std::unique_ptr<QTemporaryDir> workDir;
    QString previousDir;
    std::unique_ptr<TestHttpServer> server;

    /// What the status object reported so far, as text.
    QStringList reported() const
    {
        std::lock_guard<std::mutex> lock(reportsMutex);
        return reports;
    }
    void report(const QString &text)
    {
        std::lock_guard<std::mutex> lock(reportsMutex);
        reports.append(text);
    }
    // Guards reports: the reports come on the threads that ran the flows, directly connected, so
    // that their hand-over to the test's thread is a lock the thread checker sees.
    mutable std::mutex reportsMutex;
    QStringList reports;
};

void tst_DeliveryStatus::initTestCase()
{
    platform = std::make_unique<TestPlatform>();
    platform->setConnection(BearerEthernet);
    facadePlatform = std::make_unique<FacadePlatform>(*platform);
    KelzoAgentPrivate::logger().followConnection();

    KelzoDeliveryStatus *status = KelzoAgent::deliveryStatus();
    QVERIFY(status);
    QCOMPARE(status->thread(), QCoreApplication::instance()->thread());
    QCOMPARE(KelzoAgent::deliveryStatus(), status);
    connect(
        status, &KelzoDeliveryStatus::batchAccepted, this,
        [this](int events) { report(QStringLiteral("accepted %1").arg(events)); }, Qt::DirectConnection);
    connect(
        status, &KelzoDeliveryStatus::batchRefused, this,
        [this](int events, int status, const QString &reason) {
            report(QStringLiteral("refused %1 %2 %3").arg(events).arg(status).arg(reason));
        },
        Qt::DirectConnection);
    connect(
        status, &KelzoDeliveryStatus::batchStored, this,
        [this](int events) { report(QStringLiteral("stored %1").arg(events)); }, Qt::DirectConnection);
    connect(
        status, &KelzoDeliveryStatus::batchSetAside, this,
        [this](int events, const QString &reason) {
            report(QStringLiteral("set aside %1 %2").arg(events).arg(reason));
        },
        Qt::DirectConnection);
}

void tst_DeliveryStatus::cleanupTestCase()
{
    KelzoAgentPrivate::logger().delivery().waitForPosters();
    facadePlatform.reset();
    platform.reset();
}

void tst_DeliveryStatus::init()
{
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(workDir->path()));
    server = std::make_unique<TestHttpServer>();
    QVERIFY(server->start());
    KelzoAgent::setPostURL(server->url());
    KelzoAgent::setUseOfflineStorage(true);
    std::lock_guard<std::mutex> lock(reportsMutex);
    reports.clear();
}

void tst_DeliveryStatus::cleanup()
{
    KelzoAgent::setAutoPost(false);
    KelzoAgentPrivate::logger().delivery().waitForPosters();
    QDir::setCurrent(workDir->path());
    QFile::setPermissions(workDir->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    deliverEverything();
    server.reset();
    QDir::setCurrent(previousDir);
    workDir.reset();
}

void tst_DeliveryStatus::recordEvents(int count)
{
    for (int i = 0; i < count; ++i)
        KelzoAgent::onEvent(QStringLiteral("Tapped"), QString::number(i));
}

// What a test left undelivered is delivered now, so that the next one starts with none.
void tst_DeliveryStatus::deliverEverything()
{
    TestHttpServer sink;
    QVERIFY(sink.start());
    KelzoAgent::setPostURL(sink.url());
    KelzoAgentPrivate::postEventsNow(true, false);
    QCOMPARE(KelzoAgent::deliveryStatus()->undeliveredEvents(), 0);
}

void tst_DeliveryStatus::automaticDeliveryIsOffByDefault()
{
    QCOMPARE(KelzoAgent::getAutoPost(), false);
    QCOMPARE(KelzoAgent::getAutoPostEventCount(), 50);
    QCOMPARE(KelzoAgent::getAutoPostSeconds(), 30);
    QCOMPARE(KelzoAgent::getPostTimeoutSeconds(), 30);
    // More events than the default count: a pass would have been started on a poster, which the
    // wait joins, and its post would have reached the server by then.
    recordEvents(120);
    KelzoAgentPrivate::logger().delivery().waitForPosters();
    QCOMPARE(server->requestCount(), 0);
    QCOMPARE(KelzoAgent::deliveryStatus()->undeliveredEvents(), 120);
}

void tst_DeliveryStatus::reportsEachBatch_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("endSession");
    QTest::addColumn<StoreBlock>("block");
    QTest::addColumn<QString>("expected");

    // Three events; a session end adds its own.
    QTest::newRow("post accepted") << 200 << false << StoreBlock::None << QStringLiteral("accepted 3");
    QTest::newRow("post refused with 404")
        << 404 << false << StoreBlock::None << QStringLiteral("refused 3 404 HTTP status 404");
    QTest::newRow("post refused with 503")
        << 503 << false << StoreBlock::None << QStringLiteral("refused 3 503 HTTP status 503");
    QTest::newRow("stored at session end") << 200 << true << StoreBlock::None << QStringLiteral("stored 4");
    QTest::newRow("store cannot be opened: a directory in its place")
        << 200 << true << StoreBlock::DirectoryInItsPlace
        << QStringLiteral("set aside 4 the store could not be opened");
    QTest::newRow("store cannot be opened: read-only working directory")
        << 200 << true << StoreBlock::ReadOnlyDirectory
        << QStringLiteral("set aside 4 the store could not be opened");
}

void tst_DeliveryStatus::reportsEachBatch()
{
    QFETCH(int, answer);
    QFETCH(bool, endSession);
    QFETCH(StoreBlock, block);
    QFETCH(QString, expected);

    if (block == StoreBlock::ReadOnlyDirectory && geteuid() == 0)
        QSKIP("root writes into a read-only directory; the row with a directory in the store's place covers it");
    if (block == StoreBlock::DirectoryInItsPlace)
        QVERIFY(QDir().mkdir(QStringLiteral("KelzoAnalytics.db1")));
    if (block == StoreBlock::ReadOnlyDirectory)
        QVERIFY(QFile::setPermissions(workDir->path(), QFile::ReadOwner | QFile::ExeOwner));

    server->setDefaultResponse(TestHttpServer::Response::withStatus(answer));
    recordEvents(3);
    if (endSession)
        KelzoAgent::onEndSession();
    else
        KelzoAgent::PostEvents();
    QTRY_COMPARE_WITH_TIMEOUT(reported(), QStringList{expected}, 20000);
    // The same again with the report in: nothing else was reported meanwhile.
    KelzoAgentPrivate::logger().delivery().waitForPosters();
    QCOMPARE(reported(), QStringList{expected});
}

void tst_DeliveryStatus::reportsStoredBatchPostedLater()
{
    recordEvents(2);
    KelzoAgent::onEndSession();
    QCOMPARE(reported(), QStringList{QStringLiteral("stored 3")});
    server->setDefaultResponse(TestHttpServer::Response::withStatus(404));
    KelzoAgent::PostEvents();
    QTRY_COMPARE_WITH_TIMEOUT(reported().size(), 2, 20000);
    QCOMPARE(reported().at(1), QStringLiteral("refused 3 404 HTTP status 404"));
    server->setDefaultResponse(TestHttpServer::Response::withStatus(200));
    KelzoAgent::PostEvents();
    QTRY_COMPARE_WITH_TIMEOUT(reported().size(), 3, 20000);
    QCOMPARE(reported().at(2), QStringLiteral("accepted 3"));
}

void tst_DeliveryStatus::countsUndeliveredEvents()
{
    KelzoDeliveryStatus *status = KelzoAgent::deliveryStatus();
    QSignalSpy changed(status, &KelzoDeliveryStatus::undeliveredEventsChanged);
    QCOMPARE(status->undeliveredEvents(), 0);
    QCOMPARE(status->property("undeliveredEvents").toInt(), 0);

    recordEvents(5);
    QCOMPARE(status->undeliveredEvents(), 5);
    // Announced once for the five, on the status object's thread.
    QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 20000);
    QCOMPARE(status->property("undeliveredEvents").toInt(), 5);

    // Refused: the events stay undelivered.
    server->setDefaultResponse(TestHttpServer::Response::withStatus(404));
    KelzoAgent::PostEvents();
    QTRY_COMPARE_WITH_TIMEOUT(reported().size(), 1, 20000);
    QCOMPARE(status->undeliveredEvents(), 5);

    server->setDefaultResponse(TestHttpServer::Response::withStatus(200));
    const int changesBefore = changed.size();
    KelzoAgent::PostEvents();
    QTRY_COMPARE_WITH_TIMEOUT(status->undeliveredEvents(), 0, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(changed.size() > changesBefore, 20000);
}

void tst_DeliveryStatus::postTimeLimitSetting()
{
    KelzoAgent::setPostTimeoutSeconds(1);
    QCOMPARE(KelzoAgent::getPostTimeoutSeconds(), 1);
    // A server that reads the request and never answers: only the limit ends the post.
    server->setDefaultResponse(TestHttpServer::Response::acting(TestHttpServer::Behaviour::HangBeforeHeaders));
    {
        MessageCatcher catcher(QStringLiteral("kelzo.delivery.warning=true"));
        recordEvents(2);
        KelzoAgent::PostEvents();
        QTRY_COMPARE_WITH_TIMEOUT(reported(), QStringList{QStringLiteral("refused 2 0 no answer within 1000 ms")},
                                  20000);
        const QList<PostFailure> failures = postFailures(catcher.messages(QStringLiteral("kelzo.delivery")));
        QCOMPARE(failures.size(), 1);
        QCOMPARE(failures.first().why, QStringLiteral("no answer within 1000 ms"));
    }

    KelzoAgent::setPostTimeoutSeconds(0);
    QCOMPARE(KelzoAgent::getPostTimeoutSeconds(), 1);
    KelzoAgent::setPostTimeoutSeconds(std::numeric_limits<int>::max());
    QCOMPARE(KelzoAgent::getPostTimeoutSeconds(), std::numeric_limits<int>::max() / 1000);
    KelzoAgent::setPostTimeoutSeconds(30);
    QCOMPARE(KelzoAgent::getPostTimeoutSeconds(), 30);
}

void tst_DeliveryStatus::automaticDeliveryByCount()
{
    KelzoAgent::setAutoPostEventCount(4);
    KelzoAgent::setAutoPost(true);
    QCOMPARE(KelzoAgent::getAutoPost(), true);
    QCOMPARE(KelzoAgent::getAutoPostEventCount(), 4);

    recordEvents(3);
    KelzoAgentPrivate::logger().delivery().waitForPosters();
    QCOMPARE(server->requestCount(), 0);
    recordEvents(1);
    QTRY_COMPARE_WITH_TIMEOUT(server->requestCount(), 1, 20000);
    QCOMPARE(eventsInBody(server->requests().first().body), 4);
    // The count starts again with the pass: three more are not enough for another.
    KelzoAgentPrivate::logger().delivery().waitForPosters();
    recordEvents(3);
    KelzoAgentPrivate::logger().delivery().waitForPosters();
    QCOMPARE(server->requestCount(), 1);
    recordEvents(1);
    QTRY_COMPARE_WITH_TIMEOUT(server->requestCount(), 2, 20000);
    QCOMPARE(eventsInBody(server->requests().at(1).body), 4);

    KelzoAgent::setAutoPost(false);
    recordEvents(8);
    KelzoAgentPrivate::logger().delivery().waitForPosters();
    QCOMPARE(server->requestCount(), 2);
    KelzoAgent::setAutoPostEventCount(50);
}

void tst_DeliveryStatus::automaticDeliveryByTime()
{
    // Far more events than the test records, so only the timer can start a pass.
    KelzoAgent::setAutoPostEventCount(1000);
    KelzoAgent::setAutoPostSeconds(1);
    QCOMPARE(KelzoAgent::getAutoPostSeconds(), 1);
    KelzoAgent::setAutoPost(true);
    recordEvents(2);
    QTRY_VERIFY_WITH_TIMEOUT(server->requestCount() >= 1, 20000);
    QCOMPARE(eventsInBody(server->requests().first().body), 2);
    KelzoAgent::setAutoPost(false);
    KelzoAgent::setAutoPostSeconds(30);
    KelzoAgent::setAutoPostEventCount(50);
}

void tst_DeliveryStatus::automaticDeliveryWhenQuitting()
{
    KelzoAgent::setAutoPost(true);
    recordEvents(2);
    // What the application emits when its event loop is about to end; the pass runs on this
    // thread before the signal returns.
    QVERIFY(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
    QCOMPARE(server->requestCount(), 1);
    QCOMPARE(eventsInBody(server->requests().first().body), 2);
    QCOMPARE(reported(), QStringList{QStringLiteral("accepted 2")});

    // Off, quitting posts nothing.
    KelzoAgent::setAutoPost(false);
    recordEvents(2);
    QVERIFY(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
    QCOMPARE(server->requestCount(), 1);
}

QTEST_GUILESS_MAIN(tst_DeliveryStatus)

#include "tst_deliverystatus.moc"
