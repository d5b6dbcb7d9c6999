/*
 * Fixes a flow's end on the steady clock, then caps each post by what remains.
 */
#include "deadline.h"

#include <algorithm>

Deadline Deadline::in(int msecs)
{
    Deadline deadline;
    if (msecs > 0) {
        deadline.bounded = true;
        deadline.until = Clock::now() + std::chrono::milliseconds(msecs);
    }
    return deadline;
}

std::optional<int> Deadline::postTimeoutMsecs(int postTimeoutMsecs) const
{
    if (!bounded)
        return postTimeoutMsecs;
    const qint64 left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // Returning 0 here would mean a post without limit.
    if (left <= 0)
        return std::nullopt;
    // With 1200 left, 5000 becomes 1200, and so does 0.
    return postTimeoutMsecs > 0 ? int(std::min<qint64>(postTimeoutMsecs, left)) : int(left);
}
