#ifndef KELZO_DELIVERYLISTENER_H
#define KELZO_DELIVERYLISTENER_H

#include <QString>

/**
 * Who hears what became of each batch and when the number of undelivered events changed: the
 * facade's delivery status. Its calls come from whichever thread ran the flow or the recording
 * (a host thread or a poster), with no lock of the agent's held, and may come from several threads
 * at once; each must return quickly and must not wait for the agent.
 */
class DeliveryListener
{
public:
    enum class Outcome {
        Accepted, ///< the endpoint answered 200; the events are delivered
        Refused,  ///< another answer or none; the events stay undelivered, or the batch stored
        Stored,   ///< the events are in the offline store
        SetAside, ///< the store did not take them: they are in memory only, gone at exit
    };

    /// `events` is -1 when not known, `status` the HTTP status of a refused post (0: no answer),
    /// `reason` why a batch was refused or set aside.
    virtual void batchReported(Outcome outcome, int events, int status, const QString &reason) = 0;
    /// Events were recorded or delivered.
    virtual void undeliveredChanged() = 0;

protected:
    ~DeliveryListener() = default;
};

#endif
