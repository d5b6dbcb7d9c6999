#ifndef KELZO_SESSIONPROFILE_H
#define KELZO_SESSIONPROFILE_H

#include "kelzoprofile.h"

#include <QString>

#include <mutex>

class ConnectionMonitor;
class KelzoPlatform;
class KelzoSettings;

/**
 * The profile at the head of every batch: filled at each session start from the settings and the
 * device and operator probes, its location written by position fixes, and copied whole by every
 * batch, so that a batch never holds half of one fill or of one fix.
 *
 * Locks, in the order they are taken:
 * - `fillMutex` serializes session starts' fills: the probes of one start and the profile they
 *   give go together, and the probes' back-ends are never asked by two starts at once. It is held
 *   across the probes; the settings' lock and then `profileMutex` are taken under it.
 * - `profileMutex` guards `profile` for the length of one assignment or copy; nothing is taken
 *   while it is held.
 */
class SessionProfile
{
public:
    SessionProfile() = default;
    Q_DISABLE_COPY(SessionProfile)

    /// Session start: fills the user agent, user id and application version where they are still
    /// empty, reads the device and operator probes of `platform` and `connection`'s best-known
    /// connection and replaces every field of the profile but the location, which position fixes
    /// own.
    void fill(const QString &applicationId, KelzoSettings &settings, KelzoPlatform &platform,
              const ConnectionMonitor &connection);

    /// Replaces the four location fields together.
    void setLocation(double altitude, double latitude, double longitude, float accuracy);

    KelzoProfile copy() const;

private:
    std::mutex fillMutex;

    mutable std::mutex profileMutex;
    KelzoProfile profile;
};

#endif
