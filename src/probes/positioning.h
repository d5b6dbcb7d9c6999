#ifndef KELZO_POSITIONING_H
#define KELZO_POSITIONING_H

#include <QGeoPositionInfoSource>
#include <QString>

class KelzoPlatform;

/// `platform`'s default position source with the given parent (nullptr when there is none).
QGeoPositionInfoSource *createPositionSource(KelzoPlatform &platform, QObject *parent);

/// The preferred positioning methods for a location-source setting: "AllPositioningMethods" and
/// "NonSatellitePosition" (exact, case-sensitive) select those; any other text selects satellites.
QGeoPositionInfoSource::PositioningMethods positioningMethodsFor(const QString &locationSource);

#endif
