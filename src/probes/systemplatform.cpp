#include "systemplatform.h"

#include "connectionfollowers.h"
#include "positioning.h"
#include "systemfacts.h"
#include "systemmodules.h"
#include "windowsversion.h"

#include <QDateTime>
#include <QGeoPositionInfoSource>

#include <new>

namespace {

class SystemPlatform final : public KelzoPlatform
{
public:
    qint64 currentMSecsSinceEpoch() override { return QDateTime::currentMSecsSinceEpoch(); }
    SystemFactsProvider &systemFacts() override { return platformSystemFactsProvider(); }
    QGeoPositionInfoSource *createPositionSource(QObject *parent) override
    {
        // Qt's default choice may be a plug-in that scans the serial ports; the sources are
        // made one by one from a list without it instead.
        const QStringList names = positionSourceNames(QGeoPositionInfoSource::availableSources(),
                                                      qEnvironmentVariableIsSet("QT_NMEA_SERIAL_PORT"));
        for (const QString &name : names) {
            if (QGeoPositionInfoSource *source = QGeoPositionInfoSource::createSource(name, parent))
                return source;
        }
        return nullptr;
    }
    int windowsVersionCode() override { return platformWindowsVersionCode(); }
    // A post that has not finished after this long counts as failed; its events wait for the
    // next pass.
    int postTimeoutMsecs() override { return 30000; }
    // The system's watch is one per process, however many monitors follow it.
    bool startConnectionWatch(ConnectionMonitor &monitor) override
    {
        return systemConnectionFollowers().follow(monitor, &startBearerWatch);
    }
    void stopConnectionWatch(ConnectionMonitor &monitor) override { systemConnectionFollowers().unfollow(monitor); }
    BearerAnswer queryConnection() override { return queryBearer(); }
};

} // namespace

KelzoPlatform &systemPlatform()
{
    // Built in the library's own storage rather than on the heap, so that unloading the library
    // leaves nothing behind.
    alignas(SystemPlatform) static unsigned char storage[sizeof(SystemPlatform)];
    static KelzoPlatform *const platform = [] {
        keepSystemModulesLoaded();
        return new (storage) SystemPlatform;
    }();
    return *platform;
}
