#include "autodelivery.h"

#include "autodeliverywatch.h"
#include "kelzosettings.h"

#include "kelzodelivery.h"

#include <QCoreApplication>
#include <QThread>

AutoDelivery::AutoDelivery(const KelzoSettings &settings, KelzoDelivery &delivery)
    : settings(settings)
    , delivery(delivery)
{
}

AutoDelivery::~AutoDelivery()
{
    delete watch.data();
}

void AutoDelivery::eventRecorded()
{
    if (!settings.getAutoPost())
        return;
    // One pass per count of events, not one per event once the count is reached: the counter
    // starts again at each pass, whichever trigger started it.
    if (sinceLastPass.fetch_add(1, std::memory_order_relaxed) + 1 < settings.getAutoPostEventCount())
        return;
    if (sinceLastPass.exchange(0, std::memory_order_relaxed) >= settings.getAutoPostEventCount())
        delivery.startPoster(true);
}

void AutoDelivery::update()
{
    QCoreApplication *const application = QCoreApplication::instance();
    if (!application || QThread::currentThread() != application->thread())
        return;
    if (!settings.getAutoPost()) {
        if (watch)
            watch->setInterval(0);
        return;
    }
    if (!watch || watch->parent() != application) {
        delete watch.data();
        watch = new AutoDeliveryWatch(*this, application);
    }
    watch->setInterval(settings.getAutoPostSeconds() * 1000);
}

void AutoDelivery::timeIsUp()
{
    if (!settings.getAutoPost())
        return;
    sinceLastPass.store(0, std::memory_order_relaxed);
    delivery.startPoster(true);
}

void AutoDelivery::applicationSuspended()
{
    timeIsUp();
}

void AutoDelivery::applicationQuitting()
{
    if (!settings.getAutoPost())
        return;
    sinceLastPass.store(0, std::memory_order_relaxed);
    // A background pass would be stopped with the application object: this one runs here, before
    // the host's own end of the session.
    delivery.runPassWithinTimeLimit();
}
