#ifndef KELZO_POSITIONING_H
#define KELZO_POSITIONING_H

#include <QGeoPositionInfoSource>
#include <QString>
#include <QStringList>

class KelzoPlatform;

/// `platform`'s default position source with the given parent (nullptr when there is none).
QGeoPositionInfoSource *createPositionSource(KelzoPlatform &platform, QObject *parent);

/**
 * The position plug-ins to try, in order, of those `available` (as
 * QGeoPositionInfoSource::availableSources() names them). The NMEA plug-ins ("serialnmea" on Qt 5,
 * "nmea" on Qt 6) open and probe every serial port of the machine when no port is named, and say
 * so on the console: they are left out unless `serialPortNamed` (the host named its receiver's
 * port in QT_NMEA_SERIAL_PORT, which those plug-ins read). The system's own services come first.
 */
QStringList positionSourceNames(const QStringList &available, bool serialPortNamed);

/// The preferred positioning methods for a location-source setting: "AllPositioningMethods" and
/// "NonSatellitePosition" (exact, case-sensitive) select those; any other text selects satellites.
QGeoPositionInfoSource::PositioningMethods positioningMethodsFor(const QString &locationSource);

#endif
