#include "localzone.h"

#include <cstdlib>
#include <ctime>

#include <sys/stat.h>

// tzset() writes tzname, timezone and daylight under the C library's own lock, from whatever thread
// converts a local time (Qt does before every conversion). They are read here as the word-sized
// loads they are, atomically so that the read itself is well defined. The zone names are the
// library's interned copies: a pointer stands for its text.

LocalZone::Key LocalZone::libraryState()
{
    Key key;
    key.standardName = quintptr(__atomic_load_n(&tzname[0], __ATOMIC_RELAXED));
    key.daylightName = quintptr(__atomic_load_n(&tzname[1], __ATOMIC_RELAXED));
    const long standardOffset = __atomic_load_n(&timezone, __ATOMIC_RELAXED);
    const int hasDaylight = __atomic_load_n(&daylight, __ATOMIC_RELAXED);
    // Offsets are a day at most; the low 32 bits hold them with the flag.
    key.rules = (quint64(quint32(qint32(standardOffset))) << 1 | quint64(hasDaylight != 0)) & 0xffffffffu;
    return key;
}

QByteArray LocalZone::configurationStamp(const char *zoneFile)
{
    if (const char *tz = std::getenv("TZ"))
        return QByteArray("TZ=") + tz;
    struct stat status;
    if (!zoneFile || stat(zoneFile, &status) != 0)
        return QByteArrayLiteral("no zone file");
    return QByteArray::number(quint64(status.st_dev)) + ':' + QByteArray::number(quint64(status.st_ino)) + ':'
        + QByteArray::number(qint64(status.st_size)) + ':' + QByteArray::number(qint64(status.st_mtime));
}

const char *LocalZone::systemZoneFile()
{
    return "/etc/localtime";
}
