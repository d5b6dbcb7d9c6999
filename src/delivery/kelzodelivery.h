#ifndef KELZO_KELZODELIVERY_H
#define KELZO_KELZODELIVERY_H

#include "deadline.h"
#include "deliverysource.h"
#include "flowlock.h"
#include "kelzodatabase.h"
#include "posterpool.h"

#include <QString>

#include <mutex>

/**
 * Delivery of recorded events: the three flows (post the undelivered events, post the stored
 * batches, store the undelivered events offline) and the passes that run them, on the calling
 * thread or on the posters of its PosterPool. Everything it needs from the event log comes through
 * the DeliverySource its owner hands in.
 *
 * Every flow and pass is bounded by the Deadline its caller passes: a session end that posts gives
 * its flows one post time limit together, background passes run with Deadline::none(), and each
 * post is bounded by the post time limit too. The store's SQLite steps have a wait budget of their
 * own (KelzoDatabase), whatever the deadline: one for a whole session end or pass, handed from flow
 * to flow, so that another process holding the file keeps the call waiting once, not once per flow.
 *
 * Who may call what: the flows, runPass() and endSession() run on the calling thread, a host
 * thread or a poster, and block it for their network and database work; startPoster() returns at
 * once; stopPosters(), waitForPosters() and the destructor join the posters and must not be called
 * from a poster. Any host thread may call any of them.
 *
 * Locks, in the order in which they may be taken:
 * - the flow locks currentPost, storedPost and offlineStore: each serializes one flow with itself
 *   and is held for that flow's whole run; no flow holds two of them;
 * - the stored batches' claim (inside StoredBatchPass): held by a stored-batch pass for its whole
 *   run, so that no other pass, of this process or of another one in the same directory, posts
 *   the same rows;
 * - the offline store's own lock (inside KelzoDatabase), while a flow has the store open for one
 *   SQLite step: never across a post;
 * - handOverMutex: makes a store's selection of pending events one step with respect to a post's
 *   selection and give-back, so that a post learns whether a store skipped the events it had in
 *   flight;
 * - the event list's lock, inside the source's takePendingEvents() and finishPendingEvents().
 * The posters' own lock (PosterPool) and the exit guard's (ExitGuard, taken before it) are never
 * taken by a flow. Around fork() the fork guard (ForkGuard) takes all of them, in this order, and
 * the flow locks' state last.
 */
class KelzoDelivery
{
public:
    /// A batch text longer than maxRowLength is stored offline as several rows.
    explicit KelzoDelivery(DeliverySource &source, int maxRowLength = KelzoDatabase::defaultMaxRowLength);
    /// Stops running passes (a post under way is abandoned) and joins them.
    ~KelzoDelivery();

    enum class PostResult {
        NothingPending, ///< no undelivered event was free to post; nothing was sent
        Accepted,       ///< the endpoint accepted the batch; its events are delivered
        NotAccepted,    ///< rejected, failed, out of time or not attempted; the events stay
    };

    // The flows. Each runs on the calling thread. A flow waits for its own flow lock until the
    // deadline, and a post under it gets no more than what is left of it.
    // A flow given a store budget spends that one, the budget of the call it is part of; without,
    // it has one of its own.
    PostResult postCurrentEvents(const Deadline &deadline);
    /// A pass that had to wait for a running one, which found the store held by another process
    /// past its budget, has had that wait: its budget gives up too, and the store is not read.
    void postStoredBatches(const Deadline &deadline, KelzoDatabase::WaitBudget *budget = nullptr);
    /// The new row's id, or -1 when nothing was stored. Bounded by the store's wait budget, not by
    /// a deadline: it waits for another store flow at most for that flow's SQLite steps.
    int storeEventsOffline(KelzoDatabase::WaitBudget *budget = nullptr);

    /// Into how many consecutive shares of its events a batch text of textLength characters is cut
    /// to be stored: 1 when it fits one row of maxRowLength or has one event only, otherwise at
    /// least 2 and at most eventCount.
    static int rowPieces(qint64 textLength, int eventCount, int maxRowLength);

    /// Stored batches, then (with postCurrent) the undelivered events, on the calling thread, with
    /// one store budget.
    void runPass(const Deadline &deadline, bool postCurrent);
    /// Starts runPass(Deadline::none(), postCurrent) on a KelzoPoster thread and returns at once.
    void startPoster(bool postCurrent);
    /// The delivery side of a session end on the calling thread: stores the undelivered events
    /// offline, or with postNow posts the stored batches and then the events, all within one post
    /// time limit; events whose post was not accepted are then stored offline. One store budget
    /// for the whole call.
    void endSession(bool postNow);

    /// Waits until every poster started so far has finished.
    void waitForPosters();
    /// Makes running passes stop early (a post under way is abandoned, stored rows not reached
    /// stay stored, events given back are stored if a store skipped them) and joins them.
    void stopPosters();

private:
    friend class ForkGuard;
    // Around fork(), called by ForkGuard: first the posters' lock, then (after the store's lock)
    // the hand-over lock, the source's locks and the flow locks' state ...
    void prepareForkPosters();
    void prepareForkFlows();
    /// ... released in the parent as they were ...
    void afterForkInParent();
    /// ... and in the child without what the parent's threads held: the flow locks free, no
    /// poster, and the events recorded so far the parent's.
    void afterForkInChild();

    KelzoDelivery(const KelzoDelivery &) = delete;
    KelzoDelivery &operator=(const KelzoDelivery &) = delete;

    PostResult postCurrent(const Deadline &deadline, bool storeIfNotAccepted, KelzoDatabase::WaitBudget *budget);
    /// One POST of a batch text, bounded by the post time limit and by the deadline. When not
    /// accepted, @p failure (if given) says why, for diagnostics.
    bool postBatch(const Deadline &deadline, const QString &batch, QString *failure = nullptr);
    bool passMustEnd(const Deadline &deadline) const;

    DeliverySource &source;
    const int maxRowLength;

    FlowLock currentPost;
    FlowLock storedPost;
    FlowLock offlineStore;

    /// The last stored-batch pass gave its budget up: another process held the store past it.
    /// Guarded by storedPost.
    bool storedPassFoundStoreHeld = false;

    std::mutex handOverMutex;
    quint64 storesTaken = 0; ///< guarded by handOverMutex

    // Declared last: destroyed first, so no poster outlives what its pass reads.
    PosterPool posters;
};

#endif
