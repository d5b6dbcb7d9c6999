#ifndef KELZO_MODEMMANAGER_H
#define KELZO_MODEMMANAGER_H

#include "systemfacts.h"

#include <QObject>
#include <QString>

#include <mutex>
#include <optional>

/**
 * A client of ModemManager (org.freedesktop.ModemManager1 on the system bus), where Qt 6 learns the
 * IMEI, the operator and the cellular technology that QtSystemInfo answered for Qt 5. Only Linux
 * has ModemManager (modemmanager_linux.cpp); elsewhere there is never a modem
 * (modemmanager_other.cpp).
 *
 * The static questions are for the probes, on any thread: each is one D-Bus call that does not
 * start the service (a missing ModemManager answers at once) and waits at most callTimeoutMsecs,
 * so a hung one cannot hold a session start.
 *
 * An object is for the connection watch on the application's thread, which must never wait: it
 * follows the modems' access technologies and asks its question without blocking.
 */
class ModemManager final : public QObject
{
    Q_OBJECT

public:
    static constexpr int callTimeoutMsecs = 100;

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
    static std::optional<Modem> firstModem();

    /// Qt 5 bearer-type value (as in bearer.h) for the most advanced of the access technologies.
    static int bearerTypeFor(uint accessTechnologies);

    /// QtSystemInfo's status for a 3GPP registration state: the roaming states give Roaming.
    static NetworkStatus networkStatusFor(uint registrationState);

    /// The mobile country code (the first three digits of the operator code) and the network code
    /// (the rest).
    static QString mobileCountryCode(const QString &operatorCode);
    static QString mobileNetworkCode(const QString &operatorCode);

    /// Follows the modems from now on: accessTechnologiesChanged() for every change a modem reports
    /// of its AccessTechnologies, and for nothing else (signal quality and the like).
    explicit ModemManager(QObject *parent = nullptr);
    ~ModemManager() override;

    /// firstModem()'s question without waiting for it: accessTechnologiesAnswered() follows, on
    /// this object's thread, with the first modem's technologies, or 0 where firstModem() answers
    /// nothing. One question at a time: the next is asked after the answer.
    void askAccessTechnologies();

    /// Cuts every connection into this object (the bus's and a pending answer's); thread-safe,
    /// unlike deleting it.
    void detach();

Q_SIGNALS:
    void accessTechnologiesChanged();
    void accessTechnologiesAnswered(uint accessTechnologies);

private:
    std::mutex pendingMutex; // guards pending; taken on its own, never with another lock
    QObject *pending = nullptr; // the answer being waited for, if any; lives on this object's thread
    QObject *follower = nullptr; // receives the bus's change signals; a child of this object
};

#endif
