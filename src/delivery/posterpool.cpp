#include "posterpool.h"

#include "exitguard.h"
#include "kelzodelivery.h"
#include "kelzoposter.h"

#include <QThread>

#include <exception>
#include <new>

PosterPool::PosterPool(KelzoDelivery &delivery)
    : delivery(delivery)
{
    ExitGuard::watch(this);
}

PosterPool::~PosterPool()
{
    close();
    ExitGuard::unwatch(this);
}

void PosterPool::start(bool postCurrent)
{
    if (ExitGuard::processEnding())
        return;
    ExitGuard::beforePosterStarts();
    std::lock_guard<std::mutex> lock(postersMutex);
    // While the poster is being stopped (the application object or the owner is going away) no
    // pass is asked for: the events stay for a later pass.
    if (closing || stoppingFlag.load())
        return;
    ++requests;
    requestPending = true;
    requestPostsCurrent = requestPostsCurrent || postCurrent;
    // The running poster takes the request when its pass is done.
    if (working)
        return;
    // A poster that has left its loop only returns from run(): joining it is short. It is done
    // here rather than through deleteLater, which needs an event loop in the starting thread that
    // a host thread may not run.
    if (poster)
        poster->wait();
    poster = std::make_unique<KelzoPoster>(this);
    working = true;
    poster->start(QThread::InheritPriority);
}

void PosterPool::runRequestedPasses()
{
    for (;;) {
        bool postCurrent = false;
        unsigned long long taken = 0;
        {
            std::lock_guard<std::mutex> lock(postersMutex);
            if (!requestPending || stoppingFlag.load()) {
                // A stop drops the pending pass, as it ends the running one early: the events stay
                // for a later pass.
                requestPending = false;
                requestPostsCurrent = false;
                finishedRequests = requests;
                working = false;
                passesRun.notify_all();
                return;
            }
            postCurrent = requestPostsCurrent;
            requestPending = false;
            requestPostsCurrent = false;
            taken = requests;
        }
        // An exception leaving a thread's run() ends the host's process. A pass that fails this
        // way (out of memory for a huge batch, say) just ends: its events and rows stay for a
        // later pass.
        try {
            delivery.runPass(Deadline::none(), postCurrent);
        } catch (const std::exception &) {
        }
        std::lock_guard<std::mutex> lock(postersMutex);
        finishedRequests = taken;
        passesRun.notify_all();
    }
}

void PosterPool::waitForAll()
{
    std::unique_ptr<KelzoPoster> ended;
    {
        std::unique_lock<std::mutex> lock(postersMutex);
        const unsigned long long target = requests;
        passesRun.wait(lock, [&] { return finishedRequests >= target; });
        if (!working)
            ended = std::move(poster);
    }
    if (ended)
        ended->wait();
}

void PosterPool::stop()
{
    {
        std::lock_guard<std::mutex> lock(postersMutex);
        ++stopRequests;
        stoppingFlag.store(true);
    }
    // With stopping() true no pass is asked for, and the poster leaves its loop after its pass.
    std::unique_ptr<KelzoPoster> ended;
    {
        std::unique_lock<std::mutex> lock(postersMutex);
        passesRun.wait(lock, [&] { return !working; });
        ended = std::move(poster);
    }
    if (ended)
        ended->wait();
    std::lock_guard<std::mutex> lock(postersMutex);
    // Once the owner or the process is going, posts stay refused.
    if (--stopRequests == 0 && !closing && !ExitGuard::processEnding())
        stoppingFlag.store(false);
}

void PosterPool::close()
{
    {
        std::lock_guard<std::mutex> lock(postersMutex);
        closing = true;
    }
    stop();
}

void PosterPool::prepareFork()
{
    postersMutex.lock();
}

void PosterPool::afterForkInParent()
{
    postersMutex.unlock();
}

void PosterPool::afterForkInChild()
{
    // The parent's thread does not exist here: its QThread object can neither be joined nor
    // destroyed (its destructor would take it for a running thread), so it is left as it is.
    (void)poster.release();
    working = false;
    requestPending = false;
    requestPostsCurrent = false;
    finishedRequests = requests;
    // As FlowLock::afterForkInChild(): no waiter of the parent's may take a wake-up of the child's.
    new (&passesRun) std::condition_variable;
    postersMutex.unlock();
}
