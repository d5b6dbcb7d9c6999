#include "bearer.h"

#include <QNetworkInterface>

namespace {

int bearerOfType(QNetworkInterface::InterfaceType type)
{
    switch (type) {
    case QNetworkInterface::Ethernet:
        return BearerEthernet;
    case QNetworkInterface::Wifi:
        return BearerWLAN;
    case QNetworkInterface::Ieee80216:
        return BearerWiMAX;
    default:
        return BearerUnknown;
    }
}

} // namespace

BearerAnswer bearerOfInterfaces(const QList<QNetworkInterface> &interfaces)
{
    // A tunnel or bridge says nothing of the medium under it, so the first interface of a known
    // medium wins, wherever it stands in the list.
    for (const QNetworkInterface &interface : interfaces) {
        const QNetworkInterface::InterfaceFlags flags = interface.flags();
        if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::IsRunning)
            || (flags & QNetworkInterface::IsLoopBack) || interface.addressEntries().isEmpty())
            continue;
        const int type = bearerOfType(interface.type());
        if (type != BearerUnknown)
            return BearerAnswer{type, QString()};
    }
    return BearerAnswer();
}
