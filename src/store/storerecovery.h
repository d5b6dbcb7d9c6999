#ifndef KELZO_STORERECOVERY_H
#define KELZO_STORERECOVERY_H

#include <QString>

#include <mutex>

class AcceptedRows;
class StoreConnection;
class WaitBudget;

/**
 * The replacement of a store file that SQLite reports damaged or not a database: the file is set
 * aside under a new name beside it (kept, never deleted), with any journal of its own, and the
 * rows that can still be read are copied into a fresh store, which takes the damaged file's place.
 * Rows that this process posted and that were accepted already are not copied.
 *
 * It runs under the store's claim, so that one process replaces the file at a time, and every
 * step, the wait for the claim included, counts against the flow's budget: a file or a claim held
 * elsewhere past it ends the copy as it ends any other step of the flow.
 */
class StoreRecovery
{
public:
    /// store is the store's connection; it is closed here and open again on the fresh store.
    StoreRecovery(StoreConnection &store, WaitBudget &budget, AcceptedRows &accepted);

    /// Sets the damaged file aside and puts a fresh store with its readable rows in its place;
    /// true when the fresh store is open. storeLock is the store's lock, held on entry and on
    /// return; it is let go while the claim is awaited outside a pass, as the claim comes first.
    bool replaceDamagedFile(std::unique_lock<std::mutex> &storeLock);

    /// Changes whenever a damaged file has been replaced by a fresh store (row ids start again).
    static quint64 generation();

private:
    Q_DISABLE_COPY(StoreRecovery)

    /// Moves the file at the store's path aside; the name it now has, or empty when it could not.
    QString setAside();
    void copyReadableRows(const QString &aside, const QString &storePath);

    StoreConnection &store;
    WaitBudget &budget;
    AcceptedRows &accepted;
};

#endif
