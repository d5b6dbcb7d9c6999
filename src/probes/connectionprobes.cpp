#include "connectionprobes.h"

#include "bearer.h"
#include "platform.h"

#include <memory>
#include <mutex>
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

    std::mutex mutex; // guards count and overflow; taken only when a connection changes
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
    StateRegistry &states = registry();
    std::lock_guard<std::mutex> lock(states.mutex);
    const auto same = [&](const KelzoConnectionState *state) {
        return state->bearerType == bearer.type && state->bearerName == bearer.name;
    };
    for (int i = 0; i < states.count; ++i) {
        if (same(states.at(i)))
            return states.at(i);
    }
    if (states.count < StateRegistry::fixedCount)
        return new (states.storage[states.count++]) KelzoConnectionState{bearer.type, bearer.name};
    if (!states.overflow)
        states.overflow = new std::vector<std::unique_ptr<const KelzoConnectionState>>;
    for (const auto &state : *states.overflow) {
        if (same(state.get()))
            return state.get();
    }
    states.overflow->push_back(std::make_unique<const KelzoConnectionState>(KelzoConnectionState{bearer.type, bearer.name}));
    return states.overflow->back().get();
}

// Until the watch has published its first answer.
const KelzoConnectionState *unknownState()
{
    static const KelzoConnectionState *const state = stateFor(BearerAnswer());
    return state;
}

} // namespace

const KelzoConnectionState *KelzoPlatform::connectionState()
{
    if (!watching.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(watchStartMutex);
        if (!watching.load(std::memory_order_relaxed)) {
            if (!startConnectionWatch())
                return nullptr;
            watching.store(true, std::memory_order_release);
        }
    }
    // Acquire pairs with the release in publishConnection: the state's text is complete here.
    const KelzoConnectionState *state = connection.load(std::memory_order_acquire);
    return state ? state : unknownState();
}

void KelzoPlatform::publishConnection(const BearerAnswer &answer)
{
    connection.store(stateFor(answer), std::memory_order_release);
}

const KelzoConnectionState &currentConnection()
{
    KelzoPlatform &platform = KelzoPlatform::current();
    if (const KelzoConnectionState *state = platform.connectionState())
        return *state;
    return *stateFor(platform.queryConnection());
}
