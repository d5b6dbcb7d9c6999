#include "deliverystatusrelay.h"

#include "kelzodeliverystatus.h"

#include <QMetaObject>

DeliveryStatusRelay::DeliveryStatusRelay(KelzoDeliveryStatus &status)
    : status(status)
{
}

void DeliveryStatusRelay::batchReported(Outcome outcome, int events, int httpStatus, const QString &reason)
{
    switch (outcome) {
    case Outcome::Accepted:
        Q_EMIT status.batchAccepted(events);
        break;
    case Outcome::Refused:
        Q_EMIT status.batchRefused(events, httpStatus, reason);
        break;
    case Outcome::Stored:
        Q_EMIT status.batchStored(events);
        break;
    case Outcome::SetAside:
        Q_EMIT status.batchSetAside(events, reason);
        break;
    }
}

void DeliveryStatusRelay::undeliveredChanged()
{
    if (countChangeQueued.exchange(true, std::memory_order_acq_rel))
        return;
    // A named slot rather than a lambda: the lambda's slot object would be made here and read on
    // the status object's thread, an order that only Qt's own event-queue lock makes.
    QMetaObject::invokeMethod(this, "announceCountChange", Qt::QueuedConnection);
}

void DeliveryStatusRelay::announceCountChange()
{
    // Cleared before the signal, so that a change recorded while the receivers run is announced
    // again.
    countChangeQueued.store(false, std::memory_order_release);
    Q_EMIT status.undeliveredEventsChanged();
}
