#include "forkguard.h"

#include "exitguard.h"
#include "forkhandler.h"
#include "kelzodatabase.h"
#include "kelzodelivery.h"
#include "storeclaim.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// Guards liveDeliveries and handlersAdded; taken before any delivery's lock and held from the
// prepare handler to the handler after the fork.
std::mutex forkRegistryMutex;
// Allocated while a delivery lives: a pointer is set before any constructor runs, so a delivery
// made during the library's static initialisation finds it whatever the order of the files.
std::vector<KelzoDelivery *> *liveDeliveries = nullptr;
bool handlersAdded = false;

// No delivery, no list: an empty one, for the handlers to walk.
const std::vector<KelzoDelivery *> &deliveries()
{
    static const std::vector<KelzoDelivery *> none;
    return liveDeliveries ? *liveDeliveries : none;
}

} // namespace

void ForkGuard::watch(KelzoDelivery *delivery)
{
    std::lock_guard<std::mutex> lock(forkRegistryMutex);
    if (!handlersAdded)
        handlersAdded = addForkHandlers(prepare, afterForkInParent, afterForkInChild);
    if (!liveDeliveries)
        liveDeliveries = new std::vector<KelzoDelivery *>;
    liveDeliveries->push_back(delivery);
}

void ForkGuard::unwatch(KelzoDelivery *delivery)
{
    std::lock_guard<std::mutex> lock(forkRegistryMutex);
    liveDeliveries->erase(std::remove(liveDeliveries->begin(), liveDeliveries->end(), delivery),
                          liveDeliveries->end());
    if (liveDeliveries->empty()) {
        delete liveDeliveries;
        liveDeliveries = nullptr;
    }
}

// The locks are taken in their order: the exit guard's, the deliveries' poster locks (which the
// exit routines take under the exit guard's while they stop posters), the store's lock, each
// delivery's hand-over and event list locks, then the leaves (the process's claim, the flow
// locks' state).
void ForkGuard::prepare()
{
    forkRegistryMutex.lock();
    ExitGuard::prepareFork();
    for (KelzoDelivery *delivery : deliveries())
        delivery->prepareForkPosters();
    KelzoDatabase::prepareFork();
    for (KelzoDelivery *delivery : deliveries())
        delivery->prepareForkFlows();
    StoreClaim::prepareFork();
}

void ForkGuard::afterForkInParent()
{
    StoreClaim::afterForkInParent();
    for (KelzoDelivery *delivery : deliveries())
        delivery->afterForkInParent();
    KelzoDatabase::afterFork();
    ExitGuard::afterFork();
    forkRegistryMutex.unlock();
}

void ForkGuard::afterForkInChild()
{
    StoreClaim::afterForkInChild();
    for (KelzoDelivery *delivery : deliveries())
        delivery->afterForkInChild();
    KelzoDatabase::afterFork();
    ExitGuard::afterFork();
    forkRegistryMutex.unlock();
}
