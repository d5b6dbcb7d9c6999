#include "kelzologger.h"

#include "batchdocument.h"
#include "deliveryfeed.h"
#include "eventclock.h"
#include "eventnames.h"

#include "probes/connectionprobes.h"

#include <algorithm>

#ifndef KELZO_DEFAULT_POST_URL
#define KELZO_DEFAULT_POST_URL "https://collect.kelzo.io/AppAnalytics/"
#endif

KelzoLogger::KelzoLogger()
    : postURL(QStringLiteral(KELZO_DEFAULT_POST_URL))
    , locationSource(QStringLiteral("GPS"))
    , applicationType(QStringLiteral(""))
    , applicationChannel(QStringLiteral(""))
    , deliveryFeed(std::make_unique<DeliveryFeed>(*this))
    , deliveryComponent(std::make_unique<KelzoDelivery>(*deliveryFeed))
{
}

KelzoLogger::~KelzoLogger()
{
    // A pass that is still running must not outlive the logger it reads: delivery stops and joins
    // it first. (The exit routines have normally done so already.)
    deliveryComponent.reset();
    std::lock_guard<std::mutex> lock(eventListMutex);
    events.clear();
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
    if (!getLogEnabled())
        return -1;

    // Everything but the append runs without the list lock.
    const EventClock::Reading clock = EventClock::now();

    auto event = KelzoEventPtr::create();
    event->EventName = std::move(eventName);
    event->EventDetail = std::move(eventDetail);
    event->EventValue = std::move(eventValue);
    event->utcMsecs = clock.utcMsecs;
    event->localOffsetSeconds = clock.localOffsetSeconds;
    event->ErrorId = std::move(errorId);
    event->ErrorLevel = errorLevel;
    if (!eventParameters.isEmpty()) {
        event->EventParameters.reserve(eventParameters.size());
        for (auto it = eventParameters.cbegin(), end = eventParameters.cend(); it != end; ++it)
            event->EventParameters.append(EventParameter{it.key(), it.value()});
    }
    event->OperatorConnectionType = operatorConnectionType();
    event->ConnectionType = connectionType();

    std::lock_guard<std::mutex> lock(eventListMutex);
    event->EventId = nextEventId++;
    events.append(std::move(event));
    return nextEventId;
}

int KelzoLogger::logNamedEvent(QString eventName, QString eventValue, QString eventDetail,
                               QMap<QString, QString> eventParameters)
{
    return logEvent(std::move(eventName), KelzoNames::errorLevelNone, std::move(eventValue),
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
    return logEvent(KelzoNames::error(), KelzoNames::errorLevelError, std::move(eventValue),
                    std::move(eventDetail), std::move(errorId), std::move(eventParameters));
}

int KelzoLogger::logInternalError(const std::exception &exception, int errorLevel)
{
    return logEvent(QString(), errorLevel, QString::fromLatin1(exception.what()), QString(),
                    QString(), QMap<QString, QString>());
}

KelzoEventList KelzoLogger::eventSnapshot() const
{
    std::lock_guard<std::mutex> lock(eventListMutex);
    // A copy of its own: a QVector that still shared the list's storage would let the next append
    // or removal decide "not shared" with a relaxed read and change the buffer under the reader.
    KelzoEventList snapshot = events;
    snapshot.detach();
    return snapshot;
}

KelzoEventList KelzoLogger::takePendingEvents()
{
    KelzoEventList pending;
    std::lock_guard<std::mutex> lock(eventListMutex);
    for (const KelzoEventPtr &event : qAsConst(events)) {
        if (event->posted || event->inFlight)
            continue;
        event->inFlight = true;
        pending.append(event);
    }
    return pending;
}

void KelzoLogger::finishPendingEvents(const KelzoEventList &pending, bool delivered)
{
    if (pending.isEmpty())
        return;
    std::lock_guard<std::mutex> lock(eventListMutex);
    for (const KelzoEventPtr &event : pending) {
        event->inFlight = false;
        if (delivered)
            event->posted = true;
    }
    // Delivered events leave the list: a host that runs for weeks must not keep them all.
    // EventId continues from nextEventId, so ids are neither reused nor skipped.
    if (delivered) {
        events.erase(std::remove_if(events.begin(), events.end(),
                                    [](const KelzoEventPtr &event) { return event->posted; }),
                     events.end());
    }
}

qint32 KelzoLogger::recordedCount() const
{
    std::lock_guard<std::mutex> lock(eventListMutex);
    return nextEventId;
}

KelzoProfile KelzoLogger::profileCopy() const
{
    std::lock_guard<std::mutex> lock(profileMutex);
    return profile;
}

QString KelzoLogger::batchText(KelzoProfile profile, KelzoEventList events) const
{
    KelzoEventList undelivered;
    undelivered.reserve(events.size());
    {
        std::lock_guard<std::mutex> lock(eventListMutex);
        for (const KelzoEventPtr &event : qAsConst(events)) {
            if (!event->posted)
                undelivered.append(event);
        }
    }
    events.clear();
    return writeBatch(profile, undelivered);
}

QString KelzoLogger::viewBatch() const
{
    const KelzoEventList snapshot = eventSnapshot();
    return batchText(profileCopy(), snapshot);
}
