#ifndef KELZO_KELZODELIVERY_H
#define KELZO_KELZODELIVERY_H

#include "deliverysource.h"
#include "kelzodatabase.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class KelzoPoster;

/**
 * Delivery of recorded events: the three flows (post the undelivered events, post the stored
 * batches, store the undelivered events offline), the background passes that run them on
 * KelzoPoster threads, and what becomes of those passes when the application object is destroyed,
 * the process exits or the library is unloaded. Everything it needs from the event log comes
 * through the DeliverySource its owner hands in.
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
 * - the event list's lock, inside the source's takePendingEvents() and finishPendingEvents();
 * - postersMutex: the list of poster threads, held only to add entries, to release finished
 *   posters or to hand the list over for joining.
 * The process-wide list of deliveries that the exit routines stop has its own lock, taken before
 * postersMutex (the exit routines join posters under it) and never by a flow.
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

    // The flows. Each runs on the calling thread.
    PostResult postCurrentEvents();
    void postStoredBatches();
    /// The new row's id, or -1 when nothing was stored.
    int storeEventsOffline();
    /// One POST of a batch text, bounded by the post time limit (and by a session end's budget).
    /// When not accepted, @p failure (if given) says why, for diagnostics.
    bool postBatch(const QString &batch, QString *failure = nullptr);

    /// Stored batches, then (with postCurrent) the undelivered events, on the calling thread.
    void runPass(bool postCurrent);
    /// Starts runPass(postCurrent) on a KelzoPoster thread and returns at once.
    void startPoster(bool postCurrent);
    /// The delivery side of a session end on the calling thread: stores the undelivered events
    /// offline, or with postNow posts the stored batches and then the events, all within one post
    /// time limit; events whose post was not accepted are then stored offline.
    void endSession(bool postNow);

    /// Waits until every poster started so far has finished.
    void waitForPosters();
    /// Makes running passes stop early (a post under way is abandoned, stored rows not reached
    /// stay stored, events given back are stored if a store skipped them) and joins them.
    void stopPosters();

private:
    KelzoDelivery(const KelzoDelivery &) = delete;
    KelzoDelivery &operator=(const KelzoDelivery &) = delete;

    /// A flow lock that a flow under a session end's time limit can wait for with a deadline.
    class FlowLock
    {
    public:
        void lock();
        bool try_lock();
        bool try_lock_until(std::chrono::steady_clock::time_point deadline);
        void unlock();

    private:
        std::mutex mutex;
        std::condition_variable released;
        bool held = false;
    };

    PostResult postCurrent(bool storeIfNotAccepted);
    bool passMustEnd() const;

    DeliverySource &source;
    const int maxRowLength;

    FlowLock currentPost;
    FlowLock storedPost;
    FlowLock offlineStore;

    std::mutex handOverMutex;
    quint64 storesTaken = 0; ///< guarded by handOverMutex

    /// Set while stopPosters() runs: posts under way abort, passes end at their next step.
    std::atomic<bool> stopping{false};
    int stopRequests = 0; ///< guarded by postersMutex

    std::mutex postersMutex;
    std::vector<std::unique_ptr<KelzoPoster>> posters;
    bool closing = false; ///< guarded by postersMutex: no new poster once destruction began
};

#endif
