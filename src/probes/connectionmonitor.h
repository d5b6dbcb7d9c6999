#ifndef KELZO_CONNECTIONMONITOR_H
#define KELZO_CONNECTIONMONITOR_H

#include "bearer.h"

#include <QString>

#include <atomic>
#include <mutex>

class KelzoPlatform;

/// The connection as the platform last answered: what kind of bearer, and on 2G the platform's
/// name of it. What an event records of it is worked out from these by the caller.
struct KelzoConnectionState
{
    int bearerType; ///< a BearerType
    QString bearerName;
};

/**
 * The connection of every event: what a platform's watch published last.
 *
 * Reading it is one atomic load and never asks the platform anything, so recording never starts
 * platform work (Qt 5's bearer start waits for its plug-ins, Qt 6 loads its back-end on the
 * calling thread). The watch is started by start(), at session start; until it has published,
 * the answer is "no connection known" (BearerUnknown). Where the connection cannot be followed (no
 * application object), start() asks the platform once and publishes that answer instead, and the
 * next start() tries to follow again.
 *
 * Locks: `watchMutex` guards the platform followed; start() and stop() hold it while they call
 * the platform, whose own locks come after it. Recording and publishing never take it.
 */
class ConnectionMonitor
{
public:
    ConnectionMonitor() = default;
    /// Stops following, so that no platform publishes into a monitor that is gone.
    ~ConnectionMonitor();
    ConnectionMonitor(const ConnectionMonitor &) = delete;
    ConnectionMonitor &operator=(const ConnectionMonitor &) = delete;

    /// Follows `platform`'s connection from now on; a no-op while it is already followed. A
    /// platform followed before stops being followed first.
    void start(KelzoPlatform &platform);

    /// Follows no platform; the last answer stays.
    void stop();

    /// The best-known answer. Thread-safe; the state lives as long as the process.
    const KelzoConnectionState &current() const;

    /// Makes `answer` what current() gives, until the next one. Thread-safe: what a platform's
    /// watch calls for each change it learns of.
    void publish(const BearerAnswer &answer);

private:
    std::mutex watchMutex;
    KelzoPlatform *followed = nullptr; // guarded by watchMutex

    std::atomic<const KelzoConnectionState *> published{nullptr};
};

#endif
