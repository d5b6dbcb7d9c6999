#include "eventlog.h"

#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

namespace {

KelzoEventData eventNamed(const QString &name, int value = 0)
{
    KelzoEventData data;
    data.EventName = name;
    data.EventValue = QString::number(value);
    return data;
}

QVector<qint64> idsOf(const KelzoEventList &list)
{
    QVector<qint64> ids;
    for (const KelzoEventPtr &event : list)
        ids.append(event->EventId);
    return ids;
}

QVector<qint64> range(qint64 from, qint64 to)
{
    QVector<qint64> ids;
    for (qint64 id = from; id < to; ++id)
        ids.append(id);
    return ids;
}

} // namespace

class tst_EventLog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void takeAndFinish_data();
    void takeAndFinish();
    void sharesOfOnePendingSet();
    void deliveredBlocksLeaveButSnapshotsKeepThem();
    void idsGoOnPast32Bits();
    void concurrentRecordingSnapshotsAndDelivery();
};

void tst_EventLog::takeAndFinish_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("delivered");
    QTest::newRow("none") << 0 << true;
    QTest::newRow("one block, given back") << 10 << false;
    QTest::newRow("one block, delivered") << 10 << true;
    QTest::newRow("exactly one full block, delivered") << EventBlock::capacity << true;
    QTest::newRow("several blocks, given back") << 3 * EventBlock::capacity + 7 << false;
    QTest::newRow("several blocks, delivered") << 3 * EventBlock::capacity + 7 << true;
}

void tst_EventLog::takeAndFinish()
{
    QFETCH(int, count);
    QFETCH(bool, delivered);
    EventLog log;
    for (int i = 0; i < count; ++i)
        QCOMPARE(log.append(eventNamed(QStringLiteral("e"), i)), qint64(i));

    const KelzoEventList pending = log.takePending();
    QCOMPARE(idsOf(pending), range(0, count));
    for (const KelzoEventPtr &event : pending)
        QVERIFY(event->inFlight);
    // Events in flight are not taken a second time; events recorded since are.
    log.append(eventNamed(QStringLiteral("later")));
    QCOMPARE(idsOf(log.takePending()), range(count, count + 1));

    log.finishPending(pending, delivered);
    const KelzoEventList held = log.snapshot().undelivered();
    QCOMPARE(idsOf(held), delivered ? range(count, count + 1) : range(0, count + 1));
    for (const KelzoEventPtr &event : pending) {
        QVERIFY(!event->inFlight);
        QCOMPARE(event->posted.load(), delivered);
    }
    // What was given back is taken again; what was delivered never is.
    QCOMPARE(idsOf(log.takePending()), delivered ? QVector<qint64>() : range(0, count));
    QCOMPARE(log.nextEventId(), qint64(count + 1));
}

void tst_EventLog::sharesOfOnePendingSet()
{
    // A taken set cut into shares that finish on their own: one delivered, one given back.
    EventLog log;
    const int count = 2 * EventBlock::capacity + 3;
    for (int i = 0; i < count; ++i)
        log.append(eventNamed(QStringLiteral("e"), i));
    const KelzoEventList pending = log.takePending();
    const KelzoEventList first = pending.mid(0, EventBlock::capacity + 1);
    const KelzoEventList rest = pending.mid(EventBlock::capacity + 1);
    QCOMPARE(idsOf(first), range(0, EventBlock::capacity + 1));
    QCOMPARE(idsOf(rest), range(EventBlock::capacity + 1, count));
    QVERIFY(pending.mid(count, 5).isEmpty());

    log.finishPending(rest, false);
    log.finishPending(first, true);
    QCOMPARE(idsOf(log.snapshot().undelivered()), range(EventBlock::capacity + 1, count));
    // The first block is all delivered and has left the log.
    QCOMPARE(log.snapshot().first()->EventId, qint64(EventBlock::capacity));
    QCOMPARE(idsOf(log.takePending()), range(EventBlock::capacity + 1, count));
}

