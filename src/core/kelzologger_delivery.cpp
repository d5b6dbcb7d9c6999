// The logger's side of delivery: the events a flow takes, handed over as the delivery component's
// opaque pending set.
#include "deliveryfeed.h"

namespace {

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

const KelzoEventList &eventsOf(const DeliverySource::Pending &pending)
{
    return pendingOf(pending).events;
}

} // namespace

std::unique_ptr<DeliverySource::Pending> KelzoLogger::DeliveryFeed::takePendingEvents()
{
    return std::make_unique<PendingEvents>(logger.takePendingEvents());
}

void KelzoLogger::DeliveryFeed::finishPendingEvents(const Pending &pending, bool delivered)
{
    logger.finishPendingEvents(eventsOf(pending), delivered);
}

QString KelzoLogger::DeliveryFeed::batchText(const Pending &pending) const
{
    const PendingEvents &taken = pendingOf(pending);
    return logger.batchText(taken.profileFixed ? taken.profile : logger.profileCopy(), taken.events);
}

std::unique_ptr<DeliverySource::Pending> KelzoLogger::DeliveryFeed::share(const Pending &pending, int from,
                                                                           int count) const
{
    const PendingEvents &whole = pendingOf(pending);
    if (!whole.profileFixed) {
        whole.profile = logger.profileCopy();
        whole.profileFixed = true;
    }
    return std::make_unique<PendingEvents>(whole.events.mid(from, count), whole.profile);
}
