#ifndef KELZO_POSTERPOOL_H
#define KELZO_POSTERPOOL_H

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class KelzoDelivery;
class KelzoPoster;

/**
 * The poster threads of one delivery: each background pass runs on a KelzoPoster of its own, which
 * the pool starts, releases once finished, and stops and joins. While it lives the pool is listed
 * with the ExitGuard, which stops it when the application object is destroyed, the process exits
 * or the library is unloaded.
 *
 * start() returns at once; stop(), waitForAll(), close() and the destructor join the posters and
 * must not be called from a poster. Any host thread may call any of them.
 *
 * Lock: postersMutex guards the list of posters, stopRequests and closing. It is held only to add
 * entries, to release finished posters or to hand the list over for joining, never while a thread
 * is joined. It comes after the ExitGuard's lock (the exit routines stop pools under it) and no
 * flow takes it.
 */
class PosterPool
{
public:
    explicit PosterPool(KelzoDelivery &delivery);
    /// close().
    ~PosterPool();

    /// Starts delivery.runPass(Deadline::none(), postCurrent) on a new poster and returns at once;
    /// starts nothing while the pool is being stopped or closed, or once the process is ending.
    void start(bool postCurrent);
    /// Waits until every poster started so far has finished.
    void waitForAll();
    /// Makes running passes stop early (see stopping()) and joins them; new passes may start once
    /// it has returned.
    void stop();
    /// Stops and joins as stop() does, and from then on starts no poster and keeps stopping() true:
    /// for the owner's destruction, after which no pass may read what the owner held.
    void close();

    /// True while stop() or close() runs, after close() and once the process is ending: a post
    /// under way aborts (see stopFlag()) and a pass ends at its next step.
    bool stopping() const { return stoppingFlag.load(); }
    /// The flag of stopping(), for a post to watch while it waits for the network.
    const std::atomic<bool> *stopFlag() const { return &stoppingFlag; }

private:
    PosterPool(const PosterPool &) = delete;
    PosterPool &operator=(const PosterPool &) = delete;

    KelzoDelivery &delivery;

    std::atomic<bool> stoppingFlag{false};

    std::mutex postersMutex;
    std::vector<std::unique_ptr<KelzoPoster>> posters; ///< guarded by postersMutex
    int stopRequests = 0;                              ///< guarded by postersMutex
    bool closing = false;                              ///< guarded by postersMutex
};

#endif
