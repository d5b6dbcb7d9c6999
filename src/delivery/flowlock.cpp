#include "flowlock.h"

#include "deadline.h"

#include <new>

void FlowLock::lock()
{
    std::unique_lock<std::mutex> guard(mutex);
    released.wait(guard, [this] { return !held; });
    held = true;
}

bool FlowLock::try_lock()
{
    std::lock_guard<std::mutex> guard(mutex);
    if (held)
        return false;
    held = true;
    return true;
}

std::unique_lock<FlowLock> FlowLock::lockBefore(const Deadline &deadline)
{
    if (deadline.isNone())
        return std::unique_lock<FlowLock>(*this);
    {
        std::unique_lock<std::mutex> guard(mutex);
        if (!released.wait_until(guard, deadline.timePoint(), [this] { return !held; }))
            return std::unique_lock<FlowLock>(*this, std::defer_lock);
        held = true;
    }
    return std::unique_lock<FlowLock>(*this, std::adopt_lock);
}

void FlowLock::unlock()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        held = false;
    }
    released.notify_one();
}

void FlowLock::prepareFork()
{
    mutex.lock();
}

void FlowLock::afterForkInParent()
{
    mutex.unlock();
}

void FlowLock::afterForkInChild()
{
    held = false;
    // Waiters of the parent's may be counted in it; they do not exist here, and a wake-up meant
    // for a waiter of the child's must not go to one of them. Made anew, not destroyed: destroying
    // a condition variable that has waiters waits for them.
    new (&released) std::condition_variable;
    mutex.unlock();
}
