#include "flowlock.h"

#include "deadline.h"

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
