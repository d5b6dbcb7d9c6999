#ifndef KELZO_STORECLAIM_H
#define KELZO_STORECLAIM_H

#include <QLockFile>
#include <QString>

/**
 * The right to post the stored rows, or to replace a damaged file: one holder in the process and
 * one among the processes working in the same directory (a lock file beside the store, its name
 * the store's with ".lock" added). Qt's lock file records the holder's process id; a lock file
 * whose process is gone is stale and taken over. The age of a lock file does not make it stale,
 * since a pass holds it across posts of unbounded number. Where no lock file can be made at all (a
 * read-only folder), the claim holds within the process only: nothing can be deleted there either.
 *
 * A claim taken on a thread that holds one already is held at once: the replacement of a damaged
 * file inside a stored-batch pass is the pass's own. The claim comes before the store's lock in
 * the lock order; the process's claim is a flag under a mutex of its own, held only to look at or
 * change the flag.
 */
class StoreClaim
{
public:
    /// Takes the claim on the store at storeFile, waiting up to waitMsecs (0: not at all) for the
    /// holder of this process or another one to let it go.
    StoreClaim(const QString &storeFile, int waitMsecs);
    ~StoreClaim();

    bool isHeld() const { return held; }
    /// True while a claim taken on the calling thread lives.
    static bool heldOnThisThread();

    /// Around fork(): the process's claim is looked at under a lock that is taken before the fork
    /// and released after it, in the parent as it was ...
    static void prepareFork();
    static void afterForkInParent();
    /// ... and in the child without the parent's claim: a pass of the parent's that held it does
    /// not run in the child. (The claim's lock file stays the parent's, as another process's.)
    static void afterForkInChild();

private:
    Q_DISABLE_COPY(StoreClaim)

    const QString lockPath;
    QLockFile lockFile;
    bool held = false;
    bool nested = false;
};

#endif
