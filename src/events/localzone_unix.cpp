/*
 * Builds the Unix configuration stamp from TZ or, without it, from the zone file's stat() data.
 */
#include "localzone.h"

#include <cstdlib>

#include <sys/stat.h>

QByteArray LocalZone::configurationStamp(const char *zoneFile)
{
    if (const char *tz = std::getenv("TZ"))
        return QByteArray("TZ=") + tz;
    struct stat status;
    // A null path and a failed stat() share one text, so a file appearing later changes the stamp.
    if (!zoneFile || stat(zoneFile, &status) != 0)
        return QByteArrayLiteral("no zone file");
    return QByteArray::number(quint64(status.st_dev)) + ':' + QByteArray::number(quint64(status.st_ino)) + ':'
        + QByteArray::number(qint64(status.st_size)) + ':' + QByteArray::number(qint64(status.st_mtime));
}

const char *LocalZone::systemZoneFile()
{
    return "/etc/localtime";
}
