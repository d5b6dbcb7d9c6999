#ifndef KELZO_LOCALZONESTATE_H
#define KELZO_LOCALZONESTATE_H

#include <QtGlobal>

#include <ctime>

// The C runtime keeps the zone in _timezone, _daylight and _dstbias, set by _tzset() (which Qt
// calls before every conversion); its names are fixed buffers whose pointers never change, so
// only the numbers serve as the per-event key.

struct LocalZoneState
{
    quintptr standardName;
    quintptr daylightName;
    quint32 rules; ///< the standard offset in seconds, shifted left once, and the daylight flag
};

inline LocalZoneState readLocalZoneState()
{
    long standardOffset = 0;
    int hasDaylight = 0;
    long daylightBias = 0;
    _get_timezone(&standardOffset);
    _get_daylight(&hasDaylight);
    _get_dstbias(&daylightBias);
    return {quintptr(quint32(daylightBias)), 0, quint32(qint32(standardOffset)) << 1 | quint32(hasDaylight != 0)};
}

#endif
