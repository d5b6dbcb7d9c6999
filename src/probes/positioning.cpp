#include "positioning.h"

#include "platform.h"

QGeoPositionInfoSource *createPositionSource(QObject *parent)
{
    return KelzoPlatform::current().createPositionSource(parent);
}

QGeoPositionInfoSource::PositioningMethods positioningMethodsFor(const QString &locationSource)
{
    if (locationSource == QLatin1String("AllPositioningMethods"))
        return QGeoPositionInfoSource::AllPositioningMethods;
    if (locationSource == QLatin1String("NonSatellitePosition"))
        return QGeoPositionInfoSource::NonSatellitePositioningMethods;
    return QGeoPositionInfoSource::SatellitePositioningMethods;
}
