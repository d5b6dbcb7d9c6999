// The delivery flows of the logger and the workers that run them in the background.
#include "kelzologger.h"

#include "kelzoposter.h"

#include "delivery/batchpost.h"
#include "delivery/kelzodatabase.h"
#include "probes/platform.h"

#include <QCoreApplication>

#include <algorithm>

namespace {

// A post waits in a nested event loop that dispatches the calling thread's events, so a host
// handler run from that loop may start another foreground flow on the same thread. The flow locks
// are not recursive and that thread already holds one (and maybe the store's lock): the nested
// flow steps aside instead of deadlocking. Its events stay undelivered and leave with the running
// pass or the next one.
thread_local int flowDepth = 0;

class FlowScope
{
public:
    FlowScope() { ++flowDepth; }
    ~FlowScope() { --flowDepth; }
    bool nested() const { return flowDepth > 1; }
};

// Workers use Qt's network and SQL modules, which stop working when the application object is
// destroyed; a worker still running then would crash or hang. So every logger with workers is
// listed here and its workers are stopped and joined from QCoreApplication's destructor.
std::mutex exitWatchMutex;
std::vector<KelzoLogger *> *watchedLoggers = nullptr; // never freed: it may be used during exit
bool exitRoutineAdded = false;

void stopWorkersAtApplicationExit()
{
    std::lock_guard<std::mutex> lock(exitWatchMutex);
    exitRoutineAdded = false;
    if (watchedLoggers) {
        for (KelzoLogger *logger : *watchedLoggers)
            logger->stopPosters();
    }
}

void watchApplicationExit(KelzoLogger *logger)
{
    std::lock_guard<std::mutex> lock(exitWatchMutex);
    if (!watchedLoggers)
        watchedLoggers = new std::vector<KelzoLogger *>;
    if (std::find(watchedLoggers->begin(), watchedLoggers->end(), logger) == watchedLoggers->end())
        watchedLoggers->push_back(logger);
    if (!exitRoutineAdded && QCoreApplication::instance()) {
        qAddPostRoutine(stopWorkersAtApplicationExit);
        exitRoutineAdded = true;
    }
}

void unwatchApplicationExit(KelzoLogger *logger)
{
    std::lock_guard<std::mutex> lock(exitWatchMutex);
    if (watchedLoggers) {
        watchedLoggers->erase(std::remove(watchedLoggers->begin(), watchedLoggers->end(), logger),
                              watchedLoggers->end());
    }
}

} // namespace

bool KelzoLogger::postBatch(const QString &batch) const
{
    return postBatchText(getPostURL(), getUserAgent(), batch,
                         KelzoPlatform::current().postTimeoutMsecs(), &stoppingPosters);
}

void KelzoLogger::postCurrentEvents()
{
    FlowScope scope;
    if (scope.nested())
        return;
    std::lock_guard<std::mutex> flow(currentPostMutex);

    const KelzoEventList pending = takePendingEvents();
    if (pending.isEmpty())
        return;
    bool accepted = false;
    try {
        const QString text = batchText(profileCopy(), pending);
        // An empty text means the batch could not be written: nothing to send, nothing delivered.
        accepted = !text.isEmpty() && postBatch(text);
    } catch (...) {
        // Out of memory for a huge batch, say: the events must not stay in flight for ever.
        finishPendingEvents(pending, false);
        throw;
    }
    finishPendingEvents(pending, accepted);
}

int KelzoLogger::storeEventsOffline()
{
    FlowScope scope;
    if (scope.nested())
        return -1;
    std::lock_guard<std::mutex> flow(offlineStoreMutex);

    // Opened before the setting is looked at: the file exists even with offline storage off.
    KelzoDatabase store;
    if (!getUseOfflineStorage())
        return -1;

    const KelzoEventList pending = takePendingEvents();
    int id = -1;
    try {
        const QString text = batchText(profileCopy(), pending);
        id = text.isEmpty() ? -1 : store.insertBatch(text);
    } catch (...) {
        finishPendingEvents(pending, false);
        throw;
    }
    finishPendingEvents(pending, id != -1);
    return id;
}

void KelzoLogger::postStoredBatches()
{
    FlowScope scope;
    if (scope.nested())
        return;
    std::lock_guard<std::mutex> flow(storedPostMutex);

    KelzoDatabase store;
    const QMap<int, QString> rows = store.readBatches();
    for (auto it = rows.cbegin(), end = rows.cend(); it != end; ++it) {
        if (stoppingPosters.load())
            break;
        // One failure does not end the pass; the row stays for the next one.
        if (postBatch(it.value()))
            store.deleteBatch(it.key());
    }
}

void KelzoLogger::startPoster(bool postCurrent)
{
    watchApplicationExit(this);
    std::lock_guard<std::mutex> lock(postersMutex);
    // Finished workers are released here rather than through deleteLater, which needs an event
    // loop in the starting thread that a host thread may not run.
    posters.erase(std::remove_if(posters.begin(), posters.end(),
                                 [](const std::unique_ptr<KelzoPoster> &poster) {
                                     if (!poster->passDone())
                                         return false;
                                     poster->wait();
                                     return true;
                                 }),
                  posters.end());
    auto poster = std::make_unique<KelzoPoster>(this, postCurrent);
    poster->start(QThread::InheritPriority);
    posters.push_back(std::move(poster));
}

void KelzoLogger::waitForPosters()
{
    std::vector<std::unique_ptr<KelzoPoster>> running;
    {
        std::lock_guard<std::mutex> lock(postersMutex);
        running.swap(posters);
    }
    for (const std::unique_ptr<KelzoPoster> &poster : running) {
        poster->wait();
        // QThread::wait() synchronises through Qt's own lock; the flag makes the worker's writes
        // visibly happen before the deletion.
        (void)poster->passDone();
    }
}

void KelzoLogger::stopPosters()
{
    stoppingPosters.store(true);
    waitForPosters();
    stoppingPosters.store(false);
}

void KelzoLogger::forgetApplicationExit()
{
    unwatchApplicationExit(this);
}