void tst_EventLog::deliveredBlocksLeaveButSnapshotsKeepThem()
{
    EventLog log;
    const int count = 4 * EventBlock::capacity;
    for (int i = 0; i < count; ++i)
        log.append(eventNamed(QStringLiteral("held"), i));
    const KelzoEventList reader = log.snapshot();

    log.finishPending(log.takePending(), true);
    // The delivered blocks are gone from the log (only the block appends go to stays)...
    QCOMPARE(log.snapshot().size(), qint64(EventBlock::capacity));
    QVERIFY(log.snapshot().undelivered().isEmpty());
    // ...but the reader's snapshot still reads every event it holds (ASan checks the memory).
    QCOMPARE(reader.size(), qint64(count));
    for (qint64 i = 0; i < reader.size(); ++i) {
        QCOMPARE(reader.at(i)->EventValue, QString::number(i));
        QVERIFY(reader.at(i)->posted);
    }
    // The next events go on numbering from the count.
    QCOMPARE(log.append(eventNamed(QStringLiteral("next"))), qint64(count));
    QCOMPARE(idsOf(log.snapshot().undelivered()), range(count, count + 1));
}

void tst_EventLog::idsGoOnPast32Bits()
{
    const qint64 first = qint64(std::numeric_limits<qint32>::max()) - 1;
    EventLog log(first);
    for (int i = 0; i < EventBlock::capacity + 2; ++i)
        QCOMPARE(log.append(eventNamed(QStringLiteral("e"))), first + i);
    QCOMPARE(idsOf(log.snapshot()), range(first, first + EventBlock::capacity + 2));
    log.finishPending(log.takePending(), true);
    QCOMPARE(log.nextEventId(), first + EventBlock::capacity + 2);
}

void tst_EventLog::concurrentRecordingSnapshotsAndDelivery()
{
    // Writers append while a reader takes snapshots and two delivery flows take, deliver or give
    // back, and release blocks. Afterwards every event was delivered exactly once, ids have no
    // gaps, and every snapshot was a run of consecutive ids in recording order.
    EventLog log;
    constexpr int writers = 4;
    constexpr int perWriter = 3000;
    constexpr qint64 total = qint64(writers) * perWriter;
    std::atomic<int> writersDone{0};
    std::vector<std::atomic<int>> deliveredTimes(total);
    std::atomic<bool> snapshotsInOrder{true};

    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&log, &writersDone, w] {
            for (int i = 0; i < perWriter; ++i)
                log.append(eventNamed(QString::number(w), i));
            ++writersDone;
        });
    }
    threads.emplace_back([&] {
        while (writersDone.load() < writers) {
            const KelzoEventList snapshot = log.snapshot();
            for (qint64 i = 1; i < snapshot.size(); ++i) {
                if (snapshot.at(i)->EventId != snapshot.at(i - 1)->EventId + 1)
                    snapshotsInOrder = false;
            }
        }
    });
    for (int flow = 0; flow < 2; ++flow) {
        threads.emplace_back([&, flow] {
            int round = 0;
            for (;;) {
                const bool last = writersDone.load() == writers;
                const KelzoEventList pending = log.takePending();
                // One flow in three rounds gives its events back, as a failed post does.
                const bool deliver = last || (round++ + flow) % 3 != 0;
                if (deliver) {
                    for (const KelzoEventPtr &event : pending)
                        ++deliveredTimes[size_t(event->EventId)];
                }
                log.finishPending(pending, deliver);
                if (last && pending.isEmpty())
                    break;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // A flow that found everything in flight with the other may have ended first.
    const KelzoEventList rest = log.takePending();
    for (const KelzoEventPtr &event : rest)
        ++deliveredTimes[size_t(event->EventId)];
    log.finishPending(rest, true);

    QVERIFY(snapshotsInOrder);
    QCOMPARE(log.nextEventId(), total);
    for (qint64 id = 0; id < total; ++id)
        QVERIFY2(deliveredTimes[size_t(id)] == 1, qPrintable(QStringLiteral("event %1 delivered %2 times").arg(id).arg(deliveredTimes[size_t(id)].load())));
    QVERIFY(log.snapshot().undelivered().isEmpty());
    QVERIFY(log.snapshot().size() <= EventBlock::capacity);
}

QTEST_GUILESS_MAIN(tst_EventLog)
#include "tst_eventlog.moc"
