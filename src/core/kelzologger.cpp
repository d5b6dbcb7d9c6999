#include "kelzologger.h"

#include "batchdocument.h"
#include "deliveryfeed.h"
#include "eventclock.h"
#include "eventnames.h"

#include "platform.h"

#include <limits>

#ifndef KELZO_DEFAULT_POST_URL
#define KELZO_DEFAULT_POST_URL "https://collect.kelzo.io/AppAnalytics/"
#endif

KelzoLogger::KelzoLogger(KelzoPlatform &platform, qint64 firstEventId)
    : postURL(QStringLiteral(KELZO_DEFAULT_POST_URL))
    , locationSource(QStringLiteral("GPS"))
    , applicationType(QStringLiteral(""))
    , applicationChannel(QStringLiteral(""))
    , platformInUse(&platform)
    , deliveryFeed(std::make_unique<DeliveryFeed>(*this))
    , deliveryComponent(std::make_unique<KelzoDelivery>(*deliveryFeed))
{
    if (firstEventId != 0)
        events.startIdsAt(firstEventId);
}

KelzoLogger::~KelzoLogger()
{
    // A pass that is still running must not outlive the logger it reads: delivery stops and joins
    // it first. (The exit routines have normally done so already.) The event list goes after it.
    deliveryComponent.reset();
}

void KelzoLogger::usePlatform(KelzoPlatform &platform)
{
    platformInUse.store(&platform, std::memory_order_release);
    // What the old platform said about its connection is not the new one's answer.
    connection.stop();
    connection.publish(BearerAnswer());
}

// String settings: each read is a copy taken under the lock, so a delivery pass on another thread
// never sees a string while it is being replaced.
#define KELZO_STRING_SETTING(Getter, Setter, field)                                                \
    QString KelzoLogger::Getter() const                                                            \
    {                                                                                              \
        std::lock_guard<std::mutex> lock(settingsMutex);                                           \
        return field;                                                                              \
    }                                                                                              \
    void KelzoLogger::Setter(QString value)                                                        \
    {                                                                                              \
        std::lock_guard<std::mutex> lock(settingsMutex);                                           \
        field = std::move(value);                                                                  \
    }

KELZO_STRING_SETTING(getUserAgent, setUserAgent, userAgent)
KELZO_STRING_SETTING(getUserId, setUserId, userId)
KELZO_STRING_SETTING(getPostURL, setPostURL, postURL)
KELZO_STRING_SETTING(getApplicationType, setApplicationType, applicationType)
KELZO_STRING_SETTING(getApplicationChannel, setApplicationChannel, applicationChannel)
KELZO_STRING_SETTING(getApplicationVersion, setApplicationVersion, applicationVersion)

#undef KELZO_STRING_SETTING

QString KelzoLogger::getLocationSource() const
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    return locationSource;
}

int KelzoLogger::logEvent(QString eventName, int errorLevel, QString eventValue, QString eventDetail,
                          QString errorId, QMap<QString, QString> eventParameters)
{
    return record(std::move(eventName), errorLevel, std::move(eventValue), std::move(eventDetail),
                  std::move(errorId), std::move(eventParameters));
}

// The variants hand their arguments on by reference, so that a call makes its strings and map once.
int KelzoLogger::record(QString &&eventName, int errorLevel, QString &&eventValue, QString &&eventDetail,
                        QString &&errorId, QMap<QString, QString> &&eventParameters)
{
    if (!getLogEnabled())
        return -1;

    // Everything but the append runs without the list lock. The record is built in one go from
    // the arguments, which are moved, not copied. The connection is the one last published: the
    // watch is the session start's to begin, never an event's.
    const EventClock::Reading clock = EventClock::at(platform().currentMSecsSinceEpoch());
    const KelzoConnectionState &known = connection.current();
    const qint64 id = events.append(KelzoEventData{std::move(eventName), std::move(eventDetail),
                                                   std::move(eventValue), clock.utcMsecs,
                                                   clock.localOffsetSeconds, errorLevel, std::move(errorId),
                                                   known.operatorConnectionType,
                                                   EventParameterList(std::move(eventParameters)),
                                                   known.connectionType});
    return id < std::numeric_limits<int>::max() ? int(id + 1) : std::numeric_limits<int>::max();
}

int KelzoLogger::logNamedEvent(QString eventName, QString eventValue, QString eventDetail,
                               QMap<QString, QString> eventParameters)
{
    return record(std::move(eventName), KelzoNames::errorLevelNone, std::move(eventValue),
                  std::move(eventDetail), QString(), std::move(eventParameters));
}

int KelzoLogger::logSessionStart(QString eventValue, QString eventDetail,
                                 QMap<QString, QString> eventParameters)
{
    return logNamedEvent(KelzoNames::sessionStart(), std::move(eventValue), std::move(eventDetail),
                         std::move(eventParameters));
}

int KelzoLogger::logSessionEnd(QString eventValue, QString eventDetail,
                               QMap<QString, QString> eventParameters)
{
    return logNamedEvent(KelzoNames::sessionEnd(), std::move(eventValue), std::move(eventDetail),
                         std::move(eventParameters));
}

int KelzoLogger::logError(QString errorId, QString eventValue, QString eventDetail,
                          QMap<QString, QString> eventParameters)
{
    return record(KelzoNames::error(), KelzoNames::errorLevelError, std::move(eventValue),
                  std::move(eventDetail), std::move(errorId), std::move(eventParameters));
}

int KelzoLogger::logInternalError(const std::exception &exception, int errorLevel)
{
    return record(QString(), errorLevel, QString::fromLatin1(exception.what()), QString(),
                  QString(), QMap<QString, QString>());
}

KelzoEventList KelzoLogger::eventSnapshot() const
{
    return events.snapshot().undelivered();
}

KelzoEventList KelzoLogger::takePendingEvents()
{
    return events.takePending();
}

void KelzoLogger::finishPendingEvents(const KelzoEventList &pending, bool delivered)
{
    // Delivered events leave the list block by block: a host that runs for weeks must not keep
    // them all. EventId continues from the count, so ids are neither reused nor skipped.
    events.finishPending(pending, delivered);
}

qint64 KelzoLogger::recordedCount() const
{
    return events.nextEventId();
}

KelzoProfile KelzoLogger::profileCopy() const
{
    std::lock_guard<std::mutex> lock(profileMutex);
    return profile;
}

QString KelzoLogger::batchText(KelzoProfile profile, KelzoEventList events) const
{
    // The delivery flags are atomic, so picking the undelivered events takes no lock.
    const KelzoEventList undelivered = events.undelivered();
    events.clear();
    return writeBatch(profile, undelivered);
}

QString KelzoLogger::viewBatch() const
{
    // batchText picks the undelivered events of the snapshot.
    return batchText(profileCopy(), events.snapshot());
}
