#ifndef KELZO_PLATFORM_H
#define KELZO_PLATFORM_H

#include "bearer.h"

#include <QtGlobal>

class ConnectionMonitor;
class QGeoPositionInfoSource;
class QObject;
class SystemFactsProvider;

/**
 * Everything the agent asks of the platform it runs on: the clock, the connection, the device and
 * network facts, the position source, the Windows version and the time limit of a post.
 *
 * An interface and nothing more: it holds no state and knows no instance of itself. The logger is
 * handed one when it is made (the facade's logger systemPlatform(), whose back-ends live in the
 * probes' files per Qt version and operating system; a test's logger the test's own) and hands it,
 * or the part of it they need, to the probes it calls.
 */
class KelzoPlatform
{
public:
    virtual ~KelzoPlatform();

    /// UTC milliseconds since the epoch.
    virtual qint64 currentMSecsSinceEpoch() = 0;

    /// Where the device and network probes get their facts.
    virtual SystemFactsProvider &systemFacts() = 0;

    /// The default position source, with the given parent; nullptr when there is none.
    virtual QGeoPositionInfoSource *createPositionSource(QObject *parent) = 0;

    /// The Windows version code with the values of Qt's QSysInfo::WinVersion; 0 off Windows.
    virtual int windowsVersionCode() = 0;

    /// Time limit of one post, in milliseconds.
    virtual int postTimeoutMsecs() = 0;

    /**
     * Starts handing every new answer about the connection to `monitor` (its publish(), from
     * whatever thread the platform learns it on), until stopConnectionWatch() with the same
     * monitor. The connection is pushed, not asked: the platform follows its own change
     * notifications. Returns false when it cannot follow yet (no application object); the monitor
     * then asks queryConnection() and tries again at its next start.
     */
    virtual bool startConnectionWatch(ConnectionMonitor &monitor) = 0;

    /// Hands nothing more to `monitor`; when this returns, no publish() to it is under way.
    virtual void stopConnectionWatch(ConnectionMonitor &monitor) = 0;

    /// One direct question about the connection, for when it cannot be followed.
    virtual BearerAnswer queryConnection() = 0;
};

#endif
