/*
 * Turns a bearer type into the connection code and operator connection name of an event, each
 * through a switch whose default takes unlisted bearers. The monitor variants pass the current
 * state to these two.
 */
#include "connectioncodes.h"

#include "wireformat.h"

#include "bearer.h"
#include "connectionmonitor.h"

int connectionCodeFor(int bearerType)
{
    switch (bearerType) {
    case BearerEthernet:
    case BearerWLAN:
    case BearerBluetooth:
    case BearerWiMAX:
        return KelzoWire::ConnectionWifi;
    case Bearer2G:
    case BearerCDMA2000:
    case BearerWCDMA:
    case BearerHSPA:
        return KelzoWire::ConnectionOperator;
    default:
        return KelzoWire::ConnectionOther;
    }
}

QString operatorConnectionTypeFor(const KelzoConnectionState &connection)
{
    switch (connection.bearerType) {
    case Bearer2G:
        // Passed on as it stands, even when empty; the other cases return KelzoWire names.
        return connection.bearerName;
    case BearerCDMA2000:
        return KelzoWire::cdmaName();
    case BearerWCDMA:
        return KelzoWire::umtsName();
    case BearerHSPA:
        return KelzoWire::hspaName();
    default:
        // Ethernet and WLAN end here too, although their code is ConnectionWifi.
        return KelzoWire::otherName();
    }
}

int connectionType(const ConnectionMonitor &monitor)
{
    return connectionCodeFor(monitor.current().bearerType);
}

QString operatorConnectionType(const ConnectionMonitor &monitor)
{
    return operatorConnectionTypeFor(monitor.current());
}
