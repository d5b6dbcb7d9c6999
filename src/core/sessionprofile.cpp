#include "sessionprofile.h"

#include "connectioncodes.h"
#include "installid.h"
#include "kelzosettings.h"

#include "wireformat.h"

#include "connectionmonitor.h"
#include "deviceprobes.h"
#include "platform.h"

#include <QCoreApplication>

void SessionProfile::fill(const QString &applicationId, KelzoSettings &settings, KelzoPlatform &platform,
                          const ConnectionMonitor &connection)
{
    std::lock_guard<std::mutex> fill(fillMutex);

    const DeviceIdentity device = readDeviceInfo(platform.systemFacts());

    if (settings.getApplicationVersion().isEmpty())
        settings.fillApplicationVersion(QCoreApplication::applicationVersion());
    // The device identifier is only computed for a host that set no user id of its own.
    if (settings.getUserId().isEmpty()) {
        // Without an IMEI every device has the digest of the empty text: a host that opted in
        // tells its installations apart by an id of their own instead.
        const QString installId = settings.getUseRandomInstallId()
            ? InstallId::readOrCreate(settings.getStoreFolder()) : QString();
        settings.fillUserId(installId.isEmpty() ? hashedDeviceId(platform.systemFacts()) : installId);
    }
    settings.ensureUserAgent(platform);

    // The facts start as the reset values ("Unknown" and false), which stand when no
    // network-information object can be created.
    const OperatorFacts network = readOperatorFacts(platform.systemFacts());

    // Both from one reading, so that they never straddle a change of the connection.
    const KelzoConnectionState known = connection.current();
    const KelzoSettings::ForProfile chosen = settings.forProfile();

    KelzoProfile filled;
    filled.SDKType = KelzoWire::sdkType;
    filled.SDKVersion = KelzoWire::sdkVersion();
    filled.ApplicationId = applicationId;
    filled.ApplicationType = chosen.applicationType;
    filled.ApplicationChannel = chosen.applicationChannel;
    filled.ApplicationVersion = chosen.applicationVersion;
    filled.UserId = chosen.userId;
    filled.SessionRestartTime = chosen.continueSessionSeconds;
    filled.ConnectionType = connectionCodeFor(known.bearerType);
    filled.IsRoaming = network.isRoaming;
    filled.LocationSource = chosen.locationSource;
    filled.Operator = network.mobileNetworkCode;
    filled.OperatorName = network.operatorName;
    filled.CountryISO = network.mobileCountryCode;
    filled.SIM = network.operatorName;
    filled.DeviceBrand = device.manufacturer;
    filled.DeviceModel = device.model;
    filled.DeviceVersion = QString();
    filled.Product = device.productName;
    filled.OperatingSystemVersion = device.operatingSystemVersion;
    filled.OperatorConnectionType = operatorConnectionTypeFor(known);

    std::lock_guard<std::mutex> lock(profileMutex);
    filled.LocationZ = profile.LocationZ;
    filled.LocationY = profile.LocationY;
    filled.LocationX = profile.LocationX;
    filled.LocationAccuracy = profile.LocationAccuracy;
    profile = std::move(filled);
}

void SessionProfile::setLocation(double altitude, double latitude, double longitude, float accuracy)
{
    std::lock_guard<std::mutex> lock(profileMutex);
    profile.setLocation(altitude, latitude, longitude, accuracy);
}

KelzoProfile SessionProfile::copy() const
{
    std::lock_guard<std::mutex> lock(profileMutex);
    return profile;
}
