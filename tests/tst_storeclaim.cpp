#include "storeclaim.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>
#include <thread>

class tst_StoreClaim : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void oneHolderInTheProcess();
    void waiterGetsTheClaimOnceLetGo();
    void nestedClaimOnOneThread();
    void lockFileFound_data();
    void lockFileFound();

private:
    /// Whether a claim with no wait, taken on a thread of its own, is held.
    bool claimFromAnotherThread() const;

    std::unique_ptr<QTemporaryDir> workDir;
    QString store;
};

void tst_StoreClaim::init()
{
    workDir.reset(new QTemporaryDir);
    QVERIFY(workDir->isValid());
    store = workDir->filePath(QStringLiteral("KelzoAnalytics.db1"));
}

void tst_StoreClaim::cleanup()
{
    workDir.reset();
}

bool tst_StoreClaim::claimFromAnotherThread() const
{
    bool held = true;
    std::thread other([&] { held = StoreClaim(store, 0).isHeld(); });
    other.join();
    return held;
}

void tst_StoreClaim::oneHolderInTheProcess()
{
    const QString lockPath = store + QStringLiteral(".lock");
    {
        const StoreClaim claim(store, 0);
        QVERIFY(claim.isHeld());
        QVERIFY(StoreClaim::heldOnThisThread());
        QVERIFY(QFile::exists(lockPath));
        QVERIFY(!claimFromAnotherThread());
    }
    QVERIFY(!StoreClaim::heldOnThisThread());
    QVERIFY(!QFile::exists(lockPath));
    QVERIFY(claimFromAnotherThread());
}

// A replacement of a damaged file waits for a running pass rather than giving up at once.
void tst_StoreClaim::waiterGetsTheClaimOnceLetGo()
{
    auto claim = std::make_unique<StoreClaim>(store, 0);
    QVERIFY(claim->isHeld());
    std::atomic<int> waiterHeld{-1};
    std::thread waiter([&] { waiterHeld = StoreClaim(store, 60000).isHeld() ? 1 : 0; });
    claim.reset();
    waiter.join();
    QCOMPARE(waiterHeld.load(), 1);
}

// A replacement inside a pass holds the pass's claim: it does not wait for itself, and its end
// does not end the pass's claim.
void tst_StoreClaim::nestedClaimOnOneThread()
{
    const StoreClaim pass(store, 0);
    QVERIFY(pass.isHeld());
    {
        const StoreClaim replacement(store, 0);
        QVERIFY(replacement.isHeld());
    }
    QVERIFY(StoreClaim::heldOnThisThread());
    QVERIFY(QFile::exists(store + QStringLiteral(".lock")));
    QVERIFY(!claimFromAnotherThread());
}

void tst_StoreClaim::lockFileFound_data()
{
    QTest::addColumn<QString>("found");
    QTest::addColumn<bool>("held");
    QTest::newRow("held by another holder") << QStringLiteral("held") << false;
    // Its process died while writing it, long ago.
    QTest::newRow("without a readable owner, old") << QStringLiteral("unreadable old") << true;
    // Its process may still be writing it.
    QTest::newRow("without a readable owner, new") << QStringLiteral("unreadable new") << false;
}

// What another process left beside the store decides whether this process may take the claim.
void tst_StoreClaim::lockFileFound()
{
    QFETCH(QString, found);
    QFETCH(bool, held);
    const QString lockPath = store + QStringLiteral(".lock");
    // A lock file of Qt's own, as a pass of another process makes it.
    QLockFile other(lockPath);
    if (found == QLatin1String("held")) {
        QVERIFY(other.tryLock(0));
    } else {
        QFile file(lockPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (found == QLatin1String("unreadable old")) {
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-120), QFileDevice::FileModificationTime));
        }
        file.close();
    }
    {
        const StoreClaim claim(store, 0);
        QCOMPARE(claim.isHeld(), held);
    }
    // A claim not held leaves the lock file as it found it; one held removes its own.
    QCOMPARE(QFile::exists(lockPath), !held);
}

QTEST_GUILESS_MAIN(tst_StoreClaim)
#include "tst_storeclaim.moc"
