#ifndef KELZO_POSITIONING_H
#define KELZO_POSITIONING_H

#include <QGeoPositionInfoSource>
#include <QString>

/// KelzoPlatform::current()'s default position source with the given parent (nullptr when there
/// is none).
QGeoPositionInfoSource *createPositionSource(QObject *parent);

/// The preferred positioning methods for a location-source setting: "AllPositioningMethods" and
/// "NonSatellitePosition" (exact, case-sensitive) select those; any other text selects satellites.
QGeoPositionInfoSource::PositioningMethods positioningMethodsFor(const QString &locationSource);

#endif
