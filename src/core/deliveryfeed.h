#ifndef KELZO_DELIVERYFEED_H
#define KELZO_DELIVERYFEED_H

#include "kelzologger.h"

#include "platform.h"

/// The logger's answers to the delivery component: its pending events, their batch text with the
/// current profile, and the settings a post or a store reads.
class KelzoLogger::DeliveryFeed final : public DeliverySource
{
public:
    explicit DeliveryFeed(KelzoLogger &logger) : logger(logger) {}

    std::unique_ptr<Pending> takePendingEvents() override;
    void finishPendingEvents(const Pending &pending, bool delivered) override;
    QString batchText(const Pending &pending) const override;
    std::unique_ptr<Pending> share(const Pending &pending, int from, int count) const override;

    QString postURL() const override { return logger.getPostURL(); }
    QString userAgent() const override { return logger.getUserAgent(); }
    bool useOfflineStorage() const override { return logger.getUseOfflineStorage(); }
    int postTimeoutMsecs() const override { return logger.platform().postTimeoutMsecs(); }

private:
    KelzoLogger &logger;
};

#endif
