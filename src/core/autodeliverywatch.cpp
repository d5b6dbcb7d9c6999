#include "autodeliverywatch.h"

#include "autodelivery.h"

#include <QCoreApplication>

AutoDeliveryWatch::AutoDeliveryWatch(AutoDelivery &owner, QObject *application)
    : QObject(application)
    , owner(owner)
{
    connect(&timer, &QTimer::timeout, this, [this] { this->owner.timeIsUp(); });
    connect(application, SIGNAL(aboutToQuit()), this, SLOT(aboutToQuit()));
    // The library links no Qt GUI: the signal is looked up by name, and only where it exists, so
    // that a QCoreApplication host gets no warning about a missing signal.
    if (application->metaObject()->indexOfSignal("applicationStateChanged(Qt::ApplicationState)") >= 0)
        connect(application, SIGNAL(applicationStateChanged(Qt::ApplicationState)), this,
                SLOT(stateChanged(Qt::ApplicationState)));
}

void AutoDeliveryWatch::setInterval(int msecs)
{
    if (msecs <= 0) {
        timer.stop();
        return;
    }
    if (!timer.isActive() || timer.interval() != msecs)
        timer.start(msecs);
}

void AutoDeliveryWatch::stateChanged(Qt::ApplicationState state)
{
    if (state == Qt::ApplicationSuspended)
        owner.applicationSuspended();
}

void AutoDeliveryWatch::aboutToQuit()
{
    timer.stop();
    owner.applicationQuitting();
}
