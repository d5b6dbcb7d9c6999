#ifndef KELZO_TESTPLATFORM_H
#define KELZO_TESTPLATFORM_H

// The platform as a test scripts it, handed to the logger under test (or, through FacadePlatform,
// to the facade's). Each facet but the connection answers as the system platform until the test
// sets it, so a test scripts only what it is about. The connection is the test's alone: nothing is
// known of it until setConnection(). Set facets before the threads that read them start.

#include "connectionmonitor.h"
#include "platform.h"
#include "systemfacts.h"
#include "systemplatform.h"

#include <QGeoPositionInfoSource>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class TestPlatform final : public KelzoPlatform
{
public:
    using Clock = qint64 (*)();
    using PositionSourceFactory = std::function<QGeoPositionInfoSource *(QObject *parent)>;

    TestPlatform() = default;
    TestPlatform(const TestPlatform &) = delete;
    TestPlatform &operator=(const TestPlatform &) = delete;

    /// UTC milliseconds from `clock`; nullptr gives back the system clock.
    void setClock(Clock clock) { clockFunction.store(clock); }
    /// The facts of `provider` (kept alive by the caller); nullptr gives back the system's.
    void setSystemFacts(SystemFactsProvider *provider) { facts.store(provider); }
    /// Sources made by `factory`; an empty function gives back the system's default source.
    void setPositionSourceFactory(PositionSourceFactory factory)
    {
        std::lock_guard<std::mutex> lock(factoryMutex);
        positionFactory = std::move(factory);
    }
    /// The Windows version code; std::nullopt gives back the system's.
    void setWindowsVersionCode(std::optional<int> code)
    {
        windowsCode.store(code ? static_cast<long long>(*code) : noCode);
    }
    /// The time limit of a post; 0 or less gives back the system's.
    void setPostTimeoutMsecs(int msecs) { postTimeout.store(msecs); }

    /// Publishes a new connection to every monitor following this platform, as a platform does
    /// on its change notification: the next event records it. A monitor that starts following
    /// later is handed it at once; one that cannot follow gets it as the answer to its question.
    void setConnection(const BearerAnswer &answer)
    {
        std::lock_guard<std::mutex> lock(connectionMutex);
        scripted = answer;
        for (ConnectionMonitor *monitor : followers)
            monitor->publish(answer);
    }
    void setConnection(int bearerType, const QString &name = QString()) { setConnection(BearerAnswer{bearerType, name}); }
    /// Forgets the scripted connection: monitors that start following are handed nothing.
    void forgetConnection()
    {
        std::lock_guard<std::mutex> lock(connectionMutex);
        scripted.reset();
    }
    /// Whether the connection can be followed, as without an application object it cannot.
    void setConnectionFollowable(bool followable) { canFollow.store(followable); }

    /// How often a monitor started following this platform, and how often one asked it directly.
    int connectionWatchStarts() const { return watchStarts.load(); }
    int connectionQueries() const { return queries.load(); }
    /// How many monitors follow this platform now.
    int connectionFollowers() const
    {
        std::lock_guard<std::mutex> lock(connectionMutex);
        return int(followers.size());
    }

    qint64 currentMSecsSinceEpoch() override
    {
        const Clock clock = clockFunction.load();
        return clock ? clock() : systemPlatform().currentMSecsSinceEpoch();
    }
    SystemFactsProvider &systemFacts() override
    {
        SystemFactsProvider *provider = facts.load();
        return provider ? *provider : systemPlatform().systemFacts();
    }
    QGeoPositionInfoSource *createPositionSource(QObject *parent) override
    {
        PositionSourceFactory factory;
        {
            std::lock_guard<std::mutex> lock(factoryMutex);
            factory = positionFactory;
        }
        return factory ? factory(parent) : systemPlatform().createPositionSource(parent);
    }
    int windowsVersionCode() override
    {
        const long long code = windowsCode.load();
        return code == noCode ? systemPlatform().windowsVersionCode() : int(code);
    }
    int postTimeoutMsecs() override
    {
        const int msecs = postTimeout.load();
        return msecs > 0 ? msecs : systemPlatform().postTimeoutMsecs();
    }
    bool startConnectionWatch(ConnectionMonitor &monitor) override
    {
        watchStarts.fetch_add(1);
        if (!canFollow.load())
            return false;
        std::lock_guard<std::mutex> lock(connectionMutex);
        followers.push_back(&monitor);
        if (scripted)
            monitor.publish(*scripted);
        return true;
    }
    void stopConnectionWatch(ConnectionMonitor &monitor) override
    {
        std::lock_guard<std::mutex> lock(connectionMutex);
        followers.erase(std::remove(followers.begin(), followers.end(), &monitor), followers.end());
    }
    BearerAnswer queryConnection() override
    {
        queries.fetch_add(1);
        std::lock_guard<std::mutex> lock(connectionMutex);
        return scripted.value_or(BearerAnswer());
    }

private:
    static constexpr long long noCode = -(1LL << 40); // no int is this value
    std::atomic<Clock> clockFunction{nullptr};
    std::atomic<SystemFactsProvider *> facts{nullptr};
    std::mutex factoryMutex; // guards positionFactory
    PositionSourceFactory positionFactory;
    std::atomic<long long> windowsCode{noCode};
    std::atomic<int> postTimeout{0};

    // Guards scripted and followers; held while publishing, so before the monitors' state lock.
    mutable std::mutex connectionMutex;
    std::optional<BearerAnswer> scripted;
    std::vector<ConnectionMonitor *> followers;
    std::atomic<bool> canFollow{true};
    std::atomic<int> watchStarts{0};
    std::atomic<int> queries{0};
};

#endif
