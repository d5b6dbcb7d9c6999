// Session start: the logger's settings and the profile filled from the probes.
#include "kelzologger.h"

#include "eventnames.h"
#include "sessionlog.h"

#include "deviceprobes.h"
#include "platform.h"
#include "useragent.h"

#include <QCoreApplication>

// Emptiness is tested twice: here as a shortcut that spares the build, and again under
// settingsMutex when storing. Two callers may both build, but the first text stored stands.
void KelzoLogger::ensureUserAgent()
{
    if (!getUserAgent().isEmpty())
        return;
    // Built outside the lock: the probes behind it may take a while.
    const QString built = buildUserAgent(platform());
    std::lock_guard<std::mutex> lock(settingsMutex);
    if (userAgent.isEmpty())
        userAgent = built;
}

void KelzoLogger::initializeProfile(QString apiKey)
{
    // Held to the end of the function, so session starts run one after another. The settings and
    // profile locks are taken inside it, each briefly.
    std::lock_guard<std::mutex> session(sessionMutex);

    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        applicationId = std::move(apiKey);
    }

    const DeviceIdentity device = readDeviceInfo(platform().systemFacts());

    if (getApplicationVersion().isEmpty()) {
        const QString hostVersion = QCoreApplication::applicationVersion();
        std::lock_guard<std::mutex> lock(settingsMutex);
        if (applicationVersion.isEmpty())
            applicationVersion = hostVersion;
    }
    // The device identifier is only computed for a host that set no user id of its own.
    if (getUserId().isEmpty()) {
        // Worked out before settingsMutex is taken, hence the second test: an id set meanwhile by
        // the host wins.
        const QString deviceId = hashedDeviceId(platform().systemFacts());
        std::lock_guard<std::mutex> lock(settingsMutex);
        if (userId.isEmpty())
            userId = deviceId;
    }
    ensureUserAgent();

    // Writes the operator members without taking a lock itself, so it belongs under sessionMutex
    // and ahead of setFields(), which reads them.
    readOperatorInfo();

    followConnection();
    const KelzoConnectionState known = connection.current();

    QString id, type, channel, version, user, source;
    {
        // One lock for all six copies, so no setter can change one text between them. It is
        // released before profileMutex is taken.
        std::lock_guard<std::mutex> lock(settingsMutex);
        id = applicationId;
        type = applicationType;
        channel = applicationChannel;
        version = applicationVersion;
        user = userId;
        source = locationSource;
    }
    const int restartSeconds = getContinueSessionSeconds();

    {
        std::lock_guard<std::mutex> lock(profileMutex);
        profile.setFields(KelzoNames::sdkType, KelzoNames::sdkVersion(), id, type, channel, version,
                          user, restartSeconds, known.connectionType, isRoaming, source, mobileNetworkCode,
                          operatorName, mobileCountryCode, operatorName, device.manufacturer,
                          device.model, QString(), device.productName,
                          device.operatingSystemVersion, known.operatorConnectionType);
    }

    // Must stay outside the block above: on the logger's own thread this can reach writePosition()
    // at once, which locks the non-recursive profileMutex and would deadlock.
    startLocationTracking();
    qCDebug(kelzoSession, "session start: profile filled from the device and operator probes; location tracking %s",
            getFindLocation() ? "on" : "off");
}
