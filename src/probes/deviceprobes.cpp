/*
 * Reads device and operator facts through objects that the given provider creates. Each function
 * asks for its own object, owns it only while reading, and copies the answers out as plain values.
 * A provider that returns null is an expected case: the caller then gets empty texts or the
 * struct's defaults, not an error.
 */
#include "deviceprobes.h"

#include "probeslog.h"
#include "systemfacts.h"

#include <QCryptographicHash>

QString hashedDeviceId(SystemFactsProvider &facts)
{
    const std::unique_ptr<DeviceFacts> device = facts.createDeviceFacts();
    if (!device)
        return QString();
    // The digest is taken of the text exactly as reported: an empty IMEI still gives a digest.
    const QByteArray digest = QCryptographicHash::hash(device->imei().toLatin1(), QCryptographicHash::Md5);
    // The 16 digest bytes become 32 lower-case hex characters.
    return QString::fromLatin1(digest.toHex());
}

DeviceIdentity readDeviceInfo(SystemFactsProvider &facts)
{
    DeviceIdentity identity;
    {
        // The inner scope releases this object before operatingSystemVersion() creates another, so
        // the two never exist together here.
        const std::unique_ptr<DeviceFacts> device = facts.createDeviceFacts();
        if (!device) {
            qCInfo(kelzoProbes, "device facts are not available: the profile's device fields stay empty");
            return identity;
        }
        identity.manufacturer = device->manufacturer();
        identity.model = device->model();
        identity.productName = device->productName();
    }
    identity.operatingSystemVersion = operatingSystemVersion(facts);
    return identity;
}

QString operatingSystemVersion(SystemFactsProvider &facts)
{
    const std::unique_ptr<DeviceFacts> device = facts.createDeviceFacts();
    return device ? device->operatingSystemVersion() : QString();
}

OperatorFacts readOperatorFacts(SystemFactsProvider &provider)
{
    OperatorFacts facts;
    const std::unique_ptr<NetworkFacts> network = provider.createNetworkFacts();
    if (!network) {
        qCInfo(kelzoProbes, "network facts are not available: the operator fields keep their defaults");
        return facts;
    }
    facts.operatorName = network->gsmNetworkName();
    facts.mobileCountryCode = network->currentMobileCountryCode();
    facts.mobileNetworkCode = network->currentMobileNetworkCode();
    // Just the Roaming status sets the flag; an unknown, searching or denied status counts as not
    // roaming.
    facts.isRoaming = network->gsmNetworkStatus() == NetworkStatus::Roaming;
    return facts;
}
