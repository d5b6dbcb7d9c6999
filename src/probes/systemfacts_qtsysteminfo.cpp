#include "systemfacts.h"

#include <QDeviceInfo>
#include <QNetworkInfo>

#include <new>

// The QtSystemInfo back-end. Its Linux implementation answers the cellular queries with
// synchronous D-Bus calls and productName() may run a child process, so every call here can take
// as long as the service behind it.

static_assert(int(NetworkStatus::Roaming) == int(QNetworkInfo::Roaming)
                  && int(NetworkStatus::HomeNetwork) == int(QNetworkInfo::HomeNetwork),
              "NetworkStatus follows QNetworkInfo::NetworkStatus");

namespace {

class QtDeviceFacts final : public DeviceFacts
{
public:
    QString imei() const override { return info.imei(0); }
    QString manufacturer() const override { return info.manufacturer(); }
    QString model() const override { return info.model(); }
    QString productName() const override { return info.productName(); }
    QString operatingSystemVersion() const override { return info.version(QDeviceInfo::Os); }
    QString firmwareVersion() const override { return info.version(QDeviceInfo::Firmware); }

private:
    QDeviceInfo info; // no parent: it lives and dies with this query set
};

class QtNetworkFacts final : public NetworkFacts
{
public:
    QString gsmNetworkName() const override { return info.networkName(QNetworkInfo::GsmMode, 0); }
    QString currentMobileCountryCode() const override { return info.currentMobileCountryCode(0); }
    QString currentMobileNetworkCode() const override { return info.currentMobileNetworkCode(0); }
    NetworkStatus gsmNetworkStatus() const override
    {
        return NetworkStatus(int(info.networkStatus(QNetworkInfo::GsmMode, 0)));
    }

private:
    QNetworkInfo info;
};

class QtSystemInfoFactsProvider final : public SystemFactsProvider
{
public:
    // Running out of memory is the one way these objects fail to come into being; the probes
    // must not throw, so it is answered as "cannot be created".
    std::unique_ptr<DeviceFacts> createDeviceFacts() override
    {
        try {
            return std::make_unique<QtDeviceFacts>();
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }

    std::unique_ptr<NetworkFacts> createNetworkFacts() override
    {
        try {
            return std::make_unique<QtNetworkFacts>();
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }
};

} // namespace

SystemFactsProvider &platformSystemFactsProvider()
{
    static QtSystemInfoFactsProvider provider;
    return provider;
}
