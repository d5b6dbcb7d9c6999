/*
 * Asks ModemManager over the system D-Bus for its modems and turns its numbers into the agent's
 * own terms. firstModem() makes one blocking call, walks the whole reply and copies the facts of
 * the lowest-numbered modem into a Modem. The other public functions are plain conversions for
 * that Modem's raw fields: the technology bits to a bearer type, the registration state to a
 * NetworkStatus, the operator code to its two parts. No answer is kept between calls, so each
 * firstModem() asks the bus again.
 */
#include "modemmanager.h"

#include "bearer.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QVariantMap>

namespace ModemManager {

namespace {

const QString service = QStringLiteral("org.freedesktop.ModemManager1");
const QString modemInterface = QStringLiteral("org.freedesktop.ModemManager1.Modem");
const QString modem3gppInterface = QStringLiteral("org.freedesktop.ModemManager1.Modem.Modem3gpp");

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

// Orders modems as ModemManager numbers them: ".../Modem/2" before ".../Modem/10".
bool pathBefore(const QString &a, const QString &b)
{
    // Length decides first, since a longer number under the same prefix is a larger one; plain
    // text order would put "10" before "2". Paths of equal length have equally many digits, so
    // text order is then numeric order.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

} // namespace

std::optional<Modem> firstModem()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return std::nullopt;

    QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/ModemManager1"),
                                                       QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                                                       QStringLiteral("GetManagedObjects"));
    // Activation could start ModemManager and keep us waiting for seconds; a host that has none
    // simply has no modem.
    call.setAutoStartService(false);
    const QDBusMessage reply = bus.call(call, QDBus::Block, callTimeoutMsecs);
    // An error or a timeout ends here, and so does a reply of another shape: the reading below
    // relies on this exact signature, and constFirst() on there being an argument.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("a{oa{sa{sv}}}"))
        return std::nullopt;

    std::optional<Modem> first;
    const QDBusArgument objects = reply.arguments().constFirst().value<QDBusArgument>();
    objects.beginMap();
    while (!objects.atEnd()) {
        QDBusObjectPath path;
        QMap<QString, QVariantMap> interfaces;
        objects.beginMapEntry();
        objects >> path;
        objects.beginMap();
        // The inner map has to be read to its end and closed before the outer entry is, or the
        // next object would be read from the wrong position.
        while (!objects.atEnd()) {
            QString name;
            QVariantMap properties;
            objects.beginMapEntry();
            objects >> name >> properties;
            objects.endMapEntry();
            interfaces.insert(name, properties);
        }
        objects.endMap();
        objects.endMapEntry();

        const auto modem = interfaces.constFind(modemInterface);
        // Skipping is possible only here, after endMapEntry(), when the cursor already stands at
        // the next object. Objects without the modem interface are passed over.
        if (modem == interfaces.cend() || (first && !pathBefore(path.path(), first->path)))
            continue;
        Modem answer;
        answer.path = path.path();
        answer.accessTechnologies = modem->value(QStringLiteral("AccessTechnologies")).toUInt();
        // Without the 3GPP interface this map is empty: the texts stay empty and the registration
        // state becomes 0, which networkStatusFor() reads as idle.
        const QVariantMap gpp = interfaces.value(modem3gppInterface);
        answer.imei = gpp.value(QStringLiteral("Imei")).toString();
        answer.operatorName = gpp.value(QStringLiteral("OperatorName")).toString();
        answer.operatorCode = gpp.value(QStringLiteral("OperatorCode")).toString();
        answer.registrationState = gpp.value(QStringLiteral("RegistrationState")).toUInt();
        first = std::move(answer);
    }
    objects.endMap();
    return first;
}

int bearerTypeFor(uint accessTechnologies)
{
    // A modem on several at once (LTE with 5G, say) is on the most advanced; the bits run from
    // the oldest technology to the newest.
    if (accessTechnologies & (Access5gNr | AccessLte | AccessLteCatM | AccessLteNbIot))
        return BearerLTE;
    if (accessTechnologies & (AccessEvdo0 | AccessEvdoA | AccessEvdoB))
        return BearerEVDO;
    if (accessTechnologies & Access1xRtt)
        return BearerCDMA2000;
    // Tested before plain UMTS because a mask may hold both: AccessUmts | AccessHspa is 0x120 and
    // gives BearerHSPA, not BearerWCDMA.
    if (accessTechnologies & (AccessHsdpa | AccessHsupa | AccessHspa | AccessHspaPlus))
        return BearerHSPA;
    if (accessTechnologies & AccessUmts)
        return BearerWCDMA;
    if (accessTechnologies & (AccessGsm | AccessGsmCompact | AccessGprs | AccessEdge))
        return Bearer2G;
    // Reached with 0 or with bits not listed above.
    return BearerUnknown;
}

NetworkStatus networkStatusFor(uint registrationState)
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
    // State 4 and everything above 10 end here.
    default:
        return NetworkStatus::UnknownStatus;
    }
}

// A mobile country code has three digits, so "26201" gives "262"; an empty code gives an empty
// text.
QString mobileCountryCode(const QString &operatorCode)
{
    return operatorCode.left(3);
}

// The rest may be two or three digits, "01" for "26201" and "260" for "310260". It stays text so
// that a leading zero survives.
QString mobileNetworkCode(const QString &operatorCode)
{
    return operatorCode.mid(3);
}

} // namespace ModemManager
