#ifndef KELZO_WIREFORMAT_H
#define KELZO_WIREFORMAT_H

#include "kelzoversion.h"

#include <QString>

// The values a batch carries that are fixed by the format rather than recorded: event names,
// codes and the texts that stand for them. Functions returning QStringLiteral: no static
// initialisation order to worry about, and a copy shares the literal's data without allocating.
namespace KelzoWire {

inline QString sessionStart() { return QStringLiteral("KZO_APP_SESSION_START"); }
inline QString sessionEnd() { return QStringLiteral("KZO_APP_SESSION_END"); }
inline QString error() { return QStringLiteral("KZO_APP_ERROR"); }
inline QString idleStart() { return QStringLiteral("KZO_APP_IDLE_START"); }
inline QString idleEnd() { return QStringLiteral("KZO_APP_IDLE_END"); }
inline QString pageView() { return QStringLiteral("KZO_APP_PAGEVIEW"); }
inline QString search() { return QStringLiteral("KZO_APP_SEARCH"); }
inline QString videoStart() { return QStringLiteral("KZO_APP_VIDEO_START"); }
inline QString videoStop() { return QStringLiteral("KZO_APP_VIDEO_STOP"); }
inline QString videoType() { return QStringLiteral("KZO_VIDEOTYPE"); }
inline QString videoOnDemand() { return QStringLiteral("ONDEMAND"); }
inline QString videoLive() { return QStringLiteral("LIVE"); }

constexpr int errorLevelNone = 0;
constexpr int errorLevelError = 1;
constexpr int errorLevelInternal = -1;

constexpr int sdkType = 7;
/// The project's version (CMake's project(VERSION)).
inline QString sdkVersion() { return QStringLiteral(KELZO_SDK_VERSION); }

/// What every batch names as its operating system.
inline QString operatingSystemName() { return QStringLiteral("Unknown"); }

/// Connection-type codes of an event or a profile.
enum ConnectionCode : int {
    ConnectionWifi = -999,
    ConnectionOperator = 0,
    ConnectionOther = -1
};

inline QString wifiName() { return QStringLiteral("WIFI"); }
inline QString operatorName() { return QStringLiteral("OPERATOR"); }
/// The name of every other connection code, and the operator connection type of every connection
/// that is not a cellular one of a known technology.
inline QString otherName() { return QStringLiteral("OTHER"); }

/// "WIFI" for -999, "OPERATOR" for 0, "OTHER" for every other code.
inline QString connectionTypeName(int code)
{
    switch (code) {
    case ConnectionWifi:
        return wifiName();
    case ConnectionOperator:
        return operatorName();
    default:
        return otherName();
    }
}

/// Operator connection types of the cellular technologies that have a name of their own (2G
/// connections carry the platform's name of the bearer).
inline QString cdmaName() { return QStringLiteral("CDMA"); }
inline QString umtsName() { return QStringLiteral("UMTS"); }
inline QString hspaName() { return QStringLiteral("HSPA"); }

} // namespace KelzoWire

#endif
