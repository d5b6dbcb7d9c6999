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
    return QGeoPositionInfoSource::SatellitePositioningMethods;
}
