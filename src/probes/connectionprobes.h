#ifndef KELZO_CONNECTIONPROBES_H
#define KELZO_CONNECTIONPROBES_H

#include <QString>

/// Connection-type codes of an event or a profile.
enum : int {
    KelzoConnectionWifi = -999,
    KelzoConnectionOperator = 0,
    KelzoConnectionOther = -1
};

/// "WIFI" for -999, "OPERATOR" for 0, "OTHER" for every other code.
QString connectionTypeName(int code);

struct BearerAnswer;

/// The two connection answers of every event.
struct KelzoConnectionState
{
    int connectionType;             ///< -999, 0 or -1
    QString operatorConnectionType; ///< "CDMA", "UMTS", "HSPA", the bearer name on 2G, "OTHER" otherwise
};

/// What a platform's answer about its connection means for an event.
KelzoConnectionState connectionStateFor(const BearerAnswer &bearer);

/// The operating-system name sent with every batch: always "Unknown".
QString operatingSystemName();

#endif
