#ifndef KELZO_KELZOLOGGER_H
#define KELZO_KELZOLOGGER_H

#include "eventlog.h"
#include "kelzoevent.h"
#include "kelzoprofile.h"

#include "deliverysource.h"
#include "kelzodelivery.h"

#include "connectionmonitor.h"
#include "platform.h"
// systemPlatform(), for the facade: it alone picks the platform its logger runs on, and it sees
// no area but this one.
#include "systemplatform.h"

#include <QGeoPositionInfo>
#include <QGeoPositionInfoSource>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

/**
 * The one process-wide holder of the agent's state: settings, profile, the list of undelivered
 * events and the position source. It owns the delivery component and answers its questions about
 * events and settings (DeliverySource).
 *
 * Locks: the event list has two of its own (EventLog): a delivery lock for the flags' transitions
 * and an event list lock that recording takes for one constant-time append; neither is held across
 * network, database or probe work. settingsMutex and profileMutex guard the string settings and the
 * profile for the length of one assignment or copy; positionMutex guards the position source
 * pointer. The delivery component's locks all come before the event list's locks. The connection
 * monitor's watch lock is taken only by a session start, under sessionMutex, and never by
 * recording, which reads the published connection with one atomic load.
 */
class KelzoLogger : public QObject
{
    Q_OBJECT

public:
    /// A logger that asks `platform` everything it asks of the platform it runs on (the platform
    /// outlives the logger), and numbers its first event `firstEventId`.
    explicit KelzoLogger(KelzoPlatform &platform, qint64 firstEventId = 0);
    ~KelzoLogger() override;

    // Settings. Bool and int settings are relaxed atomics; strings are copied under settingsMutex.
    bool getLogEnabled() const { return logEnabled.load(std::memory_order_relaxed); }
    void setLogEnabled(bool value) { logEnabled.store(value, std::memory_order_relaxed); }
    int getContinueSessionSeconds() const { return continueSessionSeconds.load(std::memory_order_relaxed); }
    void setContinueSessionSeconds(int value) { continueSessionSeconds.store(value, std::memory_order_relaxed); }
    bool getUseOfflineStorage() const { return useOfflineStorage.load(std::memory_order_relaxed); }
    void setUseOfflineStorage(bool value) { useOfflineStorage.store(value, std::memory_order_relaxed); }
    bool getFindLocation() const { return findLocation.load(std::memory_order_relaxed); }
    void setFindLocation(bool value) { findLocation.store(value, std::memory_order_relaxed); }

    QString getUserAgent() const;
    void setUserAgent(QString value);
    QString getUserId() const;
    void setUserId(QString value);
    QString getPostURL() const;
    void setPostURL(QString value);
    QString getLocationSource() const;
    QString getApplicationType() const;
    void setApplicationType(QString value);
    QString getApplicationChannel() const;
    void setApplicationChannel(QString value);
    QString getApplicationVersion() const;
    void setApplicationVersion(QString value);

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
    /// Number of events recorded since construction; the next event's EventId.
    qint64 recordedCount() const;
    KelzoProfile profileCopy() const;

    /// The platform this logger asks, and hands to the probes and to delivery.
    KelzoPlatform &platform() const { return *platformInUse.load(std::memory_order_acquire); }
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

    // Batch document.
    QString batchText(KelzoProfile profile, KelzoEventList events) const;
    QString viewBatch() const;

    /// The delivery flows and the background passes over this logger's events.
    KelzoDelivery &delivery() { return *deliveryComponent; }

    // Session start.
    /// Builds the user agent when none is set yet.
    void ensureUserAgent();
    void initializeProfile(QString apiKey);
    void readOperatorInfo();
    void startLocationTracking();
    QGeoPositionInfoSource *currentPositionSource() const { return positionSource.data(); }

public Q_SLOTS:
    void positionUpdated(QGeoPositionInfo geoPositionInfo);

private:
    Q_DISABLE_COPY(KelzoLogger)

    int record(QString &&eventName, int errorLevel, QString &&eventValue, QString &&eventDetail,
               QString &&errorId, QMap<QString, QString> &&eventParameters);
    class DeliveryFeed;

    void writePosition(const QGeoPositionInfo &info);
    void makePositionSource();
    /// Takes the undelivered events that no other flow has in flight and marks them in flight.
    KelzoEventList takePendingEvents();
    /// Marks in-flight events delivered (and releases them from the list) or gives them back.
    void finishPendingEvents(const KelzoEventList &pending, bool delivered);

    mutable std::mutex settingsMutex;
    QString applicationId;
    QString userAgent;
    QString userId;

    mutable std::mutex profileMutex;
    KelzoProfile profile;

    EventLog events;

    std::atomic<bool> logEnabled{true};
    std::atomic<int> continueSessionSeconds{10};
    QString postURL;
    std::atomic<bool> useOfflineStorage{true};
    std::atomic<bool> findLocation{true};
    QString locationSource;
    QString applicationType;
    QString applicationChannel;
    QString applicationVersion;

    // Operator probe results; written and read by initializeProfile only.
    bool isRoaming = false;
    QString operatorName;
    QString mobileCountryCode;
    QString mobileNetworkCode;

    // Serializes session starts: the operator fields and the profile fill belong to one start.
    std::mutex sessionMutex;

    std::atomic<KelzoPlatform *> platformInUse;
    ConnectionMonitor connection;

    std::mutex positionMutex;
    QPointer<QGeoPositionInfoSource> positionSource;
    /// A source is being created on the logger's thread (guarded by positionMutex).
    bool positionSourceQueued = false;

    // Declared last: destroyed first, so no delivery pass outlives what it reads.
    std::unique_ptr<DeliveryFeed> deliveryFeed;
    std::unique_ptr<KelzoDelivery> deliveryComponent;
};

#endif
