#ifndef KELZO_POSITIONING_H
#define KELZO_POSITIONING_H

#include <QGeoPositionInfoSource>
#include <QString>

#include <functional>

/// The platform's default position source with the given parent (nullptr when there is none),
/// or what a test's factory makes instead.
QGeoPositionInfoSource *createPositionSource(QObject *parent);

/// Test seam: replaces QGeoPositionInfoSource::createDefaultSource; an empty function restores it.
using PositionSourceFactory = std::function<QGeoPositionInfoSource *(QObject *parent)>;
void setPositionSourceFactoryForTesting(PositionSourceFactory factory);

/// The preferred positioning methods for a location-source setting: "AllPositioningMethods" and
/// "NonSatellitePosition" (exact, case-sensitive) select those; any other text selects satellites.
QGeoPositionInfoSource::PositioningMethods positioningMethodsFor(const QString &locationSource);

#endif
