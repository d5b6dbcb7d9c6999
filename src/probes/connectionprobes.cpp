/*
 * Maps a bearer answer to the connection code and operator text of an event, each chosen by its
 * own switch over the same bearer type, and separately names codes and the operating system.
 */
#include "connectionprobes.h"

#include "bearer.h"

namespace {

int codeFor(int bearerType)
{
    switch (bearerType) {
    case BearerEthernet:
    case BearerWLAN:
    case BearerBluetooth:
    case BearerWiMAX:
        return KelzoConnectionWifi;
    case Bearer2G:
    case BearerCDMA2000:
    case BearerWCDMA:
    case BearerHSPA:
        return KelzoConnectionOperator;
    default:
        return KelzoConnectionOther;
    }
}

QString operatorTypeFor(const BearerAnswer &bearer)
{
    switch (bearer.type) {
    case Bearer2G:
        // The name passes through unchanged, so an empty one stays empty rather than becoming
        // "OTHER".
        return bearer.name;
    case BearerCDMA2000:
        return QStringLiteral("CDMA");
    case BearerWCDMA:
        return QStringLiteral("UMTS");
    case BearerHSPA:
        return QStringLiteral("HSPA");
    default:
        return QStringLiteral("OTHER");
    }
}

} // namespace

// A Bearer2G answer named "EDGE" gives 0 with "EDGE"; BearerLTE matches no case in either switch
// and gives -1 with "OTHER".
KelzoConnectionState connectionStateFor(const BearerAnswer &bearer)
{
    return KelzoConnectionState{codeFor(bearer.type), operatorTypeFor(bearer)};
}

QString connectionTypeName(int code)
{
    switch (code) {
    case KelzoConnectionWifi:
        return QStringLiteral("WIFI");
    case KelzoConnectionOperator:
        return QStringLiteral("OPERATOR");
    default:
        return QStringLiteral("OTHER");
    }
}

QString operatingSystemName()
{
    return QStringLiteral("Unknown");
}
