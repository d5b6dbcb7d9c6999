#include "connectionfollowers.h"

#include "connectionmonitor.h"

#include <algorithm>
#include <new>

bool ConnectionFollowers::follow(ConnectionMonitor &monitor, bool (*startWatch)())
{
    std::lock_guard<std::mutex> start(startMutex);
    if (!started)
        started = startWatch();
    if (!started)
        return false;
    std::lock_guard<std::mutex> lock(listMutex);
    if (std::find(monitors.cbegin(), monitors.cend(), &monitor) == monitors.cend())
        monitors.push_back(&monitor);
    if (last)
        monitor.publish(*last);
    return true;
}

void ConnectionFollowers::unfollow(ConnectionMonitor &monitor)
{
    std::lock_guard<std::mutex> lock(listMutex);
    monitors.erase(std::remove(monitors.begin(), monitors.end(), &monitor), monitors.end());
    // The last monitor normally goes with the library's statics: the list's memory goes with it,
    // so that unloading the library leaves nothing on the heap.
    if (monitors.empty())
        std::vector<ConnectionMonitor *>().swap(monitors);
}

void ConnectionFollowers::publish(const BearerAnswer &answer)
{
    std::lock_guard<std::mutex> lock(listMutex);
    last = answer;
    for (ConnectionMonitor *monitor : monitors)
        monitor->publish(answer);
}

ConnectionFollowers &systemConnectionFollowers()
{
    // In the library's own storage rather than on the heap, so that unloading the library leaves
    // nothing behind.
    alignas(ConnectionFollowers) static unsigned char storage[sizeof(ConnectionFollowers)];
    static ConnectionFollowers *const followers = new (storage) ConnectionFollowers;
    return *followers;
}
