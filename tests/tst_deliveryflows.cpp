#include "kelzologger.h"
#include "kelzodatabase.h"
#include "exclusiveholder.h"
#include "messagecatcher.h"
#include "testplatform.h"
#include "testconnection.h"
#include "testhttpserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELZO_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELZO_SANITIZED_ALLOCATOR 1
#endif
#endif

using Response = TestHttpServer::Response;

Q_DECLARE_METATYPE(TestHttpServer::Response)

namespace {


// EventId values of one posted or stored batch, in the order they appear in it.
QList<int> eventIds(const QByteArray &batch)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(batch, &error);
    if (error.error != QJsonParseError::NoError)
        return {-1};
    QList<int> ids;
    const QJsonArray events = document.object().value(QStringLiteral("Events")).toArray();
    for (const QJsonValue &event : events)
        ids.append(event.toObject().value(QStringLiteral("EventId")).toInt());
    return ids;
}

QList<int> range(int from, int to)
{
    QList<int> ids;
    for (int id = from; id < to; ++id)
        ids.append(id);
    return ids;
}

// Reads the store as a flow would, through the store itself.
QMap<int, QString> storedRows()
{
    KelzoDatabase store;
    return store.readBatches();
}

// The texts of the rows 1..maxId that can be read one by one: a damaged page costs the rows on it.
QStringList readableRows(const QString &path, int maxId)
{
    QStringList rows;
    TestConnection connection(path);
    if (!connection.open())
        return rows;
    for (int id = 1; id <= maxId; ++id) {
        QSqlQuery query(connection.database());
        query.prepare(QStringLiteral("SELECT jsonText FROM InAppJSON WHERE id = ?"));
        query.addBindValue(id);
        if (query.exec() && query.next())
            rows.append(query.value(0).toString());
    }
    return rows;
}

bool runCommand(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

#ifndef KELZO_SANITIZED_ALLOCATOR
// Heap in use, small and large (mmap'd) blocks together.
qint64 heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
}
#endif

} // namespace

class tst_DeliveryFlows : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void backgroundPassWithNothingToDo();
    void storedRowsFirstRejectedSecondAccepted();
    void eventRecordedDuringPostWaitsForNextPass();
    void rejectedPostResendsSameEventsWithNewer();
    void deliveredEventsLeaveTheList();
    void storeWithOfflineStorageOff();
    void storeWithNothingPending();
    void storedEventsAreNotPostedAgain();
    void backgroundPassPostsStoredBeforeCurrent();
    void storeDuringPostSkipsEventsInFlight_data();
    void storeDuringPostSkipsEventsInFlight();
    void postersAreReapedWithoutEventLoop();
    void stressEveryEventDeliveredOnce();
    void deliveredEventsReleaseMemory();
    void damagedStore_data();
    void damagedStore();
    void deleteFails_data();
    void deleteFails();
    void storeLockedByAnotherConnection_data();
    void storeLockedByAnotherConnection();
    void sessionEndStoreDoesNotWaitForStoredPost();
    void sessionEndWaitsForALockedStoreOnce_data();
    void sessionEndWaitsForALockedStoreOnce();
    void storedRowsAreReadOneAtATime();
    void batchTooLongForOneRow();
    void rowPieces_data();
    void rowPieces();
    void batchPastFiveTimesAnIntIsStored();
    void builtUserAgentCarriesNoLineBreak();

private:
    TestPlatform platform;
    void record(int count);
    QList<int> undeliveredIds() const;
    /// Makes next the logger under test, posting to the test's server.
    void useLogger(std::unique_ptr<KelzoLogger> next);

    std::unique_ptr<QTemporaryDir> workDir;
    QString previousDir;
    std::unique_ptr<TestHttpServer> server;
    std::unique_ptr<KelzoLogger> logger;
    QString mountPoint;
};

void tst_DeliveryFlows::initTestCase()
{
    // A fixed connection keeps the recordings independent of the machine's network set-up.
    platform.setConnection(BearerEthernet);
}

void tst_DeliveryFlows::init()
{
    workDir.reset(new QTemporaryDir);
    QVERIFY(workDir->isValid());
    previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(workDir->path()));
    server.reset(new TestHttpServer);
    QVERIFY(server->start());
    useLogger(std::make_unique<KelzoLogger>(platform));
    platform.setPostTimeoutMsecs(10000);
}

void tst_DeliveryFlows::useLogger(std::unique_ptr<KelzoLogger> next)
{
    if (logger)
        logger->delivery().stopPosters();
    logger = std::move(next);
    logger->settings().setPostURL(server->url());
    logger->settings().setUserAgent(QStringLiteral("KelzoFlowTest/1.0"));
}

void tst_DeliveryFlows::cleanup()
{
    if (logger)
        logger->delivery().stopPosters();
    logger.reset();
    server.reset();
    QDir::setCurrent(previousDir);
    if (!mountPoint.isEmpty()) {
        runCommand(QStringLiteral("umount"), {mountPoint});
        mountPoint.clear();
    }
    workDir.reset();
}

void tst_DeliveryFlows::record(int count)
{
    for (int i = 0; i < count; ++i)
        QVERIFY(logger->logNamedEvent(QStringLiteral("KZO_APP_PAGEVIEW"), QStringLiteral("Page %1").arg(i),
                                      QString(), {{QStringLiteral("k"), QStringLiteral("v")}}) > 0);
}

QList<int> tst_DeliveryFlows::undeliveredIds() const
{
    QList<int> ids;
    const KelzoEventList snapshot = logger->eventSnapshot();
    for (const KelzoEventPtr &event : snapshot) {
        if (!event->posted)
            ids.append(event->EventId);
    }
    return ids;
}

