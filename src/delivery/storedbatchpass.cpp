#include "storedbatchpass.h"

StoredBatchPass::StoredBatchPass(KelzoDatabase::WaitBudget &budget, const QString &folder)
    : folder(folder)
    , claim(KelzoDatabase::filePathIn(folder), 0)
    , budget(budget)
    , seenGeneration(KelzoDatabase::generation())
{
}

bool StoredBatchPass::next(StoredBatch *batch)
{
    if (!claim.isHeld())
        return false;
    KelzoDatabase store(&budget, folder);
    // A damaged file replaced since the last row (by a failed delete, say) means new ids in a
    // fresh store: start again from its first row.
    if (KelzoDatabase::generation() != seenGeneration) {
        seenGeneration = KelzoDatabase::generation();
        cursor = 0;
    }
    if (!store.readBatchToPostAfter(cursor, &batch->id, &batch->text))
        return false;
    seenGeneration = KelzoDatabase::generation();
    cursor = batch->id;
    return true;
}

void StoredBatchPass::accepted(const StoredBatch &batch)
{
    KelzoDatabase store(&budget, folder);
    store.deleteAcceptedBatch(batch.id, batch.text);
}
