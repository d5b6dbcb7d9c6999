/*
 * Tracks session order with two flags, one that stays set after the first start and one that
 * follows start and end, and logs each kind of misuse once. Nothing is blocked or returned to the
 * caller.
 */
#include "sessionchecks.h"

#include "sessionlog.h"

void SessionChecks::eventRecorded()
{
    if (!everStarted.load(std::memory_order_relaxed))
        warnOnce(EventBeforeStart);
}

void SessionChecks::sessionStarting()
{
    // The exchange returns the old value as it sets the new one: a second start with no end
    // between reads true and warns.
    if (open.exchange(true, std::memory_order_relaxed))
        warnOnce(StartWhileOpen);
    everStarted.store(true, std::memory_order_relaxed);
}

void SessionChecks::sessionEnding()
{
    if (!open.exchange(false, std::memory_order_relaxed))
        warnOnce(EndWithoutStart);
}

void SessionChecks::warnOnce(Kind kind)
{
    // A warning nobody sees does not use up the one of its kind.
    if (!kelzoSession().isWarningEnabled() || warned[kind].exchange(true, std::memory_order_relaxed))
        return;
    switch (kind) {
    case EventBeforeStart:
        qCWarning(kelzoSession, "an event was recorded before the first onStartSession: it is sent with an "
                                "empty application id and the profile of no session (call onStartSession first)");
        break;
    case StartWhileOpen:
        qCWarning(kelzoSession, "onStartSession while the previous session has not ended: its undelivered "
                                "events are sent with the new session's profile (call onEndSession first)");
        break;
    case EndWithoutStart:
        qCWarning(kelzoSession, "onEndSession without a session start since the last end: a session end "
                                "without a start is recorded and sent");
        break;
    // Not a kind but the size of warned; listed so the switch names every enumerator.
    case KindCount:
        break;
    }
}
