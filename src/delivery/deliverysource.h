#ifndef KELZO_DELIVERYSOURCE_H
#define KELZO_DELIVERYSOURCE_H

#include "journalmarks.h"

#include <QString>

#include <memory>

/**
 * What the delivery component needs from the event log, supplied by the log's owner: the pending
 * events, their batch text and the settings that a post or a store reads. Every member may be
 * called from any thread, and none of them does network, database or probe work.
 */
class DeliverySource
{
public:
    /// The events one flow has taken. Delivery only passes them back; what they are is the source's.
    class Pending
    {
    public:
        virtual ~Pending() = default;
        virtual bool isEmpty() const = 0;
        virtual int size() const = 0;
    };

    /// Takes the undelivered events that no other flow has in flight and marks them in flight.
    virtual std::unique_ptr<Pending> takePendingEvents() = 0;
    /// Marks taken events delivered, or gives them back undelivered for a later flow.
    virtual void finishPendingEvents(const Pending &pending, bool delivered) = 0;
    /// The batch text of the taken events with the current profile (a share's text with the
    /// profile its whole had when the first share was cut); empty when it could not be written.
    virtual QString batchText(const Pending &pending) const = 0;
    /// The `count` taken events from position `from` on, as a pending set of their own that is
    /// finished on its own. All shares of one set are written with one and the same profile.
    virtual std::unique_ptr<Pending> share(const Pending &pending, int from, int count) const = 0;
    /// What to note in the store once the taken events are delivered, so that recovering this
    /// process's journal leaves them out; empty when there is no journal.
    virtual JournalMarks journalMarks(const Pending &pending) const = 0;
    /// The endpoint accepted the taken events: notes that in the journal at once, so that a kill
    /// right after the post does not make a recovery send them again.
    virtual void notePosted(const Pending &pending) = 0;

    /// Around fork() (see ForkGuard): takes the locks of what the other members read before the
    /// fork, so that no other thread holds one in the child ...
    virtual void prepareFork() = 0;
    /// ... and gives them back in the parent after it ...
    virtual void afterForkInParent() = 0;
    /// ... and in the child, where every event recorded so far is the parent's to deliver: there
    /// they count as delivered, without being posted or stored.
    virtual void afterForkInChild() = 0;

    virtual QString postURL() const = 0;
    virtual QString userAgent() const = 0;
    virtual bool useOfflineStorage() const = 0;
    /// The folder of the offline store (empty: the working directory).
    virtual QString storeFolder() const = 0;
    /// Time limit of one post, in milliseconds (0 or less: none).
    virtual int postTimeoutMsecs() const = 0;

    /// The number of events in a stored batch's text; -1 when it is not known.
    virtual int eventCountOf(const QString & /*batchText*/) const { return -1; }

    /// What became of one batch, for the host to see. Called on the thread of the flow, a host
    /// thread or a poster, with no lock of the delivery's held; may be called from several
    /// threads at once.
    enum class Outcome {
        Accepted, ///< the endpoint answered 200; the events are delivered
        Refused,  ///< another answer or none; the events stay undelivered or stored
        Stored,   ///< the events are in the offline store
        SetAside, ///< the store did not take them: they are in memory only, gone at exit
    };
    /// `status` is the HTTP status of a refused post (0: no answer), `reason` why a batch was
    /// refused or set aside; `events` is -1 when not known.
    virtual void report(Outcome /*outcome*/, int /*events*/, int /*status*/, const QString & /*reason*/) {}

protected:
    ~DeliverySource() = default;
};

#endif
