#ifndef KELZO_CONNECTIONCODES_H
#define KELZO_CONNECTIONCODES_H

#include <QString>

class ConnectionMonitor;
struct KelzoConnectionState;

// What an event records of the connection the probes report: the platform's bearer type turned
// into the format's connection code and operator connection type.

/// KelzoWire::ConnectionWifi for Ethernet, WLAN, Bluetooth and WiMAX; ConnectionOperator for 2G,
/// CDMA2000, WCDMA and HSPA; ConnectionOther for every other bearer type (LTE and EV-DO included).
int connectionCodeFor(int bearerType);

/// "CDMA", "UMTS", "HSPA", the bearer's own name on 2G, "OTHER" for every other bearer.
QString operatorConnectionTypeFor(const KelzoConnectionState &connection);

/// Both for `monitor`'s best-known connection. (An event takes both from one reading of the
/// monitor, so that they never straddle a change.)
int connectionType(const ConnectionMonitor &monitor);
QString operatorConnectionType(const ConnectionMonitor &monitor);

#endif