void tst_DeliveryFlows::backgroundPassWithNothingToDo()
{
    QVERIFY(!QFile::exists(KelzoDatabase::fileName()));
    logger->delivery().startPoster(true);
    logger->delivery().waitForPosters();
    QVERIFY(QFile::exists(workDir->filePath(QStringLiteral("KelzoAnalytics.db1"))));
    QCOMPARE(server->requestCount(), 0);
}

void tst_DeliveryFlows::storedRowsFirstRejectedSecondAccepted()
{
    {
        KelzoDatabase store;
        QCOMPARE(store.insertBatch(QStringLiteral("{\"row\":1}")), 1);
        QCOMPARE(store.insertBatch(QStringLiteral("{\"row\":2}")), 2);
    }
    server->queueResponses({Response::withStatus(500), Response::withStatus(200)});
    logger->delivery().postStoredBatches(Deadline::none());
    QCOMPARE(server->requestCount(), 2);
    QCOMPARE(server->requests().at(0).body, QByteArrayLiteral("{\"row\":1}"));
    QCOMPARE(server->requests().at(1).body, QByteArrayLiteral("{\"row\":2}"));
    QCOMPARE(storedRows().keys(), QList<int>{1});

    // The stored flow leaves the in-memory events alone.
    QVERIFY(logger->eventSnapshot().isEmpty());

    logger->delivery().postStoredBatches(Deadline::none());
    QCOMPARE(server->requestCount(), 3);
    QCOMPARE(server->requests().at(2).body, QByteArrayLiteral("{\"row\":1}"));
    QVERIFY(storedRows().isEmpty());
}

void tst_DeliveryFlows::eventRecordedDuringPostWaitsForNextPass()
{
    record(3);
    Response slow = Response::withStatus(200);
    slow.delayMsecs = 400;
    server->queueResponses({slow});
    std::thread pass([this] { logger->delivery().postCurrentEvents(Deadline::none()); });
    const bool arrived = server->waitForRequests(1, 10000);
    // Recorded while the post waits for its answer.
    const int count = logger->logNamedEvent(QStringLiteral("KZO_APP_PAGEVIEW"), QStringLiteral("late"), QString(), {});
    pass.join();
    QVERIFY(arrived);
    QCOMPARE(count, 4);
    QCOMPARE(eventIds(server->requests().at(0).body), range(0, 3));
    QCOMPARE(undeliveredIds(), QList<int>{3});

    logger->delivery().postCurrentEvents(Deadline::none());
    QCOMPARE(server->requestCount(), 2);
    QCOMPARE(eventIds(server->requests().at(1).body), QList<int>{3});
    QVERIFY(undeliveredIds().isEmpty());
}

void tst_DeliveryFlows::rejectedPostResendsSameEventsWithNewer()
{
    record(3);
    server->setDefaultResponse(Response::withStatus(500));
    logger->delivery().postCurrentEvents(Deadline::none());
    QCOMPARE(eventIds(server->requests().at(0).body), range(0, 3));
    QCOMPARE(undeliveredIds(), range(0, 3));
    for (const KelzoEventPtr &event : logger->eventSnapshot())
        QVERIFY(!event->inFlight);

    record(2);
    // A dropped connection is a failure like a rejection. Qt sends the request again on a new
    // connection when one closes without an answer, so every attempt has to be dropped here.
    server->setDefaultResponse(Response::acting(TestHttpServer::Behaviour::CloseWithoutReply));
    logger->delivery().postCurrentEvents(Deadline::none());
    QCOMPARE(undeliveredIds(), range(0, 5));

    server->clearRequests();
    server->setDefaultResponse(Response::withStatus(200));
    logger->delivery().postCurrentEvents(Deadline::none());
    QCOMPARE(server->requestCount(), 1);
    QCOMPARE(eventIds(server->requests().at(0).body), range(0, 5));
    QVERIFY(undeliveredIds().isEmpty());
}

void tst_DeliveryFlows::deliveredEventsLeaveTheList()
{
    record(3);
    logger->delivery().postCurrentEvents(Deadline::none());
    QCOMPARE(server->requestCount(), 1);
    QVERIFY(logger->eventSnapshot().isEmpty());
    QCOMPARE(logger->recordedCount(), 3);

    // Ids go on from where they were: no reuse of a delivered event's id, no gap.
    record(2);
    logger->delivery().postCurrentEvents(Deadline::none());
    QCOMPARE(eventIds(server->requests().at(1).body), range(3, 5));
    // The viewer still shows what is pending, nothing delivered.
    record(1);
    QCOMPARE(eventIds(logger->viewBatch().toLatin1()), QList<int>{5});
}

void tst_DeliveryFlows::storeWithOfflineStorageOff()
{
    logger->settings().setUseOfflineStorage(false);
    record(2);
    QCOMPARE(logger->delivery().storeEventsOffline(), -1);
    QVERIFY(QFile::exists(workDir->filePath(QStringLiteral("KelzoAnalytics.db1"))));
    QVERIFY(storedRows().isEmpty());
    QCOMPARE(undeliveredIds(), range(0, 2));
    for (const KelzoEventPtr &event : logger->eventSnapshot())
        QVERIFY(!event->inFlight);

    logger->delivery().postCurrentEvents(Deadline::none());
    QCOMPARE(eventIds(server->requests().at(0).body), range(0, 2));
}

void tst_DeliveryFlows::storeWithNothingPending()
{
    QCOMPARE(logger->delivery().storeEventsOffline(), 1);
    QCOMPARE(logger->delivery().storeEventsOffline(), 2);
    const QMap<int, QString> rows = storedRows();
    QCOMPARE(rows.keys(), (QList<int>{1, 2}));
    QCOMPARE(eventIds(rows.value(1).toLatin1()), QList<int>());
    QVERIFY(rows.value(1).contains(QStringLiteral("\"Events\" : [\n\n ]")));
    QCOMPARE(server->requestCount(), 0);
}

