#include "loggerdeliverysource.h"

#include "batchwriter.h"
#include "deliverylistener.h"
#include "kelzosettings.h"
#include "platformchoice.h"
#include "sessionjournal.h"
#include "sessionprofile.h"

#include "eventlog.h"

#include "platform.h"

#include <QLatin1String>

namespace {

// The events one flow has taken, handed over as the delivery component's opaque pending set.
class PendingEvents final : public DeliverySource::Pending
{
public:
    explicit PendingEvents(KelzoEventList events) : events(std::move(events)) {}
    PendingEvents(KelzoEventList events, const KelzoProfile &profile)
        : events(std::move(events)), profileFixed(true), profile(profile)
    {
    }
    bool isEmpty() const override { return events.isEmpty(); }
    int size() const override { return events.size(); }

    const KelzoEventList events;
    // Fixed once the set is cut into shares, so that every share's batch has the same profile.
    mutable bool profileFixed = false;
    mutable KelzoProfile profile;
};

const PendingEvents &pendingOf(const DeliverySource::Pending &pending)
{
    return static_cast<const PendingEvents &>(pending);
}

} // namespace

LoggerDeliverySource::LoggerDeliverySource(EventLog &events, const SessionProfile &profile,
                                           const KelzoSettings &settings, const PlatformChoice &platform,
                                           SessionJournal &journal)
    : events(events), profile(profile), settings(settings), platform(platform), journal(journal)
{
}

std::unique_ptr<DeliverySource::Pending> LoggerDeliverySource::takePendingEvents()
{
    return std::make_unique<PendingEvents>(events.takePending());
}

void LoggerDeliverySource::finishPendingEvents(const Pending &pending, bool delivered)
{
    // Delivered events leave the list block by block: a host that runs for weeks must not keep
    // them all. EventId continues from the count, so ids are neither reused nor skipped.
    events.finishPending(pendingOf(pending).events, delivered);
    if (delivered)
        undeliveredChanged();
}

void LoggerDeliverySource::prepareFork()
{
    events.prepareFork();
}

void LoggerDeliverySource::afterForkInParent()
{
    events.afterForkInParent();
}

void LoggerDeliverySource::afterForkInChild()
{
    events.afterForkInChild();
    journal.afterForkInChild();
}

QString LoggerDeliverySource::batchText(const Pending &pending) const
{
    const PendingEvents &taken = pendingOf(pending);
    // The delivery flags are atomic, so picking the undelivered events takes no lock.
    return BatchWriter::write(taken.profileFixed ? taken.profile : profile.copy(), taken.events.undelivered());
}

std::unique_ptr<DeliverySource::Pending> LoggerDeliverySource::share(const Pending &pending, int from,
                                                                     int count) const
{
    const PendingEvents &whole = pendingOf(pending);
    if (!whole.profileFixed) {
        whole.profile = profile.copy();
        whole.profileFixed = true;
    }
    return std::make_unique<PendingEvents>(whole.events.mid(from, count), whole.profile);
}

JournalMarks LoggerDeliverySource::journalMarks(const Pending &pending) const
{
    return journal.marksFor(pendingOf(pending).events.undelivered());
}

void LoggerDeliverySource::notePosted(const Pending &pending)
{
    journal.notePosted(journalMarks(pending));
}

QString LoggerDeliverySource::postURL() const
{
    return settings.getPostURL();
}

QString LoggerDeliverySource::userAgent() const
{
    return settings.getUserAgent();
}

bool LoggerDeliverySource::useOfflineStorage() const
{
    return settings.getUseOfflineStorage();
}

QString LoggerDeliverySource::storeFolder() const
{
    return settings.getStoreFolder();
}

int LoggerDeliverySource::postTimeoutMsecs() const
{
    // The host's limit, once it set one, else the platform's (tests hand in short ones).
    const int seconds = settings.getPostTimeoutSeconds();
    return seconds > 0 ? seconds * 1000 : platform.get().postTimeoutMsecs();
}

int LoggerDeliverySource::eventCountOf(const QString &batchText) const
{
    // Every event has its key, and within a string value a quote is escaped, so the key with
    // its quotes and colon occurs once per event and nowhere else.
    return batchText.count(QLatin1String("\"EventId\" :"));
}

void LoggerDeliverySource::report(Outcome outcome, int events, int status, const QString &reason)
{
    DeliveryListener *const listener = heard.load(std::memory_order_acquire);
    if (!listener)
        return;
    DeliveryListener::Outcome heardOutcome = DeliveryListener::Outcome::Refused;
    switch (outcome) {
    case Outcome::Accepted:
        heardOutcome = DeliveryListener::Outcome::Accepted;
        break;
    case Outcome::Refused:
        heardOutcome = DeliveryListener::Outcome::Refused;
        break;
    case Outcome::Stored:
        heardOutcome = DeliveryListener::Outcome::Stored;
        break;
    case Outcome::SetAside:
        heardOutcome = DeliveryListener::Outcome::SetAside;
        break;
    }
    listener->batchReported(heardOutcome, events, status, reason);
}

void LoggerDeliverySource::undeliveredChanged() const
{
    if (DeliveryListener *const listener = heard.load(std::memory_order_acquire))
        listener->undeliveredChanged();
}
