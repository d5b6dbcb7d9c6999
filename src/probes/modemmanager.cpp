#include "modemmanager.h"

#include "bearer.h"

namespace {

// MMModemAccessTechnology bits.
enum : uint {
    AccessGsm = 1u << 1,
    AccessGsmCompact = 1u << 2,
    AccessGprs = 1u << 3,
    AccessEdge = 1u << 4,
    AccessUmts = 1u << 5,
    AccessHsdpa = 1u << 6,
    AccessHsupa = 1u << 7,
    AccessHspa = 1u << 8,
    AccessHspaPlus = 1u << 9,
    Access1xRtt = 1u << 10,
    AccessEvdo0 = 1u << 11,
    AccessEvdoA = 1u << 12,
    AccessEvdoB = 1u << 13,
    AccessLte = 1u << 14,
    Access5gNr = 1u << 15,
    AccessLteCatM = 1u << 16,
    AccessLteNbIot = 1u << 17,
};

} // namespace

int ModemManager::bearerTypeFor(uint accessTechnologies)
{
    // A modem on several at once (LTE with 5G, say) is on the most advanced; the bits run from
    // the oldest technology to the newest.
    if (accessTechnologies & (Access5gNr | AccessLte | AccessLteCatM | AccessLteNbIot))
        return BearerLTE;
    if (accessTechnologies & (AccessEvdo0 | AccessEvdoA | AccessEvdoB))
        return BearerEVDO;
    if (accessTechnologies & Access1xRtt)
        return BearerCDMA2000;
    if (accessTechnologies & (AccessHsdpa | AccessHsupa | AccessHspa | AccessHspaPlus))
        return BearerHSPA;
    if (accessTechnologies & AccessUmts)
        return BearerWCDMA;
    if (accessTechnologies & (AccessGsm | AccessGsmCompact | AccessGprs | AccessEdge))
        return Bearer2G;
    return BearerUnknown;
}

NetworkStatus ModemManager::networkStatusFor(uint registrationState)
{
    // MMModem3gppRegistrationState.
    switch (registrationState) {
    case 0: // idle: not registered, not searching
        return NetworkStatus::NoNetworkAvailable;
    case 1: // home
    case 6: // home, SMS only
    case 9: // home, CSFB not preferred
        return NetworkStatus::HomeNetwork;
    case 2:
        return NetworkStatus::Searching;
    case 3:
        return NetworkStatus::Denied;
    case 5: // roaming
    case 7: // roaming, SMS only
    case 10: // roaming, CSFB not preferred
        return NetworkStatus::Roaming;
    case 8:
        return NetworkStatus::EmergencyOnly;
    default:
        return NetworkStatus::UnknownStatus;
    }
}

QString ModemManager::mobileCountryCode(const QString &operatorCode)
{
    return operatorCode.left(3);
}

QString ModemManager::mobileNetworkCode(const QString &operatorCode)
{
    return operatorCode.mid(3);
}
