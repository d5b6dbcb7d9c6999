/*
 * Obtains the position source from the platform and holds the two choices around it: which
 * plug-ins to try in what order, and which positioning methods a setting selects.
 */
#include "positioning.h"

#include "platform.h"
#include "probeslog.h"

QGeoPositionInfoSource *createPositionSource(KelzoPlatform &platform, QObject *parent)
{
    QGeoPositionInfoSource *source = platform.createPositionSource(parent);
    if (source)
        qCDebug(kelzoProbes, "position source: %s", qUtf8Printable(source->sourceName()));
    else
        qCInfo(kelzoProbes, "no position source is available: the profile keeps its default location");
    return source;
}

QGeoPositionInfoSource::PositioningMethods positioningMethodsFor(const QString &locationSource)
{
    if (locationSource == QLatin1String("AllPositioningMethods"))
        return QGeoPositionInfoSource::AllPositioningMethods;
    if (locationSource == QLatin1String("NonSatellitePosition"))
        return QGeoPositionInfoSource::NonSatellitePositioningMethods;
    // An empty setting or one in different case lands here too.
    return QGeoPositionInfoSource::SatellitePositioningMethods;
}

QStringList positionSourceNames(const QStringList &available, bool serialPortNamed)
{
    static const char *const systemServices[] = {"geoclue2", "geoclue", "corelocation", "android", "winrt"};
    QStringList names;
    for (const char *service : systemServices) {
        const QString name = QString::fromLatin1(service);
        if (available.contains(name))
            names.append(name);
    }
    for (const QString &name : available) {
        const bool serial = name == QLatin1String("serialnmea") || name == QLatin1String("nmea");
        // The contains() test keeps a service already placed by the first loop from appearing
        // twice. For example, "nmea", "other", "geoclue2" without a named port gives "geoclue2",
        // "other"; with one it gives "geoclue2", "nmea", "other".
        if (!names.contains(name) && (!serial || serialPortNamed))
            names.append(name);
    }
    return names;
}