void tst_DeliveryFlows::storedEventsAreNotPostedAgain()
{
    record(3);
    QCOMPARE(logger->delivery().storeEventsOffline(), 1);
    QVERIFY(undeliveredIds().isEmpty());
    logger->delivery().postCurrentEvents(Deadline::none());
    QCOMPARE(server->requestCount(), 0);

    logger->delivery().postStoredBatches(Deadline::none());
    QCOMPARE(server->requestCount(), 1);
    QCOMPARE(eventIds(server->requests().at(0).body), range(0, 3));
    QVERIFY(storedRows().isEmpty());
}

void tst_DeliveryFlows::backgroundPassPostsStoredBeforeCurrent()
{
    record(2);
    QCOMPARE(logger->delivery().storeEventsOffline(), 1);
    record(2);
    logger->delivery().startPoster(true);
    logger->delivery().waitForPosters();
    QCOMPARE(server->requestCount(), 2);
    QCOMPARE(eventIds(server->requests().at(0).body), range(0, 2));
    QCOMPARE(eventIds(server->requests().at(1).body), range(2, 4));
    QVERIFY(storedRows().isEmpty());
    QVERIFY(undeliveredIds().isEmpty());

    // A stored-batches-only pass leaves current events alone.
    record(1);
    QCOMPARE(logger->delivery().storeEventsOffline(), 1);
    record(1);
    logger->delivery().startPoster(false);
    logger->delivery().waitForPosters();
    QCOMPARE(server->requestCount(), 3);
    QCOMPARE(eventIds(server->requests().at(2).body), QList<int>{4});
    QCOMPARE(undeliveredIds(), QList<int>{5});
}

void tst_DeliveryFlows::storeDuringPostSkipsEventsInFlight_data()
{
    QTest::addColumn<int>("firstStatus");
    QTest::newRow("post accepted") << 200;
    QTest::newRow("post rejected") << 503;
}

void tst_DeliveryFlows::storeDuringPostSkipsEventsInFlight()
{
    QFETCH(int, firstStatus);
    record(100);
    Response slow = Response::withStatus(firstStatus);
    slow.delayMsecs = 500;
    server->queueResponses({slow});
    std::thread pass([this] { logger->delivery().postCurrentEvents(Deadline::none()); });
    const bool arrived = server->waitForRequests(1, 10000);
    record(50);
    // A session end while the post waits: it stores only what is not already on its way.
    const int row = logger->delivery().storeEventsOffline();
    pass.join();
    QVERIFY(arrived);
    QCOMPARE(row, 1);
    QCOMPARE(eventIds(storedRows().value(1).toLatin1()), range(100, 150));
    QCOMPARE(eventIds(server->requests().at(0).body), range(0, 100));
    // Given back after the store had skipped them, the events follow it into the store at once:
    // in memory only, they would die with a process that ends before the next pass.
    QVERIFY(undeliveredIds().isEmpty());
    QCOMPARE(storedRows().keys(), firstStatus == 200 ? QList<int>{1} : (QList<int>{1, 2}));
    if (firstStatus != 200)
        QCOMPARE(eventIds(storedRows().value(2).toLatin1()), range(0, 100));

    logger->delivery().startPoster(true);
    logger->delivery().waitForPosters();
    // Over everything the server accepted, each event exactly once.
    QList<int> accepted;
    const QList<TestHttpServer::Request> requests = server->requests();
    for (int i = 0; i < requests.size(); ++i) {
        if (i == 0 && firstStatus != 200)
            continue;
        accepted += eventIds(requests.at(i).body);
    }
    std::sort(accepted.begin(), accepted.end());
    QCOMPARE(accepted, range(0, 150));
    QVERIFY(undeliveredIds().isEmpty());
    QVERIFY(storedRows().isEmpty());
}

void tst_DeliveryFlows::postersAreReapedWithoutEventLoop()
{
    // Posters started from a plain thread that runs no event loop (where deleteLater would never
    // run) are released all the same, and the logger outlives none of them.
    server->setDefaultResponse(Response::withStatus(200));
    std::thread host([this] {
        for (int i = 0; i < 20; ++i) {
            logger->logNamedEvent(QStringLiteral("KZO_APP_PAGEVIEW"), QString::number(i), QString(), {});
            logger->delivery().startPoster(true);
        }
    });
    host.join();
    logger->delivery().waitForPosters();
    logger->delivery().postCurrentEvents(Deadline::none());
    QList<int> accepted;
    for (const TestHttpServer::Request &request : server->requests())
        accepted += eventIds(request.body);
    std::sort(accepted.begin(), accepted.end());
    QCOMPARE(accepted, range(0, 20));

    // A logger destroyed while passes wait for an endpoint that never answers (as at unload or at
    // the end of the process) stops them and joins them: it neither leaves them to work on freed
    // memory nor waits for their time limits.
    server->setDefaultResponse(Response::acting(TestHttpServer::Behaviour::HangBeforeHeaders));
    server->clearRequests();
    record(5);
    for (int i = 0; i < 5; ++i)
        logger->delivery().startPoster(true);
    QVERIFY(server->waitForRequests(1, 10000));
    QList<PostFailure> failures;
    {
        MessageCatcher catcher(QStringLiteral("kelzo.delivery.warning=true"));
        logger.reset();
        failures = postFailures(catcher.messages(QStringLiteral("kelzo.delivery")));
    }
    QCOMPARE(server->requestCount(), 1);
    // The post under way was aborted, not waited for to its 10 s limit; the passes behind it found
    // the stop and sent nothing.
    QVERIFY(!failures.isEmpty());
    int aborted = 0;
    for (const PostFailure &failure : qAsConst(failures)) {
        if (failure.why == QLatin1String("aborted: the agent is stopping"))
            ++aborted;
        else
            QCOMPARE(failure.why, QStringLiteral("not sent: the agent is stopping"));
    }
    QCOMPARE(aborted, 1);
}

