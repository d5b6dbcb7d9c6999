// Session start: the logger's settings and the profile filled from the probes.
#include "kelzologger.h"

#include "connectioncodes.h"
#include "sessionlog.h"

#include "wireformat.h"

#include "deviceprobes.h"
#include "useragent.h"

#include <QCoreApplication>

void KelzoLogger::ensureUserAgent()
{
    if (!getUserAgent().isEmpty())
        return;
    // Built outside the lock: the probes behind it may take a while.
    const QString built = buildUserAgent();
    std::lock_guard<std::mutex> lock(settingsMutex);
    if (userAgent.isEmpty())
        userAgent = built;
}

void KelzoLogger::initializeProfile(QString apiKey)
{
    std::lock_guard<std::mutex> session(sessionMutex);

    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        applicationId = std::move(apiKey);
    }

    const DeviceIdentity device = readDeviceInfo();

    if (getApplicationVersion().isEmpty()) {
        const QString hostVersion = QCoreApplication::applicationVersion();
        std::lock_guard<std::mutex> lock(settingsMutex);
        if (applicationVersion.isEmpty())
            applicationVersion = hostVersion;
    }
    // The device identifier is only computed for a host that set no user id of its own.
    if (getUserId().isEmpty()) {
        const QString deviceId = hashedDeviceId();
        std::lock_guard<std::mutex> lock(settingsMutex);
        if (userId.isEmpty())
            userId = deviceId;
    }
    ensureUserAgent();

    readOperatorInfo();

    const QString operatorConnection = operatorConnectionType();
    const int connection = connectionType();

    QString id, type, channel, version, user, source;
    {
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
        profile.setFields(KelzoWire::sdkType, KelzoWire::sdkVersion(), id, type, channel, version,
                          user, restartSeconds, connection, isRoaming, source, mobileNetworkCode,
                          operatorName, mobileCountryCode, operatorName, device.manufacturer,
                          device.model, QString(), device.productName,
                          device.operatingSystemVersion, operatorConnection);
    }

    startLocationTracking();
    qCDebug(kelzoSession, "session start: profile filled from the device and operator probes; location tracking %s",
            getFindLocation() ? "on" : "off");
}
