#include "connectionmonitor.h"

#include "platform.h"

#include <memory>
#include <new>
#include <vector>

namespace {

// Every distinct state ever published, kept for the life of the process: a recording thread may
// hold a pointer to any of them, and a platform only ever names a handful, so the list stays
// short however often the connection changes. Never destroyed, so a probe during static
// destruction still finds its state; and kept in the library's own storage rather than on the
// heap, so that unloading the library leaves nothing behind (the texts are Qt's literals).
struct StateRegistry
{
    static constexpr int fixedCount = 32;

    std::mutex mutex; // guards count and overflow; taken only when a connection changes, last in every lock order
    int count = 0;
    alignas(KelzoConnectionState) unsigned char storage[fixedCount][sizeof(KelzoConnectionState)];
    std::vector<std::unique_ptr<const KelzoConnectionState>> *overflow = nullptr; // more than fixedCount

    const KelzoConnectionState *at(int i) const
    {
        return std::launder(reinterpret_cast<const KelzoConnectionState *>(storage[i]));
    }
};

StateRegistry &registry()
{
    alignas(StateRegistry) static unsigned char storage[sizeof(StateRegistry)];
    static StateRegistry *const instance = new (storage) StateRegistry;
    return *instance;
}

const KelzoConnectionState *stateFor(const BearerAnswer &bearer)
{
    const KelzoConnectionState wanted{bearer.type, bearer.name};
    StateRegistry &states = registry();
    std::lock_guard<std::mutex> lock(states.mutex);
    const auto same = [&](const KelzoConnectionState *state) {
        return state->bearerType == wanted.bearerType && state->bearerName == wanted.bearerName;
    };
    for (int i = 0; i < states.count; ++i) {
        if (same(states.at(i)))
            return states.at(i);
    }
    if (states.count < StateRegistry::fixedCount)
        return new (states.storage[states.count++]) KelzoConnectionState(wanted);
    if (!states.overflow)
        states.overflow = new std::vector<std::unique_ptr<const KelzoConnectionState>>;
    for (const auto &state : *states.overflow) {
        if (same(state.get()))
            return state.get();
    }
    states.overflow->push_back(std::make_unique<const KelzoConnectionState>(wanted));
    return states.overflow->back().get();
}

// Until a watch, or the one question of a start that cannot follow, has published.
const KelzoConnectionState *unknownState()
{
    static const KelzoConnectionState *const state = stateFor(BearerAnswer());
    return state;
}

} // namespace

ConnectionMonitor::~ConnectionMonitor()
{
    stop();
}

void ConnectionMonitor::start(KelzoPlatform &platform)
{
    std::lock_guard<std::mutex> lock(watchMutex);
    if (followed == &platform)
        return;
    if (followed)
        followed->stopConnectionWatch(*this);
    followed = nullptr;
    if (platform.startConnectionWatch(*this))
        followed = &platform;
    else
        publish(platform.queryConnection());
}

void ConnectionMonitor::stop()
{
    std::lock_guard<std::mutex> lock(watchMutex);
    if (followed)
        followed->stopConnectionWatch(*this);
    followed = nullptr;
}

const KelzoConnectionState &ConnectionMonitor::current() const
{
    // Acquire pairs with the release in publish: the state's text is complete here.
    const KelzoConnectionState *state = published.load(std::memory_order_acquire);
    return state ? *state : *unknownState();
}

void ConnectionMonitor::publish(const BearerAnswer &answer)
{
    published.store(stateFor(answer), std::memory_order_release);
}
