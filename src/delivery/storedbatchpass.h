#ifndef KELZO_STOREDBATCHPASS_H
#define KELZO_STOREDBATCHPASS_H

#include "kelzodatabase.h"
#include "storeclaim.h"

#include <QString>

/// One stored row as a pass holds it between reading and deleting.
struct StoredBatch
{
    int id = 0;
    QString text;
};

/**
 * One stored-batch pass of this process: hands out the stored rows one at a time, each read in a
 * short use of the store of its own, and deletes the accepted ones in another.
 *
 * While it lives it holds the store's claim, so that no other pass, of this process or of another
 * one working in the same directory, posts the same rows at the same time; the lock file of a
 * process that died is taken over. A pass that finds the claim taken does nothing: the other pass
 * is posting the rows.
 *
 * An accepted row whose delete fails is remembered for as long as the process runs: it is not
 * handed out again, and its delete is tried again whenever a pass meets it.
 *
 * Its SQLite steps spend the wait budget of the call that runs the pass, which outlives it.
 */
class StoredBatchPass
{
public:
    /// A pass over the store in `folder` (the working directory when empty).
    explicit StoredBatchPass(KelzoDatabase::WaitBudget &budget, const QString &folder = QString());

    /// The next row to post; false when there is none or the store failed.
    bool next(StoredBatch *batch);
    /// The endpoint accepted the row: delete it.
    void accepted(const StoredBatch &batch);

private:
    Q_DISABLE_COPY(StoredBatchPass)

    const QString folder;
    const StoreClaim claim;
    KelzoDatabase::WaitBudget &budget;
    int cursor = 0;
    quint64 seenGeneration = 0;
};

#endif
