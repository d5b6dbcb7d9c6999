#include "positiontracker.h"

#include "kelzosettings.h"
#include "sessionprofile.h"

#include "platformchoice.h"
#include "positioning.h"

#include <QGeoCoordinate>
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

PositionTracker::PositionTracker(const KelzoSettings &settings, SessionProfile &profile,
                                 const PlatformChoice &platform)
    : settings(settings), platform(platform), profile(profile)
{
}

void PositionTracker::startLocationTracking()
{
    if (!settings.getFindLocation())
        return;
    bool elsewhere = false;
    {
        std::lock_guard<std::mutex> lock(sourceMutex);
        if (positionSource || positionSourceQueued)
            return;
        // The source must live on this object's thread: Qt refuses a parent on another thread, a
        // source left on a host thread gets no updates unless that thread runs an event loop (and
        // dies with it), and the slot stops updates on this object's thread. A session started on
        // another thread has the source made here, once this thread's event loop runs.
        elsewhere = QThread::currentThread() != thread();
        positionSourceQueued = elsewhere;
    }
    if (elsewhere)
        QMetaObject::invokeMethod(this, [this] { makePositionSource(); }, Qt::QueuedConnection);
    else
        makePositionSource();
}

QGeoPositionInfoSource *PositionTracker::currentPositionSource() const
{
    std::lock_guard<std::mutex> lock(sourceMutex);
    return positionSource.data();
}

void PositionTracker::makePositionSource()
{
    // Creating the source loads plugins and may talk to a location service, so no lock is held
    // while it runs; two session starts racing here keep the first source stored.
    QGeoPositionInfoSource *source = ::createPositionSource(platform.get(), this);
    {
        std::lock_guard<std::mutex> lock(sourceMutex);
        positionSourceQueued = false;
        if (!source)
            return;
        if (positionSource) {
            delete source;
            return;
        }
        positionSource = source;
    }

    source->setPreferredPositioningMethods(positioningMethodsFor(settings.getLocationSource()));
    const QGeoPositionInfo lastKnown = source->lastKnownPosition(false);
    if (lastKnown.isValid())
        writePosition(lastKnown);
    connect(source, &QGeoPositionInfoSource::positionUpdated, this, &PositionTracker::positionUpdated);
    source->startUpdates();
}

void PositionTracker::positionUpdated(QGeoPositionInfo geoPositionInfo)
{
    if (!geoPositionInfo.isValid())
        return;
    // One fix per process is enough; stopping first keeps further fixes from being produced.
    if (QGeoPositionInfoSource *source = currentPositionSource())
        source->stopUpdates();
    writePosition(geoPositionInfo);
}

void PositionTracker::writePosition(const QGeoPositionInfo &info)
{
    const QGeoCoordinate coordinate = info.coordinate();
    profile.setLocation(knownOrZero(coordinate.altitude()), knownOrZero(coordinate.latitude()),
                        knownOrZero(coordinate.longitude()),
                        knownOrZeroFloat(info.attribute(QGeoPositionInfo::HorizontalAccuracy)));
}
