#ifndef KELZO_MODEMMANAGER_H
#define KELZO_MODEMMANAGER_H

#include "systemfacts.h"

#include <QString>

#include <optional>

/**
 * A client of ModemManager (org.freedesktop.ModemManager1 on the system bus), where Qt 6 learns the
 * IMEI, the operator and the cellular technology that QtSystemInfo answered for Qt 5.
 *
 * Every question is one D-Bus call that does not start the service (a missing ModemManager answers
 * at once) and waits at most callTimeoutMsecs, so a hung one cannot hold a session start.
 */
namespace ModemManager {

constexpr int callTimeoutMsecs = 100;

/// What the first modem reports; empty texts for properties it does not have.
struct Modem
{
    QString path;
    QString imei;               ///< Modem3gpp.Imei
    QString operatorName;       ///< Modem3gpp.OperatorName
    QString operatorCode;       ///< Modem3gpp.OperatorCode, MCC and MNC run together ("26201")
    uint registrationState = 0; ///< Modem3gpp.RegistrationState (MMModem3gppRegistrationState)
    uint accessTechnologies = 0; ///< Modem.AccessTechnologies (MMModemAccessTechnology bits)
};

/// The modem with the lowest object path, or nothing when there is no bus, no ModemManager, no
/// modem, or no answer in time.
std::optional<Modem> firstModem();

/// Qt 5 bearer-type value (as in bearer.h) for the most advanced of the access technologies.
int bearerTypeFor(uint accessTechnologies);

/// QtSystemInfo's status for a 3GPP registration state: the roaming states give Roaming.
NetworkStatus networkStatusFor(uint registrationState);

/// The mobile country code (the first three digits of the operator code) and the network code
/// (the rest).
QString mobileCountryCode(const QString &operatorCode);
QString mobileNetworkCode(const QString &operatorCode);

} // namespace ModemManager

#endif
