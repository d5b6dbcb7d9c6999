#include "storerecovery.h"

#include "acceptedrows.h"
#include "storeclaim.h"
#include "storeconnection.h"
#include "waitbudget.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <atomic>

namespace {

std::atomic<quint64> storeGeneration{0};

} // namespace

StoreRecovery::StoreRecovery(StoreConnection &store, WaitBudget &budget, AcceptedRows &accepted)
    : store(store)
    , budget(budget)
    , accepted(accepted)
{
}

quint64 StoreRecovery::generation()
{
    return storeGeneration.load();
}

bool StoreRecovery::replaceDamagedFile(std::unique_lock<std::mutex> &storeLock)
{
    store.close();
    const bool outsidePass = !StoreClaim::heldOnThisThread();
    if (outsidePass)
        storeLock.unlock();
    QElapsedTimer clock;
    clock.start();
    const StoreClaim claim(store.filePath(), budget.remainingMsecs());
    budget.spend(clock.elapsed());
    if (outsidePass)
        storeLock.lock();
    if (!claim.isHeld()) {
        store.open();
        return false;
    }

    const QString aside = setAside();
    if (aside.isEmpty()) {
        store.open();
        return false;
    }
    storeGeneration.fetch_add(1);

    const QString absolutePath = QFileInfo(store.filePath()).absoluteFilePath();
    if (store.open())
        copyReadableRows(aside, absolutePath);
    accepted.forgetStore(absolutePath);
    return store.isOpen();
}

QString StoreRecovery::setAside()
{
    const QString path = store.filePath();
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddThhmmss"));
    QString aside = path + QStringLiteral(".damaged-") + stamp;
    for (int n = 2; QFile::exists(aside); ++n)
        aside = path + QStringLiteral(".damaged-") + stamp + QLatin1Char('-') + QString::number(n);
    if (!QFile::rename(path, aside))
        return QString();
    // A journal left beside the damaged file belongs to it; beside the fresh file SQLite would
    // play it back into the new database.
    for (const QLatin1String suffix : {QLatin1String("-journal"), QLatin1String("-wal"), QLatin1String("-shm")}) {
        if (QFile::exists(path + suffix))
            QFile::rename(path + suffix, aside + suffix);
    }
    return aside;
}

void StoreRecovery::copyReadableRows(const QString &aside, const QString &storePath)
{
    StoreConnection damaged(aside, budget, StoreConnection::Use::CopyFromDamaged);
    if (!damaged.open())
        return;
    // One transaction for all rows: one write of the fresh file rather than one per row. Should
    // the budget give up on the way, the commit does not run either, and the rows stay in the
    // file set aside.
    store.transaction();
    const qint64 maxId = damaged.maxId();
    // Copy what can still be read, one row at a time, skipping the ids whose pages are damaged.
    qint64 next = 1;
    int misses = 0;
    // Without a readable largest id, give up after this many unreadable ids in a row.
    constexpr int maxMisses = 10000;
    auto copy = [&](qint64 id, const QString &text) {
        // A row that was posted and accepted already must not go out a second time.
        if (!accepted.contains(storePath, int(id), text))
            store.insert(text);
    };
    while (maxId < 0 || next <= maxId) {
        qint64 id = 0;
        QString text;
        if (damaged.readFrom(next, &id, &text)) {
            copy(id, text);
            next = id + 1;
            misses = 0;
            continue;
        }
        // No row left, or a failure other than a damaged page (a lock held elsewhere ends it too).
        if (damaged.fault() != StoreConnection::Fault::Corrupt)
            break;
        // The page that holds `next`, or the way to it, is damaged: try that id alone, then step
        // past it.
        if (damaged.readAt(next, &text))
            copy(next, text);
        ++next;
        if (maxId < 0 && ++misses > maxMisses)
            break;
    }
    store.commit();
}
