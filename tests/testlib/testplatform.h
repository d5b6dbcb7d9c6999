#ifndef KELZO_TESTPLATFORM_H
#define KELZO_TESTPLATFORM_H

// The platform as a test scripts it, handed to the agent through KelzoPlatform::install() for as
// long as the object lives. Each facet answers as the system platform until the test sets it, so
// a test scripts only what it is about. Set facets before the threads that read them start.

#include "platform.h"
#include "systemfacts.h"

#include <QGeoPositionInfoSource>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

class TestPlatform final : public KelzoPlatform
{
public:
    using Clock = qint64 (*)();
    using PositionSourceFactory = std::function<QGeoPositionInfoSource *(QObject *parent)>;

    TestPlatform()
    {
        activeInstance() = this;
        KelzoPlatform::install(this);
    }
    ~TestPlatform() override
    {
        KelzoPlatform::install(nullptr);
        activeInstance() = nullptr;
    }
    TestPlatform(const TestPlatform &) = delete;
    TestPlatform &operator=(const TestPlatform &) = delete;

    /// The installed test platform, or nullptr.
    static TestPlatform *active() { return activeInstance(); }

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

    /// Publishes a new connection, as a platform does on its change notification: the next
    /// event records it. From then on the system's connection is no longer consulted.
    void setConnection(const BearerAnswer &answer)
    {
        publishConnection(answer);
        scriptedConnection.store(true, std::memory_order_release);
    }
    void setConnection(int bearerType, const QString &name = QString()) { setConnection(BearerAnswer{bearerType, name}); }
    /// Gives back the system's connection.
    void useSystemConnection() { scriptedConnection.store(false, std::memory_order_release); }

    /// How often the agent asked this platform about the connection (started its watch, or asked
    /// directly) instead of reading the published answer.
    int connectionQuestions() const { return questions.load(); }

    qint64 currentMSecsSinceEpoch() override
    {
        const Clock clock = clockFunction.load();
        return clock ? clock() : system().currentMSecsSinceEpoch();
    }
    SystemFactsProvider &systemFacts() override
    {
        SystemFactsProvider *provider = facts.load();
        return provider ? *provider : system().systemFacts();
    }
    QGeoPositionInfoSource *createPositionSource(QObject *parent) override
    {
        PositionSourceFactory factory;
        {
            std::lock_guard<std::mutex> lock(factoryMutex);
            factory = positionFactory;
        }
        return factory ? factory(parent) : system().createPositionSource(parent);
    }
    int windowsVersionCode() override
    {
        const long long code = windowsCode.load();
        return code == noCode ? system().windowsVersionCode() : int(code);
    }
    int postTimeoutMsecs() override
    {
        const int msecs = postTimeout.load();
        return msecs > 0 ? msecs : system().postTimeoutMsecs();
    }
    const KelzoConnectionState *connectionState() override
    {
        return scriptedConnection.load(std::memory_order_acquire) ? KelzoPlatform::connectionState()
                                                                  : system().connectionState();
    }
    bool startConnectionWatch() override // the test publishes with setConnection()
    {
        questions.fetch_add(1);
        return true;
    }
    BearerAnswer queryConnection() override
    {
        questions.fetch_add(1);
        return system().queryConnection();
    }

private:
    static TestPlatform *&activeInstance()
    {
        static TestPlatform *instance = nullptr;
        return instance;
    }

    static constexpr long long noCode = -(1LL << 40); // no int is this value
    std::atomic<Clock> clockFunction{nullptr};
    std::atomic<SystemFactsProvider *> facts{nullptr};
    std::mutex factoryMutex; // guards positionFactory
    PositionSourceFactory positionFactory;
    std::atomic<long long> windowsCode{noCode};
    std::atomic<int> postTimeout{0};
    std::atomic<bool> scriptedConnection{false};
    std::atomic<int> questions{0};
};

#endif
