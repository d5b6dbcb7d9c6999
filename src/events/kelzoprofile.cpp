#include "kelzoprofile.h"

void KelzoProfile::setFields(int sdkType, const QString &sdkVersion, const QString &applicationId,
                             const QString &applicationType, const QString &applicationChannel,
                             const QString &applicationVersion, const QString &userId,
                             int sessionRestartTime, int connectionType, bool isRoaming,
                             const QString &locationSource, const QString &op,
                             const QString &operatorName, const QString &countryIso,
                             const QString &sim, const QString &deviceBrand,
                             const QString &deviceModel, const QString &deviceVersion,
                             const QString &product, const QString &operatingSystemVersion,
                             const QString &operatorConnectionType)
{
    SDKType = sdkType;
    SDKVersion = sdkVersion;
    ApplicationId = applicationId;
    ApplicationType = applicationType;
    ApplicationChannel = applicationChannel;
    ApplicationVersion = applicationVersion;
    UserId = userId;
    SessionRestartTime = sessionRestartTime;
    ConnectionType = connectionType;
    IsRoaming = isRoaming;
    LocationSource = locationSource;
    Operator = op;
    OperatorName = operatorName;
    CountryISO = countryIso;
    SIM = sim;
    DeviceBrand = deviceBrand;
    DeviceModel = deviceModel;
    DeviceVersion = deviceVersion;
    Product = product;
    OperatingSystemVersion = operatingSystemVersion;
    OperatorConnectionType = operatorConnectionType;
}

void KelzoProfile::setLocation(double altitude, double latitude, double longitude, float accuracy)
{
    LocationZ = altitude;
    LocationY = latitude;
    LocationX = longitude;
    LocationAccuracy = accuracy;
}
