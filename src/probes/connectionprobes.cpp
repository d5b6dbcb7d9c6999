#include "connectionprobes.h"

#include "bearer.h"

#include <utility>

namespace {

// Values of Qt 5's QNetworkConfiguration::BearerType; only bearer_qt5.cpp sees the enum itself.
enum BearerType : int {
    BearerUnknown = 0,
    BearerEthernet = 1,
    BearerWLAN = 2,
    Bearer2G = 3,
    BearerCDMA2000 = 4,
    BearerWCDMA = 5,
    BearerHSPA = 6,
    BearerBluetooth = 7,
    BearerWiMAX = 8
};

} // namespace

int connectionType()
{
    switch (activeBearer(false).type) {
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

QString operatorConnectionType()
{
    BearerAnswer bearer = activeBearer(true);
    switch (bearer.type) {
    case Bearer2G:
        return std::move(bearer.name);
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

QString operatingSystemName()
{
    return QStringLiteral("Unknown");
}
