/*
 * Formats an event's stored instant as UTC or local text through EventClock.
 */
#include "kelzoevent.h"

#include "eventclock.h"

QString KelzoEvent::EventTime() const
{
    return EventClock::formatTimestamp(utcMsecs);
}

QString KelzoEvent::EventLocalTime() const
{
    // The offset is widened before it becomes milliseconds: 3600 seconds add 3600000.
    return EventClock::formatTimestamp(utcMsecs + qint64(localOffsetSeconds) * 1000);
}
