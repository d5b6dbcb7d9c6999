#include "positioning.h"

#include <mutex>

namespace {
std::mutex factoryMutex;
PositionSourceFactory testFactory;
}

QGeoPositionInfoSource *createPositionSource(QObject *parent)
{
    PositionSourceFactory factory;
    {
        std::lock_guard<std::mutex> lock(factoryMutex);
        factory = testFactory;
    }
    // Plugin loading happens in here, so it runs outside the lock.
    return factory ? factory(parent) : QGeoPositionInfoSource::createDefaultSource(parent);
}

void setPositionSourceFactoryForTesting(PositionSourceFactory factory)
{
    std::lock_guard<std::mutex> lock(factoryMutex);
    testFactory = std::move(factory);
}

QGeoPositionInfoSource::PositioningMethods positioningMethodsFor(const QString &locationSource)
{
    if (locationSource == QLatin1String("AllPositioningMethods"))
        return QGeoPositionInfoSource::AllPositioningMethods;
    if (locationSource == QLatin1String("NonSatellitePosition"))
        return QGeoPositionInfoSource::NonSatellitePositioningMethods;
    return QGeoPositionInfoSource::SatellitePositioningMethods;
}
