// The demo host against the development collector, both as separate processes: what an
// application records reaches the endpoint intact, stored batches go first and exactly once, and
// the offline file is emptied once its batches are accepted.

#include "childprocess.h"
#include "collectorprocess.h"
#include "demohost.h"
#include "testconnection.h"
#include "testhttpserver.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

constexpr int processTimeout = CollectorProcess::timeoutMsecs;
// The demo posts on its own thread and the agent bounds one post by 30 s; a run that takes longer
// has hung.
constexpr int demoTimeout = 90000;

struct DemoRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

DemoRun runDemo(const QStringList &arguments)
{
    DemoRun run;
    QProcess demo;
    startHostProgram(demo, QStringLiteral(KELZO_DEMO_PATH), arguments);
    if (!demo.waitForFinished(demoTimeout)) {
        demo.kill();
        demo.waitForFinished(processTimeout);
        return run;
    }
    run.exitCode = demo.exitStatus() == QProcess::NormalExit ? demo.exitCode() : -1;
    run.out = demo.readAllStandardOutput();
    run.err = demo.readAllStandardError();
    return run;
}

QString parameterValue(const QJsonObject &event, const QString &name)
{
    for (const QJsonValue &parameter : event.value(QStringLiteral("EventParameters")).toArray()) {
        if (parameter.toObject().value(QStringLiteral("Name")).toString() == name)
            return parameter.toObject().value(QStringLiteral("Value")).toString();
    }
    return QString();
}

} // namespace

class tst_EndToEnd : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void storedBatchesGoFirstAndOnce_data();
    void storedBatchesGoFirstAndOnce();
    void refusedPostKeepsStoredBatch();
    void failedPostIsReported();

private:
    bool startCollector();
    /// The batches the collector has written to its JSON-lines file, in order of arrival.
    QList<QJsonObject> receivedBatches() const { return CollectorProcess::readJsonLines(m_jsonLines); }
    /// Checks one demo batch: profile, event names and parameters, gap-free EventIds; @p delivery
    /// is the run's kind ("offline" or "post") as the demo records it at session start.
    void verifyDemoBatch(const QJsonObject &batch, const QString &delivery) const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<CollectorProcess> m_collector;
    QString m_url;
    QString m_jsonLines;
    QString m_workDir;
};

void tst_EndToEnd::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_jsonLines = m_dir->filePath(QStringLiteral("received.jsonl"));
    m_workDir = m_dir->filePath(QStringLiteral("demo"));
}

void tst_EndToEnd::cleanup()
{
    m_collector.reset();
    m_dir.reset();
}

bool tst_EndToEnd::startCollector()
{
    m_collector = std::make_unique<CollectorProcess>();
    if (!m_collector->start(QStringLiteral(KELZO_COLLECTOR_PATH), {QStringLiteral("--jsonl"), m_jsonLines}))
        return false;
    m_url = m_collector->url.toString();
    return true;
}

void tst_EndToEnd::verifyDemoBatch(const QJsonObject &batch, const QString &delivery) const
{
    QCOMPARE(batch.value(QStringLiteral("SDKType")).toVariant(), QVariant(7));
    QCOMPARE(batch.value(QStringLiteral("SDKVersion")).toString(), QStringLiteral("1.2.0"));
    QCOMPARE(batch.value(QStringLiteral("ApplicationId")).toString(), QStringLiteral("demo-key"));
    QCOMPARE(batch.value(QStringLiteral("ApplicationVersion")).toString(), QStringLiteral("1.0.0"));
    QVERIFY(!batch.value(QStringLiteral("UserId")).toString().isEmpty());

    const QJsonArray events = batch.value(QStringLiteral("Events")).toArray();
    QStringList names;
    for (const QJsonValue &event : events)
        names.append(event.toObject().value(QStringLiteral("EventName")).toString());
    QCOMPARE(names, demoEventNames());

    // One process records one run: its ids start at 0 and have no gaps.
    for (int i = 0; i < events.size(); ++i)
        QCOMPARE(events.at(i).toObject().value(QStringLiteral("EventId")).toVariant(), QVariant(i));

    const QJsonObject start = events.at(0).toObject();
    QCOMPARE(parameterValue(start, QStringLiteral("delivery")), delivery);
    const QJsonObject order = events.at(1).toObject();
    QCOMPARE(order.value(QStringLiteral("EventValue")).toString(), QStringLiteral("espresso"));
    QCOMPARE(parameterValue(order, QStringLiteral("place")), QStringLiteral("Café Zürich"));
    QCOMPARE(parameterValue(events.at(3).toObject(), QStringLiteral("near")), QStringLiteral("Café Zürich"));
    for (int i : {6, 7})
        QCOMPARE(parameterValue(events.at(i).toObject(), QStringLiteral("KZO_VIDEOTYPE")), QStringLiteral("ONDEMAND"));
    for (int i : {8, 9})
        QCOMPARE(parameterValue(events.at(i).toObject(), QStringLiteral("KZO_VIDEOTYPE")), QStringLiteral("LIVE"));
    const QJsonObject error = events.at(10).toObject();
    QCOMPARE(error.value(QStringLiteral("ErrorId")).toString(), QStringLiteral("E_MENU_LOAD"));
    QCOMPARE(error.value(QStringLiteral("ErrorLevel")).toVariant(), QVariant(1));
    QCOMPARE(events.at(0).toObject().value(QStringLiteral("ErrorLevel")).toVariant(), QVariant(0));
}

void tst_EndToEnd::storedBatchesGoFirstAndOnce_data()
{
    QTest::addColumn<int>("offlineRuns");
    QTest::newRow("one offline run") << 1;
    QTest::newRow("two offline runs") << 2;
}

