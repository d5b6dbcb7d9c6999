/*
 * Supplies the fixed texts and numbers used for event names, the video type and its two values,
 * the SDK and the error levels. Each text comes from an inline function and each number is a
 * constexpr, so several source files can include the header without clashing definitions.
 */
#ifndef KELZO_EVENTNAMES_H
#define KELZO_EVENTNAMES_H

#include <QString>

// Wire-format constants. Functions returning QStringLiteral: no static initialisation order to
// worry about, and a copy shares the literal's data without allocating.
namespace KelzoNames {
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

constexpr int sdkType = 7;
inline QString sdkVersion() { return QStringLiteral("1.2.0"); }

// The levels are signed: the internal one lies below none, so a test for a level above
// errorLevelNone would miss it.
constexpr int errorLevelNone = 0;
constexpr int errorLevelError = 1;
constexpr int errorLevelInternal = -1;
} // namespace KelzoNames

#endif
