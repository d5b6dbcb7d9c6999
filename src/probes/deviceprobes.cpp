#include "deviceprobes.h"

#include "systemfacts.h"

#include <QCryptographicHash>

QString hashedDeviceId()
{
    const std::unique_ptr<DeviceFacts> device = systemFactsProvider().createDeviceFacts();
    if (!device)
        return QString();
    // The digest is taken of the text exactly as reported: an empty IMEI still gives a digest.
    const QByteArray digest = QCryptographicHash::hash(device->imei().toLatin1(), QCryptographicHash::Md5);
    return QString::fromLatin1(digest.toHex());
}

DeviceIdentity readDeviceInfo()
{
    DeviceIdentity identity;
    {
        const std::unique_ptr<DeviceFacts> device = systemFactsProvider().createDeviceFacts();
        if (!device)
            return identity;
        identity.manufacturer = device->manufacturer();
        identity.model = device->model();
        identity.productName = device->productName();
    }
    identity.operatingSystemVersion = operatingSystemVersion();
    return identity;
}

QString operatingSystemVersion()
{
    const std::unique_ptr<DeviceFacts> device = systemFactsProvider().createDeviceFacts();
    return device ? device->operatingSystemVersion() : QString();
}

OperatorFacts readOperatorFacts()
{
    OperatorFacts facts;
    const std::unique_ptr<NetworkFacts> network = systemFactsProvider().createNetworkFacts();
    if (!network)
        return facts;
    facts.operatorName = network->gsmNetworkName();
    facts.mobileCountryCode = network->currentMobileCountryCode();
    facts.mobileNetworkCode = network->currentMobileNetworkCode();
    facts.isRoaming = network->gsmNetworkStatus() == NetworkStatus::Roaming;
    return facts;
}
