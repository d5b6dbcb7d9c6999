// A flow's deadline: what time limit each post under it gets, and the flow lock's wait for it.
#include "deadline.h"
#include "flowlock.h"

#include <QtTest>

#include <atomic>
#include <thread>

class tst_Deadline : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void postTimeLimit_data();
    void postTimeLimit();
    void passedDeadlineSendsNothing();
    void lockWaitEndsAtTheDeadline();
    void lockWithoutDeadlineWaitsForTheHolder();
};

void tst_Deadline::postTimeLimit_data()
{
    QTest::addColumn<bool>("none");
    QTest::addColumn<int>("deadlineMsecs"); // from now, when not none
    QTest::addColumn<int>("postTimeoutMsecs");
    QTest::addColumn<int>("atLeast");
    QTest::addColumn<int>("atMost");
    // A background pass: each post its own time limit, whatever it is (0 or less: none).
    QTest::newRow("none, 30 s limit") << true << 0 << 30000 << 30000 << 30000;
    QTest::newRow("none, no limit") << true << 0 << 0 << 0 << 0;
    QTest::newRow("none, negative limit") << true << 0 << -5 << -5 << -5;
    // No post time limit at a session end: no deadline either.
    QTest::newRow("in 0 ms is none") << false << 0 << 30000 << 30000 << 30000;
    QTest::newRow("in -1 ms is none") << false << -1 << 0 << 0 << 0;
    // A session end: the post limit, cut to what is left of the one limit.
    QTest::newRow("limit shorter than the deadline") << false << 600000 << 1000 << 1000 << 1000;
    QTest::newRow("deadline shorter than the limit") << false << 600000 << 900000 << 1 << 600000;
    QTest::newRow("no limit, the deadline's time") << false << 600000 << 0 << 1 << 600000;
}

void tst_Deadline::postTimeLimit()
{
    QFETCH(bool, none);
    QFETCH(int, deadlineMsecs);
    QFETCH(int, postTimeoutMsecs);
    QFETCH(int, atLeast);
    QFETCH(int, atMost);
    const Deadline deadline = none ? Deadline::none() : Deadline::in(deadlineMsecs);
    QCOMPARE(deadline.isNone(), none || deadlineMsecs <= 0);
    QVERIFY(!deadline.hasPassed());
    const std::optional<int> limit = deadline.postTimeoutMsecs(postTimeoutMsecs);
    QVERIFY(limit.has_value());
    QVERIFY2(*limit >= atLeast && *limit <= atMost, qPrintable(QString::number(*limit)));
}

void tst_Deadline::passedDeadlineSendsNothing()
{
    const Deadline deadline = Deadline::in(1);
    QTRY_VERIFY_WITH_TIMEOUT(deadline.hasPassed(), 10000);
    // Less than a millisecond left counts as none: a post limit of 0 would mean no limit at all.
    QCOMPARE(deadline.postTimeoutMsecs(30000), std::optional<int>());
    QCOMPARE(deadline.postTimeoutMsecs(0), std::optional<int>());
    // A copy is the same point in time.
    const Deadline copy = deadline;
    QVERIFY(copy.hasPassed());
}

void tst_Deadline::lockWaitEndsAtTheDeadline()
{
    FlowLock lock;
    std::unique_lock<FlowLock> holder(lock);
    std::atomic<bool> owned{true};
    // Another flow's wait, under a deadline that passes while the lock is held.
    std::thread waiter([&] {
        const std::unique_lock<FlowLock> flow = lock.lockBefore(Deadline::in(20));
        owned = flow.owns_lock();
    });
    waiter.join();
    QVERIFY(!owned);
    holder.unlock();
    // Once free, a deadline wait takes it (and gives it back with its guard).
    {
        const std::unique_lock<FlowLock> flow = lock.lockBefore(Deadline::in(600000));
        QVERIFY(flow.owns_lock());
        QVERIFY(!lock.try_lock());
    }
    QVERIFY(lock.try_lock());
    lock.unlock();
}

void tst_Deadline::lockWithoutDeadlineWaitsForTheHolder()
{
    FlowLock lock;
    std::unique_lock<FlowLock> holder(lock);
    std::atomic<bool> waiting{false};
    std::atomic<bool> owned{false};
    std::thread waiter([&] {
        waiting = true;
        const std::unique_lock<FlowLock> flow = lock.lockBefore(Deadline::none());
        owned = flow.owns_lock();
    });
    QTRY_VERIFY_WITH_TIMEOUT(waiting.load(), 10000);
    // It is still waiting, however long the holder takes; a release lets it in.
    QTest::qWait(50);
    QVERIFY(!owned);
    holder.unlock();
    waiter.join();
    QVERIFY(owned);
    QVERIFY(lock.try_lock());
    lock.unlock();
}

QTEST_GUILESS_MAIN(tst_Deadline)
#include "tst_deadline.moc"
