#include "exitguard.h"

#include "exithandler.h"
#include "posterpool.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace {

// Guards livePools and postRoutineAdded. Taken before any pool's lock; never by a flow.
std::mutex registryMutex;
// Allocated while a pool lives and freed with the last one, so that an unloaded library leaves
// nothing behind; the exit routines find it null after that.
std::vector<PosterPool *> *livePools = nullptr;
bool postRoutineAdded = false;

// Set by the exit handler; from then on no pass starts and no post waits.
std::atomic<bool> processIsEnding{false};

std::atomic<int> exitHandlerRegistrations{0};
constexpr int maxExitHandlerRegistrations = 24;

void stopLivePools()
{
    if (livePools) {
        for (PosterPool *pool : *livePools)
            pool->stop();
    }
}

} // namespace

void ExitGuard::watch(PosterPool *pool)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    if (!livePools)
        livePools = new std::vector<PosterPool *>;
    livePools->push_back(pool);
}

void ExitGuard::unwatch(PosterPool *pool)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    livePools->erase(std::remove(livePools->begin(), livePools->end(), pool), livePools->end());
    // The routine lives in this library: when the library is unloaded while the application
    // object lives on, Qt must not call it from the application's destructor. (After Qt's own
    // globals are gone at exit, this does nothing.)
    if (!livePools->empty())
        return;
    delete livePools;
    livePools = nullptr;
    if (postRoutineAdded) {
        qRemovePostRoutine(stopAtApplicationExit);
        postRoutineAdded = false;
    }
}

void ExitGuard::beforePosterStarts()
{
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        if (!postRoutineAdded && QCoreApplication::instance()) {
            qAddPostRoutine(stopAtApplicationExit);
            postRoutineAdded = true;
        }
    }
    reregisterAfterQtGlobals();
}

void ExitGuard::reregisterAfterQtGlobals()
{
    if (processIsEnding.load())
        return;
    if (exitHandlerRegistrations.fetch_add(1, std::memory_order_relaxed) < maxExitHandlerRegistrations)
        addExitHandler(stopAtProcessEnd);
}

bool ExitGuard::processEnding()
{
    return processIsEnding.load();
}

void ExitGuard::prepareFork()
{
    registryMutex.lock();
}

void ExitGuard::afterFork()
{
    registryMutex.unlock();
}

void ExitGuard::stopAtApplicationExit()
{
    std::lock_guard<std::mutex> lock(registryMutex);
    // Qt empties its list of post routines as it runs them.
    postRoutineAdded = false;
    stopLivePools();
}

void ExitGuard::stopAtProcessEnd()
{
    processIsEnding.store(true);
    std::lock_guard<std::mutex> lock(registryMutex);
    stopLivePools();
}
