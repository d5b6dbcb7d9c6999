#ifndef KELZO_SYSTEMFACTS_H
#define KELZO_SYSTEMFACTS_H

#include <QString>

#include <memory>

/**
 * The registration status of the cellular network, in the order of QtSystemInfo's
 * QNetworkInfo::NetworkStatus. Only Roaming makes an operator a roaming one.
 */
enum class NetworkStatus : int {
    UnknownStatus,
    NoNetworkAvailable,
    EmergencyOnly,
    Searching,
    Busy,
    Denied,
    HomeNetwork,
    Roaming
};

/**
 * The device facts of one query set, answered by one device-information object that lives as
 * long as this object does.
 */
class DeviceFacts
{
public:
    virtual ~DeviceFacts() = default;

    virtual QString imei() const = 0; ///< of interface 0
    virtual QString manufacturer() const = 0;
    virtual QString model() const = 0;
    virtual QString productName() const = 0;
    virtual QString operatingSystemVersion() const = 0;
    virtual QString firmwareVersion() const = 0;
};

/// The cellular network facts of one query set, answered by one network-information object.
class NetworkFacts
{
public:
    virtual ~NetworkFacts() = default;

    virtual QString gsmNetworkName() const = 0;
    virtual QString currentMobileCountryCode() const = 0;
    virtual QString currentMobileNetworkCode() const = 0;
    virtual NetworkStatus gsmNetworkStatus() const = 0;
};

/**
 * Where the probes get their device and network facts. Each create function makes a fresh
 * information object for one query set, or returns nullptr when the object cannot be created.
 * The probes release the object before they return, so nothing is cached between calls.
 */
class SystemFactsProvider
{
public:
    virtual ~SystemFactsProvider() = default;

    virtual std::unique_ptr<DeviceFacts> createDeviceFacts() = 0;
    virtual std::unique_ptr<NetworkFacts> createNetworkFacts() = 0;
};

/// The system platform's provider: QtSystemInfo on Qt 5 (systemfacts_qtsysteminfo.cpp); QSysInfo,
/// machineManufacturer(), machineModel() and ModemManager on Qt 6 (systemfacts_qsysinfo.cpp).
SystemFactsProvider &platformSystemFactsProvider();

/// The machine's maker and model as its firmware names them, for the Qt 6 back-end: the DMI files
/// on Linux (systemfacts_linux.cpp), empty elsewhere (systemfacts_other.cpp).
QString machineManufacturer();
QString machineModel();

#endif
