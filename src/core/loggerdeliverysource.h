#ifndef KELZO_LOGGERDELIVERYSOURCE_H
#define KELZO_LOGGERDELIVERYSOURCE_H

#include "deliverysource.h"

#include <atomic>

class DeliveryListener;

class EventLog;
class KelzoSettings;
class PlatformChoice;
class SessionJournal;
class SessionProfile;

/// The logger's answers to the delivery component: the event log's pending events, their batch
/// text with the session profile, and the settings a post or a store reads. It holds no state of
/// its own, and so no lock: each answer takes the lock of the part it reads.
class LoggerDeliverySource final : public DeliverySource
{
public:
    LoggerDeliverySource(EventLog &events, const SessionProfile &profile, const KelzoSettings &settings,
                         const PlatformChoice &platform, SessionJournal &journal);

    std::unique_ptr<Pending> takePendingEvents() override;
    void finishPendingEvents(const Pending &pending, bool delivered) override;
    QString batchText(const Pending &pending) const override;
    std::unique_ptr<Pending> share(const Pending &pending, int from, int count) const override;
    JournalMarks journalMarks(const Pending &pending) const override;
    void notePosted(const Pending &pending) override;

    void prepareFork() override;
    void afterForkInParent() override;
    void afterForkInChild() override;

    QString postURL() const override;
    QString userAgent() const override;
    bool useOfflineStorage() const override;
    QString storeFolder() const override;
    int postTimeoutMsecs() const override;
    int eventCountOf(const QString &batchText) const override;
    void report(Outcome outcome, int events, int status, const QString &reason) override;

    /// Makes `listener` (or nobody) hear every report and count change from now on; it must live
    /// as long as any flow or recording may still reach it.
    void setListener(DeliveryListener *listener) { heard.store(listener, std::memory_order_release); }
    /// Tells the listener, if any, that the number of undelivered events changed.
    void undeliveredChanged() const;

private:
    EventLog &events;
    const SessionProfile &profile;
    const KelzoSettings &settings;
    const PlatformChoice &platform;
    SessionJournal &journal;
    std::atomic<DeliveryListener *> heard{nullptr};
};

#endif