void tst_DeliveryFlows::stressEveryEventDeliveredOnce()
{
    constexpr int hostThreads = 8;
    constexpr int eventsPerThread = 5000;
    constexpr int total = hostThreads * eventsPerThread;
    // Roomy limit: a duplicate must never come from an answer that arrived just too late.
    platform.setPostTimeoutMsecs(120000);

    // Every fifth answer is a rejection, so that batches go round again; the decision is a
    // function of the request's position, kept with it.
    std::mutex verdictMutex;
    std::vector<bool> verdicts;
    std::atomic<bool> acceptAll{false};
    server->setResponder([&](const TestHttpServer::Request &, int index) {
        const bool accept = acceptAll || index % 5 != 3;
        {
            std::lock_guard<std::mutex> lock(verdictMutex);
            if (int(verdicts.size()) <= index)
                verdicts.resize(index + 1);
            verdicts[index] = accept;
        }
        return Response::withStatus(accept ? 200 : 500);
    });

    std::atomic<int> running{hostThreads};
    std::vector<std::thread> hosts;
    for (int t = 0; t < hostThreads; ++t) {
        hosts.emplace_back([this, t, &running] {
            for (int i = 0; i < eventsPerThread; ++i) {
                logger->logNamedEvent(QStringLiteral("KZO_APP_PAGEVIEW"), QStringLiteral("t%1-%2").arg(t).arg(i),
                                      QString(), {{QStringLiteral("thread"), QString::number(t)}});
                if (i % 700 == 350)
                    logger->delivery().startPoster(true);
                if (i % 1600 == 800)
                    logger->delivery().storeEventsOffline();
            }
            --running;
        });
    }
    std::thread storedPasses([this, &running] {
        while (running > 0) {
            logger->delivery().postStoredBatches(Deadline::none());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    for (std::thread &host : hosts)
        host.join();
    storedPasses.join();
    logger->delivery().waitForPosters();

    acceptAll = true;
    logger->delivery().postStoredBatches(Deadline::none());
    logger->delivery().postCurrentEvents(Deadline::none());
    QVERIFY(storedRows().isEmpty());
    QVERIFY(logger->eventSnapshot().isEmpty());
    QCOMPARE(logger->recordedCount(), total);

    const QList<TestHttpServer::Request> requests = server->requests();
    std::vector<int> seen(total, 0);
    int acceptedRequests = 0;
    int rejectedRequests = 0;
    for (int i = 0; i < requests.size(); ++i) {
        bool accepted = false;
        {
            std::lock_guard<std::mutex> lock(verdictMutex);
            accepted = i < int(verdicts.size()) && verdicts[i];
        }
        if (!accepted) {
            ++rejectedRequests;
            continue;
        }
        ++acceptedRequests;
        const QList<int> ids = eventIds(requests.at(i).body);
        for (int id : ids) {
            QVERIFY2(id >= 0 && id < total, qPrintable(QStringLiteral("unexpected EventId %1").arg(id)));
            ++seen[id];
        }
    }
    for (int id = 0; id < total; ++id)
        QVERIFY2(seen[id] == 1, qPrintable(QStringLiteral("EventId %1 accepted %2 times").arg(id).arg(seen[id])));
    QVERIFY(rejectedRequests > 0);
    qInfo("%d requests accepted, %d rejected", acceptedRequests, rejectedRequests);
}

void tst_DeliveryFlows::deliveredEventsReleaseMemory()
{
#ifdef KELZO_SANITIZED_ALLOCATOR
    QSKIP("a sanitizer's allocator keeps no glibc heap statistics");
#else
    constexpr int rounds = 20;
    constexpr int perRound = 10000;
    auto heapInUse = [] { return qint64(mallinfo2().uordblks); };
    auto residentKiB = [] {
        QFile statm(QStringLiteral("/proc/self/statm"));
        if (!statm.open(QIODevice::ReadOnly))
            return qint64(-1);
        return statm.readAll().split(' ').value(1).toLongLong() * 4;
    };

    qint64 baselineHeap = 0;
    qint64 baselineResident = 0;
    qint64 peakHeap = 0;
    for (int round = 0; round < rounds; ++round) {
        record(perRound);
        peakHeap = std::max(peakHeap, heapInUse());
        logger->delivery().postCurrentEvents(Deadline::none());
        QVERIFY(logger->eventSnapshot().isEmpty());
        // The server in this process keeps each body it got; only the logger's memory counts.
        QCOMPARE(server->requestCount(), 1);
        server->clearRequests();
        // The first round warms up what stays for good (network and SQL plug-ins, caches).
        if (round == 0) {
            malloc_trim(0);
            baselineHeap = heapInUse();
            baselineResident = residentKiB();
        }
    }
    QCOMPARE(logger->recordedCount(), rounds * perRound);
    malloc_trim(0);
    const qint64 finalHeap = heapInUse();
    const qint64 finalResident = residentKiB();
    qInfo("heap in use: %lld KiB after warm-up, %lld KiB peak with %d events held, %lld KiB after %d events "
          "delivered; resident: %lld KiB -> %lld KiB",
          baselineHeap / 1024, peakHeap / 1024, perRound, finalHeap / 1024, rounds * perRound,
          baselineResident, finalResident);
    // Holding one round of events shows on the heap; keeping the delivered ones of every round
    // would leave many times that behind.
    QVERIFY(peakHeap - baselineHeap > 1024 * 1024);
    QVERIFY2(finalHeap - baselineHeap < (peakHeap - baselineHeap) / 2,
             qPrintable(QStringLiteral("heap grew by %1 KiB").arg((finalHeap - baselineHeap) / 1024)));
#endif
}

void tst_DeliveryFlows::damagedStore_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<int>("minReadable");
    QTest::addColumn<bool>("keptUnchanged");

    QTest::newRow("noise over one page of rows") << QStringLiteral("leaf") << 32 << false;
    QTest::newRow("noise over the table's root page") << QStringLiteral("root") << 0 << false;
    // SQLite refuses a file shorter than its header says as a whole.
    QTest::newRow("cut short") << QStringLiteral("truncate") << 0 << true;
    QTest::newRow("header overwritten") << QStringLiteral("header") << 0 << true;
    QTest::newRow("a text file, not a database") << QStringLiteral("text") << 0 << true;
}

// A damaged store: the rows that can still be read are posted, the file is set aside beside the
// store and kept, and a fresh store takes its place, so the session stored into it and every later
// one are delivered.
void tst_DeliveryFlows::damagedStore()
{
    QFETCH(QString, damage);
    QFETCH(int, minReadable);
    QFETCH(bool, keptUnchanged);
    constexpr int rowCount = 33;
    const QString path = workDir->filePath(QStringLiteral("KelzoAnalytics.db1"));
    {
        KelzoDatabase store;
        // A row of 3,000 characters fills most of one 4 KB page, so one page of noise costs one row.
        for (int i = 1; i <= rowCount; ++i) {
            const QString text = QStringLiteral("{\"row\" : %1, \"pad\" : \"%2\"}")
                                     .arg(i)
                                     .arg(QString(3000, QLatin1Char(char('a' + i % 26))));
            QCOMPARE(store.insertBatch(text), i);
        }
    }
    int pageSize = 0;
    int rootPage = 0;
    {
        TestConnection connection(path);
        if (connection.open()) {
            QSqlQuery query(connection.database());
            if (query.exec(QStringLiteral("PRAGMA page_size")) && query.next())
                pageSize = query.value(0).toInt();
            if (query.exec(QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = 'InAppJSON'")) && query.next())
                rootPage = query.value(0).toInt();
        }
    }
    QCOMPARE(pageSize, 4096);
    QVERIFY(rootPage > 1);

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    QVERIFY(bytes.size() >= (rowCount + 2) * pageSize);
    QRandomGenerator noiseSource(20261221);
    auto noise = [&](int page) {
        for (int i = 0; i < pageSize; ++i)
            bytes[(page - 1) * pageSize + i] = char(noiseSource.bounded(256));
    };
    if (damage == QLatin1String("leaf")) {
        QVERIFY(rootPage != 18);
        noise(18);
    } else if (damage == QLatin1String("root")) {
        noise(rootPage);
    } else if (damage == QLatin1String("truncate")) {
        bytes.truncate(bytes.size() * 2 / 5 / pageSize * pageSize);
    } else if (damage == QLatin1String("header")) {
        bytes.replace(0, 100, QByteArray(100, '\0'));
    } else {
        bytes = QByteArray("this is a text file, not an SQLite database\n").repeated(bytes.size() / 44);
    }
    QVERIFY(file.resize(0));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
    file.close();
    const QStringList readable = readableRows(path, rowCount);
    QVERIFY2(readable.size() >= minReadable, qPrintable(QString::number(readable.size())));

    record(2);
    QVERIFY(logger->delivery().storeEventsOffline() >= 1);
    logger->delivery().postStoredBatches(Deadline::none());

    QStringList posted;
    for (const TestHttpServer::Request &request : server->requests())
        posted.append(QString::fromLatin1(request.body));
    QVERIFY(!posted.isEmpty());
    QCOMPARE(eventIds(posted.takeLast().toLatin1()), range(0, 2));
    QCOMPARE(posted, readable);
    QVERIFY(storedRows().isEmpty());

    const QStringList aside = QDir(workDir->path()).entryList({QStringLiteral("KelzoAnalytics.db1.damaged-*")}, QDir::Files);
    QCOMPARE(aside.size(), 1);
    QFile kept(workDir->filePath(aside.first()));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    if (keptUnchanged)
        QCOMPARE(kept.readAll(), bytes);
    else
        QVERIFY(kept.size() > 0);

    // The fresh store keeps what later sessions store.
    record(1);
    const int next = logger->delivery().storeEventsOffline();
    QVERIFY(next >= 1);
    QCOMPARE(eventIds(storedRows().value(next).toLatin1()), QList<int>{2});
    QCOMPARE(readableRows(path, next).size(), 1);
}

void tst_DeliveryFlows::deleteFails_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::newRow("read-only folder") << true;
    QTest::newRow("full disk") << false;
}

// An accepted row whose delete fails is posted once by this process, not at every pass; its
// delete is tried again and succeeds once the folder can be written again.
void tst_DeliveryFlows::deleteFails()
{
    QFETCH(bool, readOnly);
    // Root may write anywhere, so the folder is a small file system of the test's own that can be
    // made read-only or full for real.
    const QString dir = workDir->filePath(QStringLiteral("small"));
    QVERIFY(QDir().mkpath(dir));
    if (!runCommand(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                              QStringLiteral("size=1m"), QStringLiteral("tmpfs"), dir}))
        QSKIP("cannot mount a tmpfs here (needs root): no read-only folder or full disk that holds for every user");
    mountPoint = dir;
    QVERIFY(QDir::setCurrent(dir));
    {
        KelzoDatabase store;
        QCOMPARE(store.insertBatch(QStringLiteral("{\"row\" : 1}")), 1);
        QCOMPARE(store.insertBatch(QStringLiteral("{\"row\" : 2}")), 2);
    }
    const QString path = QDir(dir).filePath(KelzoDatabase::fileName());
    const QString fillerPath = QDir(dir).filePath(QStringLiteral("filler"));
    if (readOnly) {
        QVERIFY(runCommand(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,ro"), dir}));
    } else {
        QFile filler(fillerPath);
        QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size()) {
        }
        filler.close();
    }

    for (int pass = 0; pass < 3; ++pass)
        logger->delivery().postStoredBatches(Deadline::none());
    QCOMPARE(server->requestCount(), 2);
    QCOMPARE(server->requests().at(0).body, QByteArrayLiteral("{\"row\" : 1}"));
    QCOMPARE(server->requests().at(1).body, QByteArrayLiteral("{\"row\" : 2}"));
    QCOMPARE(readableRows(path, 2).size(), 2);

    if (readOnly)
        QVERIFY(runCommand(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,rw"), dir}));
    else
        QVERIFY(QFile::remove(fillerPath));
    logger->delivery().postStoredBatches(Deadline::none());
    QCOMPARE(server->requestCount(), 2);
    QVERIFY(storedRows().isEmpty());
}

void tst_DeliveryFlows::storeLockedByAnotherConnection_data()
{
    QTest::addColumn<bool>("storing");
    QTest::newRow("session-end store") << true;
    QTest::newRow("stored-batch pass") << false;
}

// Another process holds the file exclusively: the flow waits once, at most 5 s over all its SQLite
// steps, then fails as when the store cannot open.
void tst_DeliveryFlows::storeLockedByAnotherConnection()
{
    QFETCH(bool, storing);
    {
        KelzoDatabase store;
        QCOMPARE(store.insertBatch(QStringLiteral("{\"row\" : 1}")), 1);
        QCOMPARE(store.insertBatch(QStringLiteral("{\"row\" : 2}")), 2);
    }
    record(2);
    const QString path = workDir->filePath(KelzoDatabase::fileName());
    {
        // The holder lets go after longer than the flow may wait in all, and before the flow could
        // have waited twice: a flow that waited longer, or once per statement, would get through.
        ExclusiveHolder holder(path, 8000);
        QVERIFY(holder.start());
        MessageCatcher catcher(QStringLiteral("kelzo.store.warning=true"));
        if (storing) {
            QCOMPARE(logger->delivery().storeEventsOffline(), -1);
            QCOMPARE(undeliveredIds(), range(0, 2));
        } else {
            logger->delivery().postStoredBatches(Deadline::none());
            QCOMPARE(server->requestCount(), 0);
        }
        const QStringList messages = catcher.messages(QStringLiteral("kelzo.store"));
        holder.release();

        // One statement waited and found the file locked; the flow's steps after it did not try
        // again, and a session-end store failed as when the store cannot open.
        const QString all = messages.join(QLatin1Char('\n'));
        QCOMPARE(messages.filter(QStringLiteral("database is locked")).size(), 1);
        if (storing)
            QVERIFY2(messages.contains(QStringLiteral("store: the store could not be opened; the events stay undelivered")),
                     qPrintable(all));
    }

    // Once the lock is gone, both flows work again.
    QCOMPARE(logger->delivery().storeEventsOffline(), 3);
    logger->delivery().postStoredBatches(Deadline::none());
    QCOMPARE(server->requestCount(), 3);
    QVERIFY(storedRows().isEmpty());
}

// A stored-batch pass waiting for a slow endpoint does not hold the store: a session end that
// stores its events meanwhile waits for one SQLite step at most, not for the network.
void tst_DeliveryFlows::sessionEndStoreDoesNotWaitForStoredPost()
{
    {
        KelzoDatabase store;
        QCOMPARE(store.insertBatch(QStringLiteral("{\"row\" : 1}")), 1);
    }
    server->setDefaultResponse(Response::acting(TestHttpServer::Behaviour::HangBeforeHeaders));
    platform.setPostTimeoutMsecs(60000);
    logger->delivery().startPoster(false);
    QVERIFY(server->waitForRequests(1, 10000));

    record(2);
    std::atomic<int> stored{0};
    std::thread sessionEnd([&] { stored = logger->delivery().storeEventsOffline(); });
    // Should the store wait for the post after all, the post is cut short so that the test ends.
    const auto joinSessionEnd = qScopeGuard([&] {
        logger->delivery().stopPosters();
        sessionEnd.join();
    });
    // Well before the post gives up.
    QTRY_VERIFY_WITH_TIMEOUT(stored.load() != 0, 15000);
    QCOMPARE(stored.load(), 2);
    QCOMPARE(server->requestCount(), 1);
    logger->delivery().stopPosters();
    QCOMPARE(storedRows().keys(), (QList<int>{1, 2}));
    QVERIFY(undeliveredIds().isEmpty());
}

void tst_DeliveryFlows::sessionEndWaitsForALockedStoreOnce_data()
{
    QTest::addColumn<bool>("afterStartPass");
    QTest::newRow("session end alone") << false;
    QTest::newRow("after the session start's pass") << true;
}

// Another process holds the file through a whole session end that posts: the call waits for the
// store once, in its first SQLite step (or in the session start's pass that it waits for), and its
// later steps fail at once instead of waiting again, the stored rows' read as well as the store of
// the events the endpoint did not take. What ended each wait is in the store's messages.
void tst_DeliveryFlows::sessionEndWaitsForALockedStoreOnce()
{
    QFETCH(bool, afterStartPass);
    const QStringList rows{QStringLiteral("{\"row\" : 1}"), QStringLiteral("{\"row\" : 2}")};
    {
        KelzoDatabase store;
        for (const QString &row : rows)
            QVERIFY(store.insertBatch(row) > 0);
    }
    record(2);
    server->setDefaultResponse(Response::withStatus(500));
    const QString path = workDir->filePath(KelzoDatabase::fileName());
    QStringList messages;
    {
        // Far longer than the call could take, and let go only after it.
        ExclusiveHolder holder(path, 120000);
        QVERIFY(holder.start());
        MessageCatcher catcher(QStringLiteral("kelzo.store.warning=true"));
        if (afterStartPass) {
            // As a session start does; it holds the stored rows' claim before it opens the store.
            logger->delivery().startPoster(false);
            QTRY_VERIFY(QFile::exists(path + QStringLiteral(".lock")));
        }
        logger->delivery().endSession(true);
        messages = catcher.messages(QStringLiteral("kelzo.store"));
        logger->delivery().waitForPosters();
    }
    const QString all = messages.join(QLatin1Char('\n'));
    // One wait ran into the lock, however many flows the call and the pass before it ran.
    QVERIFY2(messages.filter(QStringLiteral("database is locked")).size() == 1, qPrintable(all));
    if (afterStartPass) {
        QVERIFY2(messages.contains(QStringLiteral("stored batches: the pass this one waited for found the store held "
                                                  "by another process; not read again, the rows stay stored")),
                 qPrintable(all));
    }
    QVERIFY2(messages.contains(QStringLiteral("store: another process held the store past this call's wait for it; "
                                              "the events stay undelivered")),
             qPrintable(all));
    // The current events were posted, not accepted, and kept in memory; the rows stayed as they were.
    QCOMPARE(server->requestCount(), 1);
    QCOMPARE(eventIds(server->requests().first().body), range(0, 2));
    QCOMPARE(undeliveredIds(), range(0, 2));
    QCOMPARE(storedRows().values(), rows);
}

// Posting the stored rows holds one row at a time, not the whole file.
void tst_DeliveryFlows::storedRowsAreReadOneAtATime()
{
#ifdef KELZO_SANITIZED_ALLOCATOR
    QSKIP("a sanitizer's allocator keeps no glibc heap statistics");
#else
    constexpr int rowCount = 32;
    constexpr int rowLength = 4 * 1024 * 1024;
    {
        KelzoDatabase store;
        for (int i = 0; i < rowCount; ++i)
            QCOMPARE(store.insertBatch(QString(rowLength, QLatin1Char(char('a' + i)))), i + 1);
    }
    const qint64 fileSize = QFileInfo(workDir->filePath(KelzoDatabase::fileName())).size();
    QVERIFY(fileSize >= qint64(rowCount) * rowLength);

    malloc_trim(0);
    const qint64 baseline = heapInUse();
    std::atomic<qint64> peak{0};
    std::atomic<int> served{0};
    server->setResponder([&](const TestHttpServer::Request &request, int) {
        // Sampled while the flow waits for this answer; the server lets go of earlier bodies.
        qint64 now = heapInUse();
        qint64 seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        if (request.body.size() == rowLength)
            ++served;
        server->clearRequests();
        return Response::withStatus(200);
    });
    logger->delivery().postStoredBatches(Deadline::none());
    QCOMPARE(served.load(), rowCount);
    QVERIFY(storedRows().isEmpty());
    const qint64 growth = peak.load() - baseline;
    qInfo("file %lld MiB, largest row %d MiB, heap growth while posting %lld MiB", fileSize >> 20, rowLength >> 20,
          growth >> 20);
    QVERIFY2(growth < fileSize / 2, qPrintable(QString::number(growth >> 20)));
#endif
}

// A batch too long for one row goes into several, each a whole batch document with the same
// profile and a consecutive share of the events.
void tst_DeliveryFlows::batchTooLongForOneRow()
{
    constexpr int limit = 20000;
    useLogger(std::make_unique<KelzoLogger>(platform, 0, limit));
    record(100);
    const QString whole = logger->viewBatch();
    QVERIFY(whole.size() > 2 * limit);
    const int first = logger->delivery().storeEventsOffline();
    QVERIFY(undeliveredIds().isEmpty());

    const QMap<int, QString> rows = storedRows();
    QVERIFY2(rows.size() >= 3, qPrintable(QString::number(rows.size())));
    QCOMPARE(first, rows.firstKey());
    QJsonObject frame = QJsonDocument::fromJson(whole.toLatin1()).object();
    frame.remove(QStringLiteral("Events"));
    QList<int> all;
    for (const QString &text : rows) {
        QVERIFY(text.size() <= limit);
        QJsonParseError error;
        QJsonObject document = QJsonDocument::fromJson(text.toLatin1(), &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        const QList<int> ids = eventIds(text.toLatin1());
        QVERIFY(!ids.isEmpty());
        all += ids;
        document.remove(QStringLiteral("Events"));
        QCOMPARE(document, frame);
    }
    QCOMPARE(all, range(0, 100));

    logger->delivery().postStoredBatches(Deadline::none());
    QCOMPARE(server->requestCount(), rows.size());
    all.clear();
    for (const TestHttpServer::Request &request : server->requests())
        all += eventIds(request.body);
    QCOMPARE(all, range(0, 100));
}

void tst_DeliveryFlows::rowPieces_data()
{
    QTest::addColumn<qint64>("textLength");
    QTest::addColumn<int>("eventCount");
    QTest::addColumn<int>("pieces");

    constexpr int limit = KelzoDatabase::defaultMaxRowLength;
    // Five times the length is what the cut is reckoned from: the last length whose five times
    // fits an int, the first one past it, and Qt 5's longest string.
    constexpr qint64 lastInt = std::numeric_limits<int>::max() / 5;
    QTest::newRow("fits one row") << qint64(limit) << 48 << 1;
    QTest::newRow("one event, however long") << qint64(4) * limit << 1 << 1;
    QTest::newRow("just too long") << qint64(limit) + 1 << 48 << 2;
    QTest::newRow("five times the length the largest int") << lastInt << 48 << 16;
    QTest::newRow("five times the length past an int") << lastInt + 1 << 48 << 17;
    QTest::newRow("Qt 5's longest string") << qint64(1073741811) << 48 << 40;
    QTest::newRow("fewer events than pieces") << lastInt + 1 << 3 << 3;
    QTest::newRow("past an int itself") << qint64(3) * 1000 * 1000 * 1000 << 1000 << 112;
}

// Into how many shares a batch too long for one row is cut, from its length alone: no 1 GB text
// needed to reach the lengths where the reckoning passes what an int holds.
void tst_DeliveryFlows::rowPieces()
{
    QFETCH(qint64, textLength);
    QFETCH(int, eventCount);
    QFETCH(int, pieces);
    QCOMPARE(KelzoDelivery::rowPieces(textLength, eventCount, KelzoDatabase::defaultMaxRowLength), pieces);
}

// A batch whose length times five is past what an int holds (429.5 M characters) is stored in rows
// like any shorter batch too long for one row, on both Qt versions.
void tst_DeliveryFlows::batchPastFiveTimesAnIntIsStored()
{
#ifdef KELZO_SANITIZED_ALLOCATOR
    // Stage b runs every suite under a sanitizer, several at a time: this batch alone takes more
    // than a gigabyte there, the text and its shadow, on top of its minutes under instrumentation.
    // Its arithmetic is rowPieces()'s, which runs under the sanitizers all the same.
    QSKIP("a batch of 430 M characters costs a sanitized run gigabytes and minutes; rowPieces() covers its arithmetic");
#else
    if (sizeof(void *) < 8)
        QSKIP("a batch of 430 M characters needs 860 MB in one piece, more than a 32-bit process can count on");
    if (!qEnvironmentVariableIsEmpty("KELZO_TEST_EMULATOR"))
        QSKIP("under a user-mode emulator, writing and storing 430 M characters takes minutes");

    constexpr int eventCount = 48;
    // One text shared by every event: the events themselves take 18 MB, their batch 860 MB.
    const QString detail(9 * 1000 * 1000, QLatin1Char('x'));
    QVERIFY(qint64(eventCount) * detail.size() * 5 > std::numeric_limits<int>::max());
    for (int i = 0; i < eventCount; ++i)
        QVERIFY(logger->logNamedEvent(QStringLiteral("KZO_APP_PAGEVIEW"), QString(), detail, {}) > 0);

    const int first = logger->delivery().storeEventsOffline();
    QCOMPARE(first, 1);
    QVERIFY(undeliveredIds().isEmpty());

    // Each row read on its own: all of them at once would be the 860 MB again.
    TestConnection connection(workDir->filePath(KelzoDatabase::fileName()));
    QVERIFY(connection.open());
    QSqlQuery lengths(connection.database());
    QVERIFY(lengths.exec(QStringLiteral("SELECT id, length(jsonText) FROM InAppJSON ORDER BY id")));
    QList<int> ids;
    while (lengths.next()) {
        ids.append(lengths.value(0).toInt());
        QVERIFY2(lengths.value(1).toLongLong() <= KelzoDatabase::defaultMaxRowLength,
                 qPrintable(lengths.value(1).toString()));
    }
    lengths = QSqlQuery();
    QVERIFY2(qint64(ids.size()) * KelzoDatabase::defaultMaxRowLength >= qint64(eventCount) * detail.size(),
             qPrintable(QString::number(ids.size())));
    QCOMPARE(ids, range(1, 1 + ids.size()));
    QList<int> all;
    for (const int id : ids) {
        QSqlQuery row(connection.database());
        QVERIFY(row.prepare(QStringLiteral("SELECT jsonText FROM InAppJSON WHERE id = ?")));
        row.addBindValue(id);
        QVERIFY(row.exec() && row.next());
        all += eventIds(row.value(0).toString().toLatin1());
    }
    QCOMPARE(all, range(0, eventCount));
#endif
}

// The user agent built from the application's name and version sends no line break of theirs.
void tst_DeliveryFlows::builtUserAgentCarriesNoLineBreak()
{
    const QString name = QCoreApplication::applicationName();
    const QString version = QCoreApplication::applicationVersion();
    QCoreApplication::setApplicationName(QStringLiteral("Demo\r\nX-Injected: yes"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0\r\n\r\nGET /evil HTTP/1.1"));
    logger->settings().setUserAgent(QString());
    logger->settings().ensureUserAgent(platform);
    QCoreApplication::setApplicationName(name);
    QCoreApplication::setApplicationVersion(version);

    record(1);
    logger->delivery().postCurrentEvents(Deadline::none());
    QCOMPARE(server->requestCount(), 1);
    const TestHttpServer::Request request = server->requests().first();
    QVERIFY(request.header("X-Injected").isNull());
    const QByteArray userAgent = request.header("User-Agent");
    QVERIFY2(userAgent.contains("Demo  X-Injected: yes/1.0    GET /evil HTTP/1.1 Safari/"), userAgent.constData());
    for (const char c : userAgent)
        QVERIFY(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f);
    QCOMPARE(eventIds(request.body), QList<int>{0});
}

QTEST_GUILESS_MAIN(tst_DeliveryFlows)
#include "tst_deliveryflows.moc"
