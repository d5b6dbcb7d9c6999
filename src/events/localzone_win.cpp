#include "localzone.h"

#include <cstdlib>
#include <ctime>

#include <windows.h>

// The C runtime keeps the zone in _timezone, _daylight and _dstbias, set by _tzset() (which Qt
// calls before every conversion); its names are fixed buffers, so only the numbers serve as the
// per-event key. Without TZ the runtime asks Windows for the zone at each _tzset().

LocalZone::Key LocalZone::libraryState()
{
    long standardOffset = 0;
    int hasDaylight = 0;
    long daylightBias = 0;
    _get_timezone(&standardOffset);
    _get_daylight(&hasDaylight);
    _get_dstbias(&daylightBias);
    Key key;
    key.standardName = quintptr(quint32(daylightBias));
    key.rules = (quint64(quint32(qint32(standardOffset))) << 1 | quint64(hasDaylight != 0)) & 0xffffffffu;
    return key;
}

QByteArray LocalZone::configurationStamp(const char *)
{
    size_t size = 0;
    if (getenv_s(&size, nullptr, 0, "TZ") == 0 && size > 0) {
        QByteArray value(int(size), '\0');
        getenv_s(&size, value.data(), size, "TZ");
        return QByteArray("TZ=") + value;
    }
    DYNAMIC_TIME_ZONE_INFORMATION zone = {};
    const DWORD answer = GetDynamicTimeZoneInformation(&zone);
    return QByteArray::number(qint64(answer)) + ':' + QByteArray::number(qint64(zone.Bias)) + ':'
        + QByteArray(reinterpret_cast<const char *>(zone.TimeZoneKeyName), int(sizeof(zone.TimeZoneKeyName)));
}

const char *LocalZone::systemZoneFile()
{
    return nullptr;
}
