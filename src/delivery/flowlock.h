#ifndef KELZO_FLOWLOCK_H
#define KELZO_FLOWLOCK_H

#include <condition_variable>
#include <mutex>

class Deadline;

/// The lock of one delivery flow, held for the flow's whole run (network waits included). Unlike a
/// std::mutex it can be waited for until a flow's deadline, so that a session end that posts spends
/// its one time limit also on waiting for a background pass of the same flow. Lockable, for
/// std::lock_guard and std::unique_lock.
class FlowLock
{
public:
    void lock();
    bool try_lock();
    /// Waits until the lock is free or the deadline has passed (with Deadline::none(), as long as
    /// it takes): a guard that holds the lock, or one that holds nothing when the deadline came first.
    std::unique_lock<FlowLock> lockBefore(const Deadline &deadline);
    void unlock();

    /// Around fork(): the state is taken before the fork, so that no other thread is inside these
    /// members when the child is made, and given back after it; in the child the lock is free, as
    /// the flow that held it in the parent does not run there.
    void prepareFork();
    void afterForkInParent();
    void afterForkInChild();

private:
    // Guards held; a leaf lock, taken only inside these members (and across a fork() call).
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
};

#endif
