#include "kelzologger.h"

#include "batchwriter.h"
#include "connectioncodes.h"
#include "sessionlog.h"

#include "eventclock.h"
#include "wireformat.h"

#include "platform.h"

#include <QDir>

#include <limits>

KelzoLogger::KelzoLogger(KelzoPlatform &platform, qint64 firstEventId, int maxStoredRowLength)
    : chosenPlatform(platform)
    , events(firstEventId)
    , tracker(hostSettings, sessionProfile, chosenPlatform)
    , deliverySource(events, sessionProfile, hostSettings, chosenPlatform, journal)
    , deliveryComponent(deliverySource, maxStoredRowLength)
    , maxRowLength(maxStoredRowLength)
    , automaticDelivery(hostSettings, deliveryComponent)
{
}

// A pass that is still running must not outlive the logger it reads: delivery, destroyed first,
// stops and joins it. (The exit routines have normally done so already.)
KelzoLogger::~KelzoLogger() = default;

void KelzoLogger::usePlatform(KelzoPlatform &platform)
{
    chosenPlatform.set(platform);
    // What the old platform said about its connection is not the new one's answer.
    connection.stop();
    connection.publish(BearerAnswer());
}

int KelzoLogger::logEvent(QString eventName, int errorLevel, QString eventValue, QString eventDetail,
                          QString errorId, QMap<QString, QString> eventParameters)
{
    return record(std::move(eventName), errorLevel, std::move(eventValue), std::move(eventDetail),
                  std::move(errorId), std::move(eventParameters), EventKind::Host);
}

// The variants hand their arguments on by reference, so that a call makes its strings and map once.
int KelzoLogger::record(QString &&eventName, int errorLevel, QString &&eventValue, QString &&eventDetail,
                        QString &&errorId, QMap<QString, QString> &&eventParameters, EventKind kind)
{
    if (!hostSettings.getLogEnabled())
        return -1;
    if (kind == EventKind::Host)
        checks.eventRecorded();

    // Everything but the append runs without the list lock. The record is built in one go from
    // the arguments, which are moved, not copied. The connection is the one last published: the
    // watch is the session start's to begin, never an event's.
    const EventClock::Reading clock = EventClock::at(platform().currentMSecsSinceEpoch());
    const KelzoConnectionState &known = connection.current();
    KelzoEventData data{std::move(eventName), std::move(eventDetail), std::move(eventValue), clock.utcMsecs,
                        clock.localOffsetSeconds, errorLevel, std::move(errorId),
                        operatorConnectionTypeFor(known), EventParameterList(std::move(eventParameters)),
                        connectionCodeFor(known.bearerType)};
    // The journal's record is written before the append and committed with the EventId the append
    // gave, so a kill at any point leaves either a whole record or none; an append that throws
    // leaves its record uncommitted.
    const EventJournal::Slot slot = journal.reserve(data);
    const qint64 id = events.append(std::move(data));
    if (slot)
        SessionJournal::commit(slot, id);
    deliverySource.undeliveredChanged();
    automaticDelivery.eventRecorded();
    return id < std::numeric_limits<int>::max() ? int(id + 1) : std::numeric_limits<int>::max();
}

int KelzoLogger::logNamedEvent(QString eventName, QString eventValue, QString eventDetail,
                               QMap<QString, QString> eventParameters)
{
    return record(std::move(eventName), KelzoWire::errorLevelNone, std::move(eventValue),
                  std::move(eventDetail), QString(), std::move(eventParameters), EventKind::Host);
}

int KelzoLogger::logSessionStart(QString eventValue, QString eventDetail,
                                 QMap<QString, QString> eventParameters)
{
    return record(KelzoWire::sessionStart(), KelzoWire::errorLevelNone, std::move(eventValue),
                  std::move(eventDetail), QString(), std::move(eventParameters), EventKind::Session);
}

int KelzoLogger::logSessionEnd(QString eventValue, QString eventDetail,
                               QMap<QString, QString> eventParameters)
{
    checks.sessionEnding();
    return record(KelzoWire::sessionEnd(), KelzoWire::errorLevelNone, std::move(eventValue),
                  std::move(eventDetail), QString(), std::move(eventParameters), EventKind::Session);
}

int KelzoLogger::logError(QString errorId, QString eventValue, QString eventDetail,
                          QMap<QString, QString> eventParameters)
{
    return record(KelzoWire::error(), KelzoWire::errorLevelError, std::move(eventValue),
                  std::move(eventDetail), std::move(errorId), std::move(eventParameters), EventKind::Host);
}

int KelzoLogger::logInternalError(const std::exception &exception, int errorLevel)
{
    return record(QString(), errorLevel, QString::fromLatin1(exception.what()), QString(),
                  QString(), QMap<QString, QString>(), EventKind::Internal);
}

KelzoEventList KelzoLogger::eventSnapshot() const
{
    return events.snapshot().undelivered();
}

qint64 KelzoLogger::recordedCount() const
{
    return events.nextEventId();
}

QString KelzoLogger::viewBatch() const
{
    // The delivery flags are atomic, so picking the undelivered events takes no lock; the whole
    // snapshot is let go before the text is written.
    KelzoEventList snapshot = events.snapshot();
    const KelzoEventList undelivered = snapshot.undelivered();
    snapshot.clear();
    return BatchWriter::write(sessionProfile.copy(), undelivered);
}

void KelzoLogger::initializeProfile(QString apiKey)
{
    checks.sessionStarting();
    followConnection();
    sessionProfile.fill(apiKey, hostSettings, platform(), connection);
    tracker.startLocationTracking();
    // Beside the store: in its folder, or else in the current working directory.
    const QString storeFolder = hostSettings.getStoreFolder();
    journal.sessionStarted(storeFolder.isEmpty() ? QDir::currentPath() : storeFolder, sessionProfile.copy(),
                           events.nextEventId(),
                           hostSettings.getUseOfflineStorage(), maxRowLength);
    automaticDelivery.update();
    qCDebug(kelzoSession, "session start: profile filled from the device and operator probes; location tracking %s",
            hostSettings.getFindLocation() ? "on" : "off");
}
