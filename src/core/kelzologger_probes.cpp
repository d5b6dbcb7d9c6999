// The logger's members that read the operator probe and track the device's position.

#include "kelzologger.h"

#include "deviceprobes.h"
#include "platform.h"
#include "positioning.h"

#include <QGeoCoordinate>
#include <QGeoPositionInfoSource>
#include <QThread>

#include <cmath>
#include <limits>

namespace {

// Qt reports NaN for an altitude the fix does not carry and for an accuracy the source did not
// set. The JSON writer refuses NaN, and the location stays in the profile for the rest of the
// process, so one such fix would make every later batch unwritable: 0.0, the profile's
// "not known", stands in.
double knownOrZero(double value)
{
    return std::isfinite(value) ? value : 0.0;
}

float knownOrZeroFloat(double value)
{
    // Narrowing a double beyond the float range is undefined, and would give infinity anyway.
    if (!std::isfinite(value) || std::fabs(value) > double(std::numeric_limits<float>::max()))
        return 0.0f;
    return float(value);
}

} // namespace

void KelzoLogger::readOperatorInfo()
{
    // The facts start as the reset values ("Unknown" and false), which stand when no
    // network-information object can be created.
    const OperatorFacts facts = readOperatorFacts(platform().systemFacts());
    operatorName = facts.operatorName;
    mobileCountryCode = facts.mobileCountryCode;
    mobileNetworkCode = facts.mobileNetworkCode;
    isRoaming = facts.isRoaming;
}

void KelzoLogger::startLocationTracking()
{
    if (!getFindLocation())
        return;
    bool elsewhere = false;
    {
        std::lock_guard<std::mutex> lock(positionMutex);
        if (positionSource || positionSourceQueued)
            return;
        // The source must live on the logger's thread: Qt refuses a parent on another thread, a
        // source left on a host thread gets no updates unless that thread runs an event loop (and
        // dies with it), and the slot stops updates on the logger's thread. A session started on
        // another thread has the source made there, once that thread's event loop runs.
        elsewhere = QThread::currentThread() != thread();
        positionSourceQueued = elsewhere;
    }
    if (elsewhere)
        QMetaObject::invokeMethod(this, [this] { makePositionSource(); }, Qt::QueuedConnection);
    else
        makePositionSource();
}

void KelzoLogger::makePositionSource()
{
    // Creating the source loads plugins and may talk to a location service, so no lock is held
    // while it runs; two session starts racing here keep the first source stored.
    QGeoPositionInfoSource *source = ::createPositionSource(platform(), this);
    {
        std::lock_guard<std::mutex> lock(positionMutex);
        positionSourceQueued = false;
        if (!source)
            return;
        if (positionSource) {
            delete source;
            return;
        }
        positionSource = source;
    }

    source->setPreferredPositioningMethods(positioningMethodsFor(getLocationSource()));
    const QGeoPositionInfo lastKnown = source->lastKnownPosition(false);
    if (lastKnown.isValid())
        writePosition(lastKnown);
    connect(source, &QGeoPositionInfoSource::positionUpdated, this, &KelzoLogger::positionUpdated);
    source->startUpdates();
}

void KelzoLogger::positionUpdated(QGeoPositionInfo geoPositionInfo)
{
    if (!geoPositionInfo.isValid())
        return;
    QGeoPositionInfoSource *source = nullptr;
    {
        std::lock_guard<std::mutex> lock(positionMutex);
        source = positionSource.data();
    }
    // One fix per process is enough; stopping first keeps further fixes from being produced.
    if (source)
        source->stopUpdates();
    writePosition(geoPositionInfo);
}

void KelzoLogger::writePosition(const QGeoPositionInfo &info)
{
    const QGeoCoordinate coordinate = info.coordinate();
    const double altitude = knownOrZero(coordinate.altitude());
    const double latitude = knownOrZero(coordinate.latitude());
    const double longitude = knownOrZero(coordinate.longitude());
    const float accuracy = knownOrZeroFloat(info.attribute(QGeoPositionInfo::HorizontalAccuracy));

    std::lock_guard<std::mutex> lock(profileMutex);
    profile.setLocation(altitude, latitude, longitude, accuracy);
}
