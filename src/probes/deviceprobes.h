#ifndef KELZO_DEVICEPROBES_H
#define KELZO_DEVICEPROBES_H

#include <QString>

class SystemFactsProvider;

/// What session start learns about the device; kept nowhere but in the profile.
struct DeviceIdentity
{
    QString manufacturer;
    QString model;
    QString productName;
    QString operatingSystemVersion;
};

/// The cellular network as the network-information service reports it.
struct OperatorFacts
{
    QString operatorName = QStringLiteral("Unknown");
    QString mobileCountryCode = QStringLiteral("Unknown");
    QString mobileNetworkCode = QStringLiteral("Unknown");
    bool isRoaming = false;
};

/// Lower-case hex MD5 digest of the IMEI text (of empty input when there is no IMEI), or ""
/// when no device-information object can be created.
QString hashedDeviceId(SystemFactsProvider &facts);

/// Manufacturer, model, product name and operating-system version; four empty texts when no
/// device-information object can be created.
DeviceIdentity readDeviceInfo(SystemFactsProvider &facts);

/// The operating-system version as the device-information service reports it.
QString operatingSystemVersion(SystemFactsProvider &facts);

/// The GSM network's name, current country and network codes and whether it is roaming. The
/// defaults ("Unknown" and false) survive only when no network-information object can be
/// created; any answer, the empty text included, replaces them.
OperatorFacts readOperatorFacts(SystemFactsProvider &facts);

#endif