void tst_EndToEnd::storedBatchesGoFirstAndOnce()
{
    QFETCH(int, offlineRuns);
    QVERIFY(startCollector());
    const QString storeFile = QDir(m_workDir).filePath(QStringLiteral("KelzoAnalytics.db1"));

    for (int run = 1; run <= offlineRuns; ++run) {
        const DemoRun offline = runDemo({QStringLiteral("--dir"), m_workDir});
        QVERIFY2(offline.exitCode == 0, offline.err.constData());
        QVERIFY2(offline.out.contains("12 events stored offline as one batch in " + storeFile.toUtf8()),
                 offline.out.constData());
        QVERIFY(QFile::exists(storeFile));
        QCOMPARE(TestConnection::rowCount(storeFile), run);
    }
    // An offline run posts nothing, not even the batches of earlier runs.
    QVERIFY(receivedBatches().isEmpty());

    const DemoRun posted = runDemo({QStringLiteral("--dir"), m_workDir, QStringLiteral("--post-url"), m_url});
    QVERIFY2(posted.exitCode == 0, posted.err.constData());
    QVERIFY2(posted.out.contains("12 events posted to " + m_url.toUtf8()), posted.out.constData());

    // The demo has exited, and the collector writes a batch down before it answers: every batch
    // that was accepted is in the file now.
    const QList<QJsonObject> batches = receivedBatches();
    QCOMPARE(batches.size(), offlineRuns + 1);
    for (int i = 0; i < offlineRuns; ++i)
        verifyDemoBatch(batches.at(i), QStringLiteral("offline"));
    verifyDemoBatch(batches.last(), QStringLiteral("post"));

    // Each batch is a different run, in the order of the runs: nothing came twice.
    QSet<QString> starts;
    QString previousStart;
    for (const QJsonObject &batch : batches) {
        const QString start = batch.value(QStringLiteral("Events")).toArray().at(0).toObject()
                                  .value(QStringLiteral("EventTime")).toString();
        QVERIFY2(start > previousStart, qPrintable(start + QStringLiteral(" after ") + previousStart));
        starts.insert(start);
        previousStart = start;
    }
    QCOMPARE(starts.size(), batches.size());
    QCOMPARE(TestConnection::rowCount(storeFile), 0);

    // A further run finds nothing stored and sends only its own events.
    const DemoRun again = runDemo({QStringLiteral("--dir"), m_workDir, QStringLiteral("--post-url"), m_url});
    QVERIFY2(again.exitCode == 0, again.err.constData());
    const QList<QJsonObject> after = receivedBatches();
    QCOMPARE(after.size(), offlineRuns + 2);
    verifyDemoBatch(after.last(), QStringLiteral("post"));
    QCOMPARE(TestConnection::rowCount(storeFile), 0);

    // The collector's console shows the same arrivals.
    QVERIFY(QTest::qWaitFor([&] { return m_collector->unreadOutput().count('\n') >= offlineRuns + 2; },
                            processTimeout));
    const QList<QByteArray> lines = m_collector->unreadOutput().trimmed().split('\n');
    QCOMPARE(lines.size(), offlineRuns + 2);
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(lines.at(i).startsWith("Batch " + QByteArray::number(i + 1)
                                        + ": application \"demo-key\""),
                 lines.at(i).constData());
}

void tst_EndToEnd::refusedPostKeepsStoredBatch()
{
    QVERIFY(startCollector());
    const QString storeFile = QDir(m_workDir).filePath(QStringLiteral("KelzoAnalytics.db1"));
    QCOMPARE(runDemo({QStringLiteral("--dir"), m_workDir}).exitCode, 0);
    QCOMPARE(TestConnection::rowCount(storeFile), 1);

    // The collector answers 404 here: the stored batch is not accepted and must stay stored.
    QString wrongPath = m_url;
    wrongPath.replace(QStringLiteral("/AppAnalytics/"), QStringLiteral("/Elsewhere/"));
    const DemoRun refused = runDemo({QStringLiteral("--dir"), m_workDir, QStringLiteral("--post-url"), wrongPath});
    QCOMPARE(refused.exitCode, 2);
    QVERIFY2(refused.err.contains("posting to " + wrongPath.toUtf8() + " failed: 12 of 12 events"),
             refused.err.constData());
    // The refused session is stored behind the earlier batch.
    QCOMPARE(TestConnection::rowCount(storeFile), 2);
    QVERIFY(receivedBatches().isEmpty());

    const DemoRun posted = runDemo({QStringLiteral("--dir"), m_workDir, QStringLiteral("--post-url"), m_url});
    QCOMPARE(posted.exitCode, 0);
    const QList<QJsonObject> batches = receivedBatches();
    QCOMPARE(batches.size(), 3);
    verifyDemoBatch(batches.at(0), QStringLiteral("offline"));
    verifyDemoBatch(batches.at(1), QStringLiteral("post"));
    verifyDemoBatch(batches.at(2), QStringLiteral("post"));
    QCOMPARE(TestConnection::rowCount(storeFile), 0);
}

void tst_EndToEnd::failedPostIsReported()
{
    const quint16 port = TestHttpServer::unusedPort();
    QVERIFY(port != 0);
    const QString url = QStringLiteral("http://127.0.0.1:%1/AppAnalytics/").arg(port);
    const DemoRun run = runDemo({QStringLiteral("--dir"), m_workDir, QStringLiteral("--post-url"), url});
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains("posting to " + url.toUtf8() + " failed: 12 of 12 events were not delivered; "
                              "they are stored offline"),
             run.err.constData());
    // The session that could not be posted is stored as one batch for a later run.
    QCOMPARE(TestConnection::rowCount(QDir(m_workDir).filePath(QStringLiteral("KelzoAnalytics.db1"))), 1);
}

QTEST_GUILESS_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"
