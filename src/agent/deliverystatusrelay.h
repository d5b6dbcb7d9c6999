#ifndef KELZO_DELIVERYSTATUSRELAY_H
#define KELZO_DELIVERYSTATUSRELAY_H

#include "deliverylistener.h"

#include <QObject>

#include <atomic>

class KelzoDeliveryStatus;

/**
 * Passes what the logger reports on to the host's KelzoDeliveryStatus: each batch as one signal,
 * emitted on the reporting thread (the receivers' connections queue it to their own threads), and
 * the changes of the undelivered count as one queued call to the status object's thread however
 * many come before it runs, so that recording an event costs one atomic exchange. It lives on the
 * status object's thread, where that queued call runs.
 */
class DeliveryStatusRelay final : public QObject, public DeliveryListener
{
    Q_OBJECT
public:
    explicit DeliveryStatusRelay(KelzoDeliveryStatus &status);

    void batchReported(Outcome outcome, int events, int status, const QString &reason) override;
    void undeliveredChanged() override;

private Q_SLOTS:
    void announceCountChange();

private:
    KelzoDeliveryStatus &status;
    std::atomic<bool> countChangeQueued{false};
};

#endif
