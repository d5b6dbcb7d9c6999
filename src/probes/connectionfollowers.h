#ifndef KELZO_CONNECTIONFOLLOWERS_H
#define KELZO_CONNECTIONFOLLOWERS_H

#include "bearer.h"

#include <mutex>
#include <optional>
#include <vector>

class ConnectionMonitor;

/**
 * The monitors that follow the system's connection, and the answer its watch gave last. The
 * system's watch is one per process, as Qt's network information is, however many loggers follow
 * it: the back-ends hand each new answer to publish(), which passes it on to every follower.
 *
 * Locks, in the order they are taken: `startMutex` serializes the start of the watch (held while
 * a back-end starts, which may wait for its first answer); `listMutex` guards the followers and
 * the last answer, taken for each publish, with only the monitors' own state lock under it.
 */
class ConnectionFollowers
{
public:
    /**
     * Adds `monitor`, first starting the watch with `startWatch` unless that has already worked,
     * and hands it the last answer there is. Returns false, adding nothing, when the watch cannot
     * start.
     */
    bool follow(ConnectionMonitor &monitor, bool (*startWatch)());

    /// Removes `monitor`; when this returns, no answer is being handed to it.
    void unfollow(ConnectionMonitor &monitor);

    /// Hands `answer` to every follower, and to every later one when it joins. Thread-safe.
    void publish(const BearerAnswer &answer);

private:
    std::mutex startMutex;
    bool started = false; // guarded by startMutex

    std::mutex listMutex;
    std::vector<ConnectionMonitor *> monitors; // guarded by listMutex
    std::optional<BearerAnswer> last;          // guarded by listMutex
};

/// The followers of the system's watch (bearer_qt5.cpp, bearer_qt6.cpp). Never destroyed, so
/// that a monitor that goes during static destruction, or a watch thread still publishing,
/// finds them alive.
ConnectionFollowers &systemConnectionFollowers();

#endif
