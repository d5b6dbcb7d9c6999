#include "platform.h"

#include "positioning.h"
#include "systemfacts.h"
#include "windowsversion.h"

#include <QDateTime>
#include <QGeoPositionInfoSource>

#include <new>

namespace {

// What the agent runs on: the back-ends of the Qt version and operating system it was built for
// (bearer_*.cpp, systemfacts_*.cpp, windowsversion_*.cpp) and Qt's own clock and position sources.
class SystemPlatform final : public KelzoPlatform
{
public:
    qint64 currentMSecsSinceEpoch() override { return QDateTime::currentMSecsSinceEpoch(); }
    SystemFactsProvider &systemFacts() override { return platformSystemFactsProvider(); }
    QGeoPositionInfoSource *createPositionSource(QObject *parent) override
    {
        return QGeoPositionInfoSource::createDefaultSource(parent);
    }
    int windowsVersionCode() override { return platformWindowsVersionCode(); }
    // A post that has not finished after this long counts as failed; its events wait for the
    // next pass.
    int postTimeoutMsecs() override { return 30000; }
    bool startConnectionWatch() override { return startBearerWatch(); }
    BearerAnswer queryConnection() override { return queryBearer(); }
};

std::atomic<KelzoPlatform *> installed{nullptr};

} // namespace

KelzoPlatform::~KelzoPlatform() = default;

KelzoPlatform &KelzoPlatform::system()
{
    // Never destroyed, so that a probe during static destruction, or a back-end thread still
    // publishing, finds it alive; and built in the library's own storage rather than on the heap,
    // so that unloading the library leaves nothing behind.
    alignas(SystemPlatform) static unsigned char storage[sizeof(SystemPlatform)];
    static KelzoPlatform *const platform = new (storage) SystemPlatform;
    return *platform;
}

KelzoPlatform &KelzoPlatform::current()
{
    if (KelzoPlatform *platform = installed.load(std::memory_order_acquire))
        return *platform;
    return system();
}

void KelzoPlatform::install(KelzoPlatform *platform)
{
    installed.store(platform, std::memory_order_release);
}
