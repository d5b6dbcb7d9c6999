#include "storeclaim.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace {

// The claim within the process: taken before the store's lock by a stored-batch pass for its
// whole run, and by the replacement of a damaged file. claimMutex guards claimTaken only and is
// held for no more than a look at it or a change of it; nothing else is taken under it. A flag
// under a plain mutex rather than a timed mutex, whose timed lock ThreadSanitizer does not
// follow. claimDepth is per thread, so that a replacement inside a pass sees the claim as its own.
std::mutex claimMutex;
std::condition_variable claimReleased;
bool claimTaken = false;
thread_local int claimDepth = 0;

bool takeClaim(int waitMsecs)
{
    std::unique_lock<std::mutex> lock(claimMutex);
    if (!claimReleased.wait_for(lock, std::chrono::milliseconds(waitMsecs), [] { return !claimTaken; }))
        return false;
    claimTaken = true;
    return true;
}

void releaseClaim()
{
    {
        std::lock_guard<std::mutex> lock(claimMutex);
        claimTaken = false;
    }
    claimReleased.notify_all();
}

} // namespace

void StoreClaim::prepareFork()
{
    claimMutex.lock();
}

void StoreClaim::afterForkInParent()
{
    claimMutex.unlock();
}

void StoreClaim::afterForkInChild()
{
    claimTaken = false;
    // Waiters of the parent's may be counted in it; made anew so that none takes a wake-up meant
    // for the child's (destroying it would wait for them).
    new (&claimReleased) std::condition_variable;
    claimMutex.unlock();
}

StoreClaim::StoreClaim(const QString &storeFile, int waitMsecs)
    : lockPath(storeFile + QStringLiteral(".lock"))
    , lockFile(lockPath)
{
    if (claimDepth > 0) {
        nested = true;
        held = true;
        ++claimDepth;
        return;
    }
    QElapsedTimer clock;
    clock.start();
    if (!takeClaim(waitMsecs))
        return;
    lockFile.setStaleLockTime(0);
    // A lock file without a readable owner is left by a process that died while writing it; Qt
    // would take it for held, as it has no age limit here.
    qint64 pid = 0;
    QString host;
    QString application;
    const QFileInfo existing(lockPath);
    if (existing.exists() && !lockFile.getLockInfo(&pid, &host, &application)
        && existing.lastModified().msecsTo(QDateTime::currentDateTime()) > 30000)
        lockFile.removeStaleLockFile();
    const int left = int(qMax<qint64>(0, waitMsecs - clock.elapsed()));
    if (!lockFile.tryLock(left) && lockFile.error() == QLockFile::LockFailedError) {
        releaseClaim();
        return;
    }
    held = true;
    ++claimDepth;
}

StoreClaim::~StoreClaim()
{
    if (!held)
        return;
    --claimDepth;
    if (nested)
        return;
    if (lockFile.isLocked())
        lockFile.unlock();
    releaseClaim();
}

bool StoreClaim::heldOnThisThread()
{
    return claimDepth > 0;
}
