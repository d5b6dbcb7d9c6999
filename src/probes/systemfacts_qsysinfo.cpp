#include "systemfacts.h"

#include "modemmanager.h"

#include <QSysInfo>

#include <new>

// The Qt 6 back-end. Qt 6 has no QtSystemInfo: what QDeviceInfo answered comes from the same
// places it read: QSysInfo's OS release and kernel facts here, the machine's maker and model from
// the operating system's own part (systemfacts_linux.cpp), and the cellular facts from
// ModemManager, each question bounded by ModemManager::callTimeoutMsecs.

namespace {

class Qt6DeviceFacts final : public DeviceFacts
{
public:
    // Asked only for the device identifier, and only of a host without a user id of its own.
    QString imei() const override
    {
        const std::optional<ModemManager::Modem> modem = ModemManager::firstModem();
        return modem ? modem->imei : QString();
    }
    QString manufacturer() const override { return machineManufacturer(); }
    QString model() const override { return machineModel(); }
    QString productName() const override { return QSysInfo::prettyProductName(); }
    QString operatingSystemVersion() const override { return QSysInfo::productVersion(); }
    QString firmwareVersion() const override { return QSysInfo::kernelVersion(); }
};

// One ModemManager answer serves the four questions of a query set.
class Qt6NetworkFacts final : public NetworkFacts
{
public:
    explicit Qt6NetworkFacts(ModemManager::Modem modem) : modem(std::move(modem)) { }

    QString gsmNetworkName() const override { return modem.operatorName; }
    QString currentMobileCountryCode() const override { return ModemManager::mobileCountryCode(modem.operatorCode); }
    QString currentMobileNetworkCode() const override { return ModemManager::mobileNetworkCode(modem.operatorCode); }
    NetworkStatus gsmNetworkStatus() const override { return ModemManager::networkStatusFor(modem.registrationState); }

private:
    const ModemManager::Modem modem;
};

class Qt6SystemFactsProvider final : public SystemFactsProvider
{
public:
    // The probes must not throw; running out of memory is answered as "cannot be created".
    std::unique_ptr<DeviceFacts> createDeviceFacts() override
    {
        try {
            return std::make_unique<Qt6DeviceFacts>();
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }

    // Without a modem there is no network-information object to speak of: the operator fields
    // keep their "Unknown" defaults.
    std::unique_ptr<NetworkFacts> createNetworkFacts() override
    {
        try {
            std::optional<ModemManager::Modem> modem = ModemManager::firstModem();
            if (!modem)
                return nullptr;
            return std::make_unique<Qt6NetworkFacts>(std::move(*modem));
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }
};

} // namespace

SystemFactsProvider &platformSystemFactsProvider()
{
    static Qt6SystemFactsProvider provider;
    return provider;
}
