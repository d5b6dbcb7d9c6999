#ifndef KELZO_PLATFORMCHOICE_H
#define KELZO_PLATFORMCHOICE_H

#include "platform.h"

#include <atomic>

/**
 * The platform a logger and its parts ask: handed in when the logger is made, and replaced only
 * by KelzoLogger::usePlatform(), before any thread of the agent runs. Read from any thread, one
 * atomic load; it holds no lock.
 */
class PlatformChoice
{
public:
    explicit PlatformChoice(KelzoPlatform &platform) : chosen(&platform) {}
    PlatformChoice(const PlatformChoice &) = delete;
    PlatformChoice &operator=(const PlatformChoice &) = delete;

    KelzoPlatform &get() const { return *chosen.load(std::memory_order_acquire); }
    void set(KelzoPlatform &platform) { chosen.store(&platform, std::memory_order_release); }

private:
    std::atomic<KelzoPlatform *> chosen;
};

#endif
