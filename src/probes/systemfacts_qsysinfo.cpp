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

// One ModemManager answer serves the four questions of a query set. Without a modem (no
// ModemManager on the bus, none there, no answer in time) every question is answered empty, as
// QtSystemInfo's network information answers on a machine without one: the service is there, it
// knows no operator.
class Qt6NetworkFacts final : public NetworkFacts
{
public:
    explicit Qt6NetworkFacts(std::optional<ModemManager::Modem> modem) : modem(std::move(modem)) { }

    QString gsmNetworkName() const override { return modem ? modem->operatorName : QString(); }
    QString currentMobileCountryCode() const override
    {
        return modem ? ModemManager::mobileCountryCode(modem->operatorCode) : QString();
    }
    QString currentMobileNetworkCode() const override
    {
        return modem ? ModemManager::mobileNetworkCode(modem->operatorCode) : QString();
    }
    NetworkStatus gsmNetworkStatus() const override
    {
        return modem ? ModemManager::networkStatusFor(modem->registrationState) : NetworkStatus::UnknownStatus;
    }

private:
    const std::optional<ModemManager::Modem> modem;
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

    // The network information is had wherever the library runs, as QtSystemInfo's is; only
    // running out of memory leaves the operator fields at their "Unknown" defaults.
    std::unique_ptr<NetworkFacts> createNetworkFacts() override
    {
        try {
            return std::make_unique<Qt6NetworkFacts>(ModemManager::firstModem());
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
