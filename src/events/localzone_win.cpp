#include "localzone.h"

#include <cstdlib>

#include <windows.h>

// Without TZ the runtime asks Windows for the zone at each _tzset(): its zone's key name and bias
// stand for it.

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
