#ifndef KELZO_AUTODELIVERY_H
#define KELZO_AUTODELIVERY_H

#include <QPointer>

#include <atomic>

class AutoDeliveryWatch;
class KelzoDelivery;
class KelzoSettings;

/**
 * The host's opt-in automatic delivery: a background pass every so many recorded events, every so
 * many seconds, when the application is suspended and (on the application's thread, within one
 * post time limit) when it is about to quit. Every pass goes through the delivery's own start of
 * a background pass, so it starts no thread the poster pool would not.
 *
 * eventRecorded() may be called from any thread and costs one atomic step while automatic
 * delivery is off. update() arms or disarms the timer and the application watch
 * (AutoDeliveryWatch, a child of the application object on its thread); it does so only when called
 * on the application's thread and does nothing elsewhere, so the watch is made, changed and deleted
 * on that thread alone and needs no lock. The destructor must run on that thread too, or after the
 * application object is gone.
 */
class AutoDelivery
{
public:
    AutoDelivery(const KelzoSettings &settings, KelzoDelivery &delivery);
    ~AutoDelivery();
    AutoDelivery(const AutoDelivery &) = delete;
    AutoDelivery &operator=(const AutoDelivery &) = delete;

    /// One more event was recorded: at the host's count since the last pass, a pass starts.
    void eventRecorded();
    /// The settings changed or a session started: the watch follows them.
    void update();

    /// Called by the watch on the application's thread.
    void timeIsUp();
    void applicationSuspended();
    void applicationQuitting();

private:
    const KelzoSettings &settings;
    KelzoDelivery &delivery;
    std::atomic<int> sinceLastPass{0};
    QPointer<AutoDeliveryWatch> watch; ///< used on the application's thread only
};

#endif
