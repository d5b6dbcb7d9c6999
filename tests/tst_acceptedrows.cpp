#include "acceptedrows.h"

#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

namespace {

const QString storeA = QStringLiteral("/data/app/KelzoAnalytics.db1");
// Its path starts with the other's: forgetting one store must not touch the other.
const QString storeB = QStringLiteral("/data/app/KelzoAnalytics.db1.other");

QString rowText(int id)
{
    return QStringLiteral("{\"row\" : %1}").arg(id);
}

} // namespace

class tst_AcceptedRows : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void knownByStoreIdAndText_data();
    void knownByStoreIdAndText();
    void forgetStoreKeepsOtherStores();
    void sameRowFromManyThreads();
    void rowsOfManyThreadsWhileAStoreIsForgotten();
};

void tst_AcceptedRows::knownByStoreIdAndText_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("known");
    QTest::newRow("the same row") << storeA << 1 << rowText(1) << true;
    QTest::newRow("another text under the same id") << storeA << 1 << rowText(2) << false;
    QTest::newRow("the same text under another id") << storeA << 2 << rowText(1) << false;
    QTest::newRow("the same row of another store") << storeB << 1 << rowText(1) << false;
    QTest::newRow("the text with one more character") << storeA << 1 << rowText(1) + QChar(0) << false;
}

// A different row that took the id of an accepted one still goes out.
void tst_AcceptedRows::knownByStoreIdAndText()
{
    QFETCH(QString, store);
    QFETCH(int, id);
    QFETCH(QString, text);
    QFETCH(bool, known);
    AcceptedRows rows;
    rows.remember(storeA, 1, rowText(1));
    QCOMPARE(rows.contains(store, id, text), known);
    rows.forget(store, id, text);
    QCOMPARE(rows.contains(storeA, 1, rowText(1)), !known);
}

void tst_AcceptedRows::forgetStoreKeepsOtherStores()
{
    AcceptedRows rows;
    for (int id = 1; id <= 3; ++id) {
        rows.remember(storeA, id, rowText(id));
        rows.remember(storeB, id, rowText(id));
    }
    rows.forgetStore(storeA);
    for (int id = 1; id <= 3; ++id) {
        QVERIFY(!rows.contains(storeA, id, rowText(id)));
        QVERIFY(rows.contains(storeB, id, rowText(id)));
    }
}

// Passes on several threads may remember the same row at once (each met its failed delete): each
// finds it remembered at once, and one successful delete forgets it for all of them.
void tst_AcceptedRows::sameRowFromManyThreads()
{
    constexpr int threadCount = 8;
    constexpr int rounds = 2000;
    AcceptedRows rows;
    std::atomic<int> started{0};
    std::atomic<int> unseen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&] {
            ++started;
            while (started.load() < threadCount) {
            }
            for (int round = 0; round < rounds; ++round) {
                rows.remember(storeA, 7, rowText(7));
                if (!rows.contains(storeA, 7, rowText(7)))
                    ++unseen;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(unseen.load(), 0);
    rows.forget(storeA, 7, rowText(7));
    QVERIFY(!rows.contains(storeA, 7, rowText(7)));
}

// Threads remember and forget rows of their own while another store is forgotten again and again:
// each thread finds exactly the rows it left.
void tst_AcceptedRows::rowsOfManyThreadsWhileAStoreIsForgotten()
{
    constexpr int threadCount = 6;
    constexpr int rowsPerThread = 300;
    AcceptedRows rows;
    std::atomic<bool> writing{true};
    std::thread forgetter([&] {
        for (int id = 0; writing.load(); ++id) {
            rows.remember(storeB, id, rowText(id));
            rows.forgetStore(storeB);
        }
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&rows, &wrong, t] {
            for (int i = 0; i < rowsPerThread; ++i) {
                const int id = t * rowsPerThread + i;
                rows.remember(storeA, id, rowText(id));
                if (!rows.contains(storeA, id, rowText(id)))
                    ++wrong;
                // Every other row has been deleted since.
                if (i % 2 == 1) {
                    rows.forget(storeA, id, rowText(id));
                    if (rows.contains(storeA, id, rowText(id)))
                        ++wrong;
                }
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    writing = false;
    forgetter.join();
    QCOMPARE(wrong.load(), 0);
    for (int id = 0; id < threadCount * rowsPerThread; ++id) {
        if (rows.contains(storeA, id, rowText(id)) != (id % rowsPerThread % 2 == 0))
            ++wrong;
    }
    QCOMPARE(wrong.load(), 0);
}

QTEST_GUILESS_MAIN(tst_AcceptedRows)
#include "tst_acceptedrows.moc"
