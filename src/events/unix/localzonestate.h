#ifndef KELZO_LOCALZONESTATE_H
#define KELZO_LOCALZONESTATE_H

#include <QtGlobal>

#include <ctime>

// tzset() writes tzname, timezone and daylight under the C library's own lock, from whatever
// thread converts a local time (Qt does before every conversion). They are read here as the
// word-sized loads they are, atomically so that the read itself is well defined; inline, as every
// event reads them. The zone names are the library's interned copies: a pointer stands for its
// text.

struct LocalZoneState
{
    quintptr standardName;
    quintptr daylightName;
    quint32 rules; ///< the standard offset in seconds, shifted left once, and the daylight flag
};

inline LocalZoneState readLocalZoneState()
{
    const long standardOffset = __atomic_load_n(&timezone, __ATOMIC_RELAXED);
    const int hasDaylight = __atomic_load_n(&daylight, __ATOMIC_RELAXED);
    return {quintptr(__atomic_load_n(&tzname[0], __ATOMIC_RELAXED)),
            quintptr(__atomic_load_n(&tzname[1], __ATOMIC_RELAXED)),
            quint32(qint32(standardOffset)) << 1 | quint32(hasDaylight != 0)};
}

#endif
