#ifndef KELZO_SESSIONCHECKS_H
#define KELZO_SESSIONCHECKS_H

#include <atomic>

/**
 * Notices the session calls made in an order the host most likely did not mean, and says so once
 * per kind through the "kelzo.session" category (off unless the host switches it on). It changes
 * nothing: every call still does what it always does, the events included.
 *
 * - an event recorded before the first session start goes out with an empty application id;
 * - a session start while the previous session has not ended gives that session's undelivered
 *   events the new start's profile;
 * - a session end without a session start sends a session end that no start precedes.
 *
 * Relaxed atomics: the calls may come from any host thread, and a warning more or less where two
 * threads race is of no consequence.
 */
class SessionChecks
{
public:
    SessionChecks() = default;
    SessionChecks(const SessionChecks &) = delete;
    SessionChecks &operator=(const SessionChecks &) = delete;

    /// A host event (not a session start or end) is being recorded.
    void eventRecorded();
    /// A session start is about to fill the profile.
    void sessionStarting();
    /// A session end is about to be recorded.
    void sessionEnding();

private:
    enum Kind { EventBeforeStart, StartWhileOpen, EndWithoutStart, KindCount };
    void warnOnce(Kind kind);

    std::atomic<bool> everStarted{false};
    std::atomic<bool> open{false};
    std::atomic<bool> warned[KindCount] = {};
};

#endif
