#ifndef KELZO_CONNECTIONPROBES_H
#define KELZO_CONNECTIONPROBES_H

#include <QString>

/// Connection-type codes of an event or a profile.
enum : int {
    KelzoConnectionWifi = -999,
    KelzoConnectionOperator = 0,
    KelzoConnectionOther = -1
};

/// The connection-type code of the active network configuration: -999, 0 or -1.
int connectionType();

/// "WIFI" for -999, "OPERATOR" for 0, "OTHER" for every other code.
QString connectionTypeName(int code);

/// The operator connection technology of the active configuration ("CDMA", "UMTS", "HSPA",
/// the bearer name on 2G, "OTHER" otherwise).
QString operatorConnectionType();

struct KelzoConnectionState;

/// Both connection answers at once, as the platform last published them (or as asked directly
/// while the connection cannot be followed): one atomic load while it is followed. The state
/// lives as long as the process.
const KelzoConnectionState &currentConnection();

/// The operating-system name sent with every batch: always "Unknown".
QString operatingSystemName();

#endif
