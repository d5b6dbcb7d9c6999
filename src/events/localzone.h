#ifndef KELZO_LOCALZONE_H
#define KELZO_LOCALZONE_H

#include "localzonestate.h"

#include <QByteArray>
#include <QtGlobal>

#include <atomic>
#include <limits>

/**
 * The identity of the local time zone as the C library's conversions see it, cheap enough to be
 * read for every event, so that a cached local offset is dropped as soon as the zone changes.
 *
 * Two parts make the key. What tzset() leaves behind (the zone's two names, as pointers, its
 * standard offset and its daylight flag; localzonestate.h of the operating system's folder) is
 * read every time: a load of a few globals. The zone's configuration (the TZ variable's value
 * and, without one, the identity of the system's zone file) costs a scan of the environment and a
 * stat(), so it is compared only at an instant a second or more after the previous comparison; a
 * change counts the configuration's generation up. The first part sees a zone the host has set
 * with tzset() at the next event; the second one sees, within a second, a TZ that no tzset() has
 * reached yet, a system zone changed under a running process, and a zone whose names, standard
 * offset and daylight flag match the old one's. Thread-safe.
 */
class LocalZone
{
public:
    struct Key
    {
        quintptr standardName = 0;
        quintptr daylightName = 0;
        quint64 rules = 0; ///< the standard offset and daylight flag, the configuration's generation

        bool operator==(const Key &other) const
        {
            return standardName == other.standardName && daylightName == other.daylightName && rules == other.rules;
        }
        bool operator!=(const Key &other) const { return !(*this == other); }
    };

    /// The key at an event of `utcMsecs`: the configuration is compared first when that instant
    /// is a second or more past the last comparison's, or before it (a clock set back).
    static Key current(qint64 utcMsecs)
    {
        qint64 due = nextComparisonMsecs.load(std::memory_order_relaxed);
        if (due == neverCompared || utcMsecs >= due || utcMsecs < due - comparisonIntervalMsecs) {
            // The one thread whose exchange moves the instant on does the comparison.
            if (nextComparisonMsecs.compare_exchange_strong(due, utcMsecs + comparisonIntervalMsecs,
                                                            std::memory_order_relaxed))
                compareConfiguration();
        }
        const LocalZoneState state = readLocalZoneState();
        Key key;
        key.standardName = state.standardName;
        key.daylightName = state.daylightName;
        key.rules = quint64(configurationGeneration.load(std::memory_order_relaxed)) << 32 | state.rules;
        return key;
    }

    /// The configuration that the C library reads its zone from: the TZ variable's value when it
    /// is set (the library then reads no other file), otherwise the identity of `zoneFile` (device,
    /// inode, size and modification time of what it names), as the library itself checks it.
    static QByteArray configurationStamp(const char *zoneFile);

    /// The file the C library takes the zone from when TZ is unset; nullptr where there is none.
    static const char *systemZoneFile();

private:
    static constexpr qint64 comparisonIntervalMsecs = 1000;
    static constexpr qint64 neverCompared = std::numeric_limits<qint64>::min();

    /// Compares the configuration, and the library's state with it, with the last comparison's;
    /// a difference counts the generation up.
    static void compareConfiguration();

    static std::atomic<qint64> nextComparisonMsecs;
    static std::atomic<quint32> configurationGeneration;
};

#endif
