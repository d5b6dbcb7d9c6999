#ifndef KELZO_PLATFORM_H
#define KELZO_PLATFORM_H

#include "bearer.h"

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <mutex>

class QGeoPositionInfoSource;
class QObject;
class SystemFactsProvider;

/// The connection as the platform last answered: what kind of bearer, and on 2G the platform's
/// name of it. What an event records of it is worked out from these by the caller.
struct KelzoConnectionState
{
    int bearerType; ///< a BearerType
    QString bearerName;
};

/**
 * Everything the agent asks of the platform it runs on: the clock, the connection, the device and
 * network facts, the position source, the Windows version and the time limit of a post.
 *
 * One object answers for the whole process: system(), whose Qt 5 and Qt 6 back-ends live in the
 * probes' files per Qt version and operating system, unless a test hands in its own with install(). The connection is
 * pushed, not asked: the platform follows its own change notifications and publishes every new
 * answer with publishConnection(); each event then reads the published answer, one atomic load.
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
     * Starts following the connection, publishing what it learns; called once, by the first
     * probe. Returns false when it cannot follow yet (the probe then asks queryConnection(), and
     * tries again next time).
     */
    virtual bool startConnectionWatch() = 0;

    /// One direct question about the connection, for when it cannot be followed.
    virtual BearerAnswer queryConnection() = 0;

    /**
     * The answer published last, starting the watch on first use; nullptr while it cannot be
     * followed. Thread-safe; after the first call, one atomic load.
     */
    virtual const KelzoConnectionState *connectionState();

    /// Makes `answer` what every later probe reports, until the next one. Thread-safe.
    void publishConnection(const BearerAnswer &answer);

    /// The platform in use.
    static KelzoPlatform &current();

    /// The platform the agent was built for (Qt 5 or Qt 6 back-ends).
    static KelzoPlatform &system();

    /**
     * Hands in the platform that answers from now on; nullptr gives back system(). The caller
     * keeps ownership and keeps the object alive until it is replaced; a test installs its own
     * before any thread of the agent runs.
     */
    static void install(KelzoPlatform *platform);

private:
    std::atomic<const KelzoConnectionState *> connection{nullptr};
    std::atomic<bool> watching{false};
    std::mutex watchStartMutex; // serializes the one start of the watch; taken only until it has started
};

#endif
