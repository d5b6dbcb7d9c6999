#include "connectionprobes.h"

#include "bearer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace {

std::atomic<BearerFunction> bearerOverride{nullptr};

/// The two answers of one bearer, worked out once per change rather than per event.
struct ConnectionState
{
    int code;
    QString operatorType;
};

int codeFor(int bearerType)
{
    switch (bearerType) {
    case BearerEthernet:
    case BearerWLAN:
    case BearerBluetooth:
    case BearerWiMAX:
        return KelzoConnectionWifi;
    case Bearer2G:
    case BearerCDMA2000:
    case BearerWCDMA:
    case BearerHSPA:
        return KelzoConnectionOperator;
    default:
        return KelzoConnectionOther;
    }
}

QString operatorTypeFor(const BearerAnswer &bearer)
{
    switch (bearer.type) {
    case Bearer2G:
        return bearer.name;
    case BearerCDMA2000:
        return QStringLiteral("CDMA");
    case BearerWCDMA:
        return QStringLiteral("UMTS");
    case BearerHSPA:
        return QStringLiteral("HSPA");
    default:
        return QStringLiteral("OTHER");
    }
}

// Every distinct state ever published, kept for the life of the process: a recording thread may
// hold a pointer to any of them, and the platform only ever names a handful, so the list stays
// short however often the connection changes. Never freed, so a probe during static destruction
// still finds its state.
struct StateRegistry
{
    std::mutex mutex; // guards states; taken only on a change, never by a probe
    std::vector<std::unique_ptr<const ConnectionState>> states;
};

StateRegistry &registry()
{
    static StateRegistry *const instance = new StateRegistry;
    return *instance;
}

const ConnectionState *stateFor(const BearerAnswer &bearer)
{
    const int code = codeFor(bearer.type);
    const QString operatorType = operatorTypeFor(bearer);
    StateRegistry &states = registry();
    std::lock_guard<std::mutex> lock(states.mutex);
    for (const auto &state : states.states) {
        if (state->code == code && state->operatorType == operatorType)
            return state.get();
    }
    states.states.push_back(std::make_unique<const ConnectionState>(ConnectionState{code, operatorType}));
    return states.states.back().get();
}

// What every probe reads: the state the platform's last notification published (acquire pairs
// with the release in publishBearer, so the state's text is complete when a probe sees it).
std::atomic<const ConnectionState *> currentState{nullptr};
std::atomic<bool> watching{false};
std::mutex watchStartMutex; // serializes the one start of the platform watch

bool ensureWatching()
{
    if (watching.load(std::memory_order_acquire))
        return true;
    std::lock_guard<std::mutex> lock(watchStartMutex);
    if (watching.load(std::memory_order_relaxed))
        return true;
    if (!startBearerWatch())
        return false;
    watching.store(true, std::memory_order_release);
    return true;
}

// The state published last; nullptr while no answer has come yet, or when the probe must ask
// the platform itself (a test's function, or no application object to watch from).
const ConnectionState *watchedState()
{
    if (bearerOverride.load(std::memory_order_relaxed) || !ensureWatching())
        return nullptr;
    return currentState.load(std::memory_order_acquire);
}

BearerAnswer askedBearer(bool withName)
{
    if (const BearerFunction function = bearerOverride.load(std::memory_order_relaxed))
        return function(withName);
    if (!watching.load(std::memory_order_acquire))
        return queryBearer();
    return BearerAnswer(); // watched, but nothing published yet
}

} // namespace

void publishBearer(const BearerAnswer &answer)
{
    currentState.store(stateFor(answer), std::memory_order_release);
}

void setBearerFunctionForTesting(BearerFunction function)
{
    bearerOverride.store(function, std::memory_order_relaxed);
}

int connectionType()
{
    if (const ConnectionState *state = watchedState())
        return state->code;
    return codeFor(askedBearer(false).type);
}

QString connectionTypeName(int code)
{
    switch (code) {
    case KelzoConnectionWifi:
        return QStringLiteral("WIFI");
    case KelzoConnectionOperator:
        return QStringLiteral("OPERATOR");
    default:
        return QStringLiteral("OTHER");
    }
}

QString operatorConnectionType()
{
    if (const ConnectionState *state = watchedState())
        return state->operatorType;
    return operatorTypeFor(askedBearer(true));
}

QString operatingSystemName()
{
    return QStringLiteral("Unknown");
}
