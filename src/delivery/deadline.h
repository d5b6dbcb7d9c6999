#ifndef KELZO_DEADLINE_H
#define KELZO_DEADLINE_H

#include <QtGlobal>

#include <chrono>
#include <optional>

/**
 * The point in time by which a flow must be done, handed to each flow by its caller: a session end
 * that posts gives all of its flows one post time limit together; a background pass has none, and
 * each of its posts is bounded by the post time limit alone. A plain value: copies share nothing.
 */
class Deadline
{
public:
    using Clock = std::chrono::steady_clock;

    /// No deadline: the flow waits for its locks as long as it takes, each post its own time limit.
    static Deadline none() { return Deadline(); }
    /// msecs from now; 0 or less (no post time limit) is none().
    static Deadline in(int msecs);

    bool isNone() const { return !bounded; }
    /// Never true for none().
    bool hasPassed() const { return bounded && Clock::now() >= until; }
    /// The time limit of one post of a flow under this deadline: postTimeoutMsecs (0 or less: no
    /// limit), cut to the whole milliseconds left; none once less than one is left, and the post
    /// is then not sent.
    std::optional<int> postTimeoutMsecs(int postTimeoutMsecs) const;
    /// The deadline as a time point, for the lock waits of std::chrono; only when bounded.
    Clock::time_point timePoint() const { return until; }

private:
    Deadline() = default;

    bool bounded = false;
    Clock::time_point until;
};

#endif
