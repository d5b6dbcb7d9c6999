#ifndef KELZO_AUTODELIVERYWATCH_H
#define KELZO_AUTODELIVERYWATCH_H

#include <QObject>
#include <QTimer>

class AutoDelivery;

/**
 * What automatic delivery watches on the application's thread: its interval timer, the
 * application's state (a QGuiApplication's; a QCoreApplication has none) and its quit. A child of
 * the application object, so it never outlives the event dispatcher its timer runs on.
 */
class AutoDeliveryWatch : public QObject
{
    Q_OBJECT
public:
    AutoDeliveryWatch(AutoDelivery &owner, QObject *application);

    /// Starts the timer with this interval, or stops it for 0.
    void setInterval(int msecs);

private Q_SLOTS:
    void stateChanged(Qt::ApplicationState state);
    void aboutToQuit();

private:
    AutoDelivery &owner;
    QTimer timer;
};

#endif
