#ifndef KELZO_POSTERPOOL_H
#define KELZO_POSTERPOOL_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class KelzoDelivery;
class KelzoPoster;

/**
 * The poster thread of one delivery: background passes run on one KelzoPoster at a time, which
 * the pool starts when a pass is asked for and none runs, and which ends once no pass is left to
 * run. While it lives the pool is listed with the ExitGuard, which stops it when the application
 * object is destroyed, the process exits or the library is unloaded.
 *
 * A pass asked for while the poster runs or is about to run joins the request already pending: the
 * poster runs one more pass after the running one (with the current events if any of the joined
 * requests asked for them), so that events recorded after the running pass took its events still
 * leave, while a burst of requests costs one thread and at most two passes. So the threads and
 * descriptors the pool holds are bounded by one poster, whatever the host calls.
 *
 * start() returns at once; stop(), waitForAll(), close() and the destructor join the poster and
 * must not be called from it. Any host thread may call any of them.
 *
 * Lock: postersMutex guards the poster, the pending request, the request counters and closing.
 * It is held only to hand requests over, to start the poster or to take a finished one for
 * joining, never while a pass runs; a finished poster is joined under it only once it has left
 * its last pass. It comes after the ExitGuard's lock (the exit routines stop pools under it) and
 * no flow takes it.
 */
class PosterPool
{
public:
    explicit PosterPool(KelzoDelivery &delivery);
    /// close().
    ~PosterPool();

    /// Asks for delivery.runPass(Deadline::none(), postCurrent) on the poster and returns at once;
    /// joins the pending request when there is one. Asks for nothing while the pool is being
    /// stopped or closed, or once the process is ending.
    void start(bool postCurrent);
    /// Waits until every pass asked for so far has run, and joins the poster if it has ended.
    void waitForAll();
    /// Makes the running pass stop early (see stopping()), drops the pending request and joins the
    /// poster; new passes may be asked for once it has returned.
    void stop();
    /// Stops and joins as stop() does, and from then on starts no poster and keeps stopping() true:
    /// for the owner's destruction, after which no pass may read what the owner held.
    void close();

    /// True while stop() or close() runs, after close() and once the process is ending: a post
    /// under way aborts (see stopFlag()) and a pass ends at its next step.
    bool stopping() const { return stoppingFlag.load(); }
    /// The flag of stopping(), for a post to watch while it waits for the network.
    const std::atomic<bool> *stopFlag() const { return &stoppingFlag; }

    /// Around fork() (see ForkGuard): the pool's lock is taken before the fork, so that no other
    /// thread holds it in the child, and released after it in both processes.
    void prepareFork();
    void afterForkInParent();
    /// In the child, where the parent's poster does not exist: the pool forgets it (without
    /// joining or destroying it: neither can end) and the passes it had pending, which are the
    /// parent's.
    void afterForkInChild();

private:
    PosterPool(const PosterPool &) = delete;
    PosterPool &operator=(const PosterPool &) = delete;

    friend class KelzoPoster;
    /// The poster's loop: runs the pending pass until none is left.
    void runRequestedPasses();

    KelzoDelivery &delivery;

    std::atomic<bool> stoppingFlag{false};

    std::mutex postersMutex;
    std::condition_variable passesRun;          ///< with postersMutex: finishedRequests or working changed
    std::unique_ptr<KelzoPoster> poster;        ///< guarded by postersMutex: the running or last poster
    bool working = false;                       ///< guarded by postersMutex: poster has not left its loop
    bool requestPending = false;                ///< guarded by postersMutex
    bool requestPostsCurrent = false;           ///< guarded by postersMutex: the pending pass's postCurrent
    unsigned long long requests = 0;            ///< guarded by postersMutex: passes asked for so far
    unsigned long long finishedRequests = 0;    ///< guarded by postersMutex: of those, run or dropped
    int stopRequests = 0;                       ///< guarded by postersMutex
    bool closing = false;                       ///< guarded by postersMutex
};

#endif
