#ifndef KELZO_EVENTCLOCK_H
#define KELZO_EVENTCLOCK_H

#include <QString>
#include <QtGlobal>

#include <limits>

/**
 * The clock of the recording path: one reading of UTC milliseconds, the local offset at that
 * instant, and the "yyyy-MM-ddThh:mm:ss.zzz" text of either, without Qt's format-string parser.
 *
 * Local-time conversion is what makes the naive path slow (glibc re-reads the zone file when TZ is
 * unset), so the offset is cached for the current UTC quarter hour (every zone's transitions fall
 * on quarter hours) and for the local zone it was worked out in (LocalZone's key): the first event
 * after a change of the zone is converted anew. All functions are thread-safe.
 */
namespace EventClock {

struct Reading
{
    qint64 utcMsecs = 0;
    qint32 localOffsetSeconds = 0;
};

/// The reading of one clock instant: the instant and the local offset in force at it.
Reading at(qint64 utcMsecs);

/// Local time minus UTC, in seconds, at the given instant (cached per UTC quarter hour and zone).
qint32 localOffsetSeconds(qint64 utcMsecs);

/// Formats milliseconds since the epoch, read as a wall-clock time, as "yyyy-MM-ddThh:mm:ss.zzz".
QString formatTimestamp(qint64 msecs);

/// Length of every timestamp of the years 1 to 9999.
constexpr int timestampLength = 23;

/// Writes formatTimestamp(msecs) as `timestampLength` UTF-16 units at `out`, without allocating.
/// Returns false, having written nothing, for instants outside the years 1 to 9999, whose text
/// only formatTimestamp gives.
bool writeTimestamp(char16_t *out, qint64 msecs);

/// writeTimestamp for many instants in a row: the date text of the last day written is kept, as
/// the events of one batch mostly share a day.
class TimestampWriter
{
public:
    bool write(char16_t *out, qint64 msecs);

private:
    qint64 m_day = std::numeric_limits<qint64>::min();
    char16_t m_date[10] = {};
};

} // namespace EventClock

#endif
