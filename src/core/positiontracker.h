#ifndef KELZO_POSITIONTRACKER_H
#define KELZO_POSITIONTRACKER_H

#include <QGeoPositionInfo>
#include <QGeoPositionInfoSource>
#include <QObject>
#include <QPointer>

#include <mutex>

class KelzoSettings;
class PlatformChoice;
class SessionProfile;

/**
 * The device's position for the profile: at the first session start that finds location
 * tracking on, one position source is made, as this object's child on this object's thread; its
 * last known position and then its first valid fix are written into the profile, and the first
 * fix stops it.
 *
 * `sourceMutex` guards the source pointer and the flag of a source being made; nothing is taken
 * while it is held. The profile's own lock is taken after it has been released.
 */
class PositionTracker : public QObject
{
    Q_OBJECT

public:
    PositionTracker(const KelzoSettings &settings, SessionProfile &profile, const PlatformChoice &platform);

    /// Makes the position source unless tracking is off or a source exists or is being made.
    /// Called on another thread than this object's, the source is made on this object's thread
    /// once its event loop runs.
    void startLocationTracking();
    QGeoPositionInfoSource *currentPositionSource() const;

public Q_SLOTS:
    void positionUpdated(QGeoPositionInfo geoPositionInfo);

private:
    Q_DISABLE_COPY(PositionTracker)

    void makePositionSource();
    void writePosition(const QGeoPositionInfo &info);

    const KelzoSettings &settings;
    const PlatformChoice &platform;
    SessionProfile &profile;

    mutable std::mutex sourceMutex;
    QPointer<QGeoPositionInfoSource> positionSource;
    /// A source is being made on this object's thread.
    bool positionSourceQueued = false;
};

#endif
