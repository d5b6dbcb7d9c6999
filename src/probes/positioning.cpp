#include "positioning.h"

#include "probeslog.h"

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
    QGeoPositionInfoSource *source = factory ? factory(parent) : QGeoPositionInfoSource::createDefaultSource(parent);
    if (source)
        qCDebug(kelzoProbes, "position source: %s", qUtf8Printable(source->sourceName()));
    else
        qCInfo(kelzoProbes, "no position source is available: the profile keeps its default location");
    return source;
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
