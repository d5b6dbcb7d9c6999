#ifndef KELZO_KELZOLOGGER_H
#define KELZO_KELZOLOGGER_H

#include "autodelivery.h"
#include "kelzosettings.h"
#include "loggerdeliverysource.h"
#include "platformchoice.h"
#include "positiontracker.h"
#include "sessionjournal.h"
#include "sessionchecks.h"
#include "sessionprofile.h"

#include "eventlog.h"
#include "kelzoevent.h"

#include "kelzodatabase.h"
#include "kelzodelivery.h"

#include "connectionmonitor.h"
#include "platform.h"
// systemPlatform(), for the facade: it alone picks the platform its logger runs on, and it sees
// no area but this one.
#include "systemplatform.h"

#include <QMap>
#include <QString>

#include <exception>

/**
 * The one process-wide logger: it makes the agent's parts, hands each the others it needs, and
 * runs the operations that take more than one of them (recording, the batch preview, session
 * start). It holds no state of its own; each part holds one kind and its lock:
 *
 * | Part | Holds | Lock |
 * | --- | --- | --- |
 * | KelzoSettings | the host's settings | atomics; `stringsMutex` for the texts (a leaf lock) |
 * | SessionProfile | the profile | `fillMutex` for session starts, then `profileMutex` (a leaf lock) |
 * | EventLog | the undelivered events | `deliveryMutex`, then `listMutex` (constant time) |
 * | PositionTracker | the position source | `sourceMutex` (a leaf lock) |
 * | KelzoDelivery | the flows and their threads | its flow locks, taken before the event log's |
 * | ConnectionMonitor | the connection every event carries | atomic; `watchMutex` at session start only |
 * | AutoDelivery | the count towards the next automatic pass | atomic; its watch on the application's thread only |
 * | PlatformChoice | the platform every part asks | atomic |
 * | SessionChecks | what the session calls' order looked like, for its warnings | atomics |
 *
 * LoggerDeliverySource answers the delivery component from the event log, the profile and the
 * settings. Only the delivery flows' locks, each held for one flow's whole run, and the session
 * start's `fillMutex`, held across the probes of one start, are held across network, database or
 * probe work; the event log's `deliveryMutex` is held for work that grows with the events a flow
 * takes, and the others for a copy, an assignment or a constant-time step.
 */
class KelzoLogger
{
public:
    /// A logger that asks `platform` everything it asks of the platform it runs on (the platform
    /// outlives the logger). `firstEventId` numbers the first event recorded (tests of long runs
    /// start past 2^31); a batch longer than `maxStoredRowLength` is stored offline as several
    /// rows.
    explicit KelzoLogger(KelzoPlatform &platform, qint64 firstEventId = 0,
                         int maxStoredRowLength = KelzoDatabase::defaultMaxRowLength);
    ~KelzoLogger();
    Q_DISABLE_COPY(KelzoLogger)

    KelzoSettings &settings() { return hostSettings; }
    const SessionProfile &profile() const { return sessionProfile; }
    PositionTracker &positionTracker() { return tracker; }
    /// The delivery flows and the background passes over this logger's events.
    KelzoDelivery &delivery() { return deliveryComponent; }
    /// The host's automatic delivery; its update() follows changed settings.
    AutoDelivery &autoDelivery() { return automaticDelivery; }
    /// Makes `listener` (or nobody) hear what becomes of each batch and when the number of
    /// undelivered events changes; it must outlive every flow and recording that may reach it.
    void setDeliveryListener(DeliveryListener *listener) { deliverySource.setListener(listener); }
    /// The events recorded and not yet delivered, in-flight ones included.
    qint64 undeliveredCount() const { return events.undeliveredCount(); }
    /// The post time limit in milliseconds: the host's, or the platform's while it set none.
    int postTimeoutMsecs() const { return deliverySource.postTimeoutMsecs(); }

    /// The platform this logger asks, and hands to the probes and to delivery.
    KelzoPlatform &platform() const { return chosenPlatform.get(); }
    /**
     * Makes `platform` the one this logger asks from now on (the facade's logger is made before
     * main, with the system's). Call it before any thread of the agent runs: a question already
     * under way finishes on the platform it was asked of, which must outlive it. The connection
     * watch on the previous platform stops, and events carry "no connection known" until the
     * next session start follows the new one.
     */
    void usePlatform(KelzoPlatform &platform);
    /// Starts following the platform's connection; each session start does, recording never.
    void followConnection() { connection.start(platform()); }

    // Recording. Each returns the new event's EventId + 1 (INT_MAX once that no longer fits an
    // int), or -1 when recording is disabled.
    int logEvent(QString eventName, int errorLevel, QString eventValue, QString eventDetail,
                 QString errorId, QMap<QString, QString> eventParameters);
    int logNamedEvent(QString eventName, QString eventValue, QString eventDetail,
                      QMap<QString, QString> eventParameters);
    int logSessionStart(QString eventValue, QString eventDetail, QMap<QString, QString> eventParameters);
    int logSessionEnd(QString eventValue, QString eventDetail, QMap<QString, QString> eventParameters);
    int logError(QString errorId, QString eventValue, QString eventDetail,
                 QMap<QString, QString> eventParameters);
    int logInternalError(const std::exception &exception, int errorLevel = -1);

    /// The events not yet delivered (in-flight ones included), in recording order.
    KelzoEventList eventSnapshot() const;
    /// The next event's EventId: the first EventId plus the number of events recorded.
    qint64 recordedCount() const;

    /// The batch of the current profile and the undelivered events; delivers nothing.
    QString viewBatch() const;

    /// Session start: fills the profile (and the settings it takes that are still empty) and
    /// starts location tracking.
    void initializeProfile(QString apiKey);

    /// The journal of this process's events (on when asked for and offline storage is on).
    const SessionJournal &sessionJournal() const { return journal; }
    SessionJournal &sessionJournal() { return journal; }

private:
    // What recorded an event: the host, a session call or the agent itself (an internal error).
    enum class EventKind { Host, Session, Internal };
    int record(QString &&eventName, int errorLevel, QString &&eventValue, QString &&eventDetail,
               QString &&errorId, QMap<QString, QString> &&eventParameters, EventKind kind);

    // Each part is declared after the parts it refers to, so it is destroyed before them.
    PlatformChoice chosenPlatform;
    ConnectionMonitor connection;
    KelzoSettings hostSettings;
    SessionChecks checks;
    SessionProfile sessionProfile;
    EventLog events;
    SessionJournal journal;
    PositionTracker tracker;
    LoggerDeliverySource deliverySource;
    // Declared after every part a pass reads: destroyed before them, so no delivery pass outlives
    // what it reads. Only what starts passes comes after it.
    KelzoDelivery deliveryComponent;
    const int maxRowLength;
    AutoDelivery automaticDelivery;
};

#endif
