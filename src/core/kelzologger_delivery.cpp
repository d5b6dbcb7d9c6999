// The logger's side of delivery: the events a flow takes, handed over as the delivery component's
// opaque pending set.
#include "deliveryfeed.h"

namespace {

class PendingEvents final : public DeliverySource::Pending
{
public:
    explicit PendingEvents(KelzoEventList events) : events(std::move(events)) {}
    bool isEmpty() const override { return events.isEmpty(); }

    const KelzoEventList events;
};

const KelzoEventList &eventsOf(const DeliverySource::Pending &pending)
{
    return static_cast<const PendingEvents &>(pending).events;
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
    return logger.batchText(logger.profileCopy(), eventsOf(pending));
}
