// The delivery flows, the poster threads that run them in the background, and the routines that
// stop those threads when the application object, the process or the library goes away.
#include "kelzodelivery.h"

#include "batchpost.h"
#include "deliverylog.h"
#include "exithandler.h"
#include "kelzodatabase.h"
#include "kelzoposter.h"
#include "storedbatchpass.h"
#include "storelog.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QPair>
#include <QVector>
#include <QThread>
#include <QUrl>

#include <algorithm>

namespace {

using Clock = std::chrono::steady_clock;

// The address as a message shows it: a password in it stays out.
QByteArray shownUrl(const QString &url)
{
    return QUrl(url).toDisplayString(QUrl::RemoveUserInfo).toUtf8();
}

QByteArray eventCount(int count)
{
    return QByteArray::number(count) + (count == 1 ? " event" : " events");
}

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

// A session end that posts has one post time limit for all of its flows together; they read the
// deadline of the thread they run on. Background passes run without one.
thread_local bool budgetSet = false;
thread_local Clock::time_point budgetDeadline;

class SessionBudget
{
public:
    explicit SessionBudget(int msecs)
    {
        if (budgetSet || msecs <= 0)
            return;
        budgetSet = owner = true;
        budgetDeadline = Clock::now() + std::chrono::milliseconds(msecs);
    }
    ~SessionBudget()
    {
        if (owner)
            budgetSet = false;
    }
    SessionBudget(const SessionBudget &) = delete;
    SessionBudget &operator=(const SessionBudget &) = delete;

private:
    bool owner = false;
};

bool budgetSpent()
{
    return budgetSet && Clock::now() >= budgetDeadline;
}

// Without an application object no timer fires, so neither the time limit nor the end of the
// reply could ever end a post's wait: such a post fails at once.
bool threadCanWaitForReply()
{
    if (!QCoreApplication::instance())
        return false;
    QThread *thread = QThread::currentThread();
    if (QAbstractEventDispatcher::instance(thread))
        return true;
    // A host thread that never ran an event loop gets its dispatcher with its first one.
    QEventLoop first;
    return QAbstractEventDispatcher::instance(thread) != nullptr;
}

// Exit and unload.
//
// Posters use Qt's network and SQL modules, which stop working when the application object is
// destroyed, and Qt's global objects, which the process's exit handlers destroy (those created
// after a handler was registered are destroyed before it runs). So every delivery is listed here,
// and its posters are stopped and joined by whichever comes first: a Qt post routine when the
// application object is destroyed, or an exit handler at std::exit(), at the return from main()
// or when the library is unloaded (dlclose() runs a library's exit handlers too).
std::mutex registryMutex;
// Allocated while a delivery lives and freed with the last one, so that an unloaded library leaves
// nothing behind; the exit routines find it null after that.
std::vector<KelzoDelivery *> *liveDeliveries = nullptr;
bool postRoutineAdded = false; // guarded by registryMutex, like liveDeliveries

// Set by the exit handler; from then on no pass starts and no post waits.
std::atomic<bool> processEnding{false};

// Qt creates most of its global objects at first use, and the first passes are what uses them:
// the handler is registered again after each of the first flows so that it comes before those
// objects at exit. A few registrations cover that; a host running for weeks adds no more.
std::atomic<int> exitHandlerRegistrations{0};
constexpr int maxExitHandlerRegistrations = 24;

void stopAtApplicationExit()
{
    std::lock_guard<std::mutex> lock(registryMutex);
    // Qt empties its list of post routines as it runs them.
    postRoutineAdded = false;
    if (liveDeliveries) {
        for (KelzoDelivery *delivery : *liveDeliveries)
            delivery->stopPosters();
    }
}

void stopAtProcessEnd()
{
    processEnding.store(true);
    std::lock_guard<std::mutex> lock(registryMutex);
    if (liveDeliveries) {
        for (KelzoDelivery *delivery : *liveDeliveries)
            delivery->stopPosters();
    }
}

void registerExitHandler()
{
    if (processEnding.load())
        return;
    if (exitHandlerRegistrations.fetch_add(1, std::memory_order_relaxed) < maxExitHandlerRegistrations)
        addExitHandler(stopAtProcessEnd);
}

// Registers the exit handler again once the flow that created it has ended.
class ExitHandlerAfterFlow
{
public:
    ExitHandlerAfterFlow() = default;
    ~ExitHandlerAfterFlow() { registerExitHandler(); }
    ExitHandlerAfterFlow(const ExitHandlerAfterFlow &) = delete;
    ExitHandlerAfterFlow &operator=(const ExitHandlerAfterFlow &) = delete;
};

void watchDelivery(KelzoDelivery *delivery)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    if (!liveDeliveries)
        liveDeliveries = new std::vector<KelzoDelivery *>;
    liveDeliveries->push_back(delivery);
}

void watchApplicationExit()
{
    std::lock_guard<std::mutex> lock(registryMutex);
    if (!postRoutineAdded && QCoreApplication::instance()) {
        qAddPostRoutine(stopAtApplicationExit);
        postRoutineAdded = true;
    }
}

void unwatchDelivery(KelzoDelivery *delivery)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    liveDeliveries->erase(std::remove(liveDeliveries->begin(), liveDeliveries->end(), delivery),
                          liveDeliveries->end());
    // The routine lives in this library: when the library is unloaded while the application
    // object lives on, Qt must not call it from the application's destructor. (After Qt's own
    // globals are gone at exit, this does nothing.)
    if (!liveDeliveries->empty())
        return;
    delete liveDeliveries;
    liveDeliveries = nullptr;
    if (postRoutineAdded) {
        qRemovePostRoutine(stopAtApplicationExit);
        postRoutineAdded = false;
    }
}

} // namespace

void KelzoDelivery::FlowLock::lock()
{
    std::unique_lock<std::mutex> guard(mutex);
    released.wait(guard, [this] { return !held; });
    held = true;
}

bool KelzoDelivery::FlowLock::try_lock()
{
    std::lock_guard<std::mutex> guard(mutex);
    if (held)
        return false;
    held = true;
    return true;
}

bool KelzoDelivery::FlowLock::try_lock_until(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> guard(mutex);
    if (!released.wait_until(guard, deadline, [this] { return !held; }))
        return false;
    held = true;
    return true;
}

void KelzoDelivery::FlowLock::unlock()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        held = false;
    }
    released.notify_one();
}

KelzoDelivery::KelzoDelivery(DeliverySource &source, int maxRowLength)
    : source(source)
    , maxRowLength(maxRowLength)
{
    watchDelivery(this);
}

KelzoDelivery::~KelzoDelivery()
{
    {
        std::lock_guard<std::mutex> lock(postersMutex);
        closing = true;
    }
    // The owner is going away (at unload or at the end of the process): nothing may wait for a
    // post to its time limit now, and no poster may outlive the source it reads.
    stopPosters();
    unwatchDelivery(this);
}

bool KelzoDelivery::passMustEnd() const
{
    return stopping.load() || processEnding.load() || budgetSpent();
}

bool KelzoDelivery::postBatch(const QString &batch, QString *failure)
{
    if (processEnding.load() || !threadCanWaitForReply()) {
        if (failure)
            *failure = QStringLiteral("not sent: the process is ending or this thread cannot wait for a reply");
        return false;
    }
    int timeout = source.postTimeoutMsecs();
    if (budgetSet) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budgetDeadline - Clock::now()).count();
        if (left <= 0) {
            if (failure)
                *failure = QStringLiteral("not sent: the session end's time limit is spent");
            return false;
        }
        timeout = timeout > 0 ? int(std::min<qint64>(timeout, left)) : int(left);
    }
    return postBatchText(source.postURL(), source.userAgent(), batch, timeout, &stopping, failure);
}

KelzoDelivery::PostResult KelzoDelivery::postCurrentEvents()
{
    return postCurrent(false);
}

KelzoDelivery::PostResult KelzoDelivery::postCurrent(bool storeIfNotAccepted)
{
    PostResult result = PostResult::NotAccepted;
    bool storeGivenBack = false;
    {
        ExitHandlerAfterFlow exitHandler;
        FlowScope scope;
        if (scope.nested()) {
            qCDebug(kelzoDelivery, "current events: a flow already runs on this thread; left for a later pass");
            return PostResult::NotAccepted;
        }
        std::unique_lock<FlowLock> flow(currentPost, std::defer_lock);
        bool locked = true;
        if (budgetSet)
            locked = flow.try_lock_until(budgetDeadline);
        else
            flow.lock();
        if (locked) {
            std::unique_ptr<DeliverySource::Pending> pending;
            quint64 storesBefore = 0;
            {
                std::lock_guard<std::mutex> handOver(handOverMutex);
                storesBefore = storesTaken;
                pending = source.takePendingEvents();
            }
            if (pending->isEmpty()) {
                qCDebug(kelzoDelivery, "current events: nothing to post");
                return PostResult::NothingPending;
            }
            bool accepted = false;
            QString failure;
            try {
                const QString text = source.batchText(*pending);
                // An empty text means the batch could not be written: nothing to send, nothing
                // delivered.
                if (text.isEmpty())
                    failure = QStringLiteral("the batch text could not be written");
                accepted = !text.isEmpty() && postBatch(text, &failure);
            } catch (...) {
                // Out of memory for a huge batch, say: the events must not stay in flight for ever.
                source.finishPendingEvents(*pending, false);
                throw;
            }
            {
                std::lock_guard<std::mutex> handOver(handOverMutex);
                source.finishPendingEvents(*pending, accepted);
                // A store that ran while these events were in flight skipped them: given back now,
                // they would live in memory only, so they follow it into the store.
                storeGivenBack = !accepted && storesTaken != storesBefore;
            }
            result = accepted ? PostResult::Accepted : PostResult::NotAccepted;
            const QByteArray url = shownUrl(source.postURL());
            if (accepted) {
                qCDebug(kelzoDelivery, "current events: %s posted to %s", eventCount(pending->size()).constData(),
                        url.constData());
            } else {
                qCWarning(kelzoDelivery, "current events: post to %s failed (%s); %s %s undelivered", url.constData(),
                          qUtf8Printable(failure), eventCount(pending->size()).constData(),
                          pending->size() == 1 ? "stays" : "stay");
            }
        } else {
            qCWarning(kelzoDelivery, "current events: the session end's time limit ran out before the post; "
                                     "the events stay undelivered");
        }
    }
    // With the flow lock released: no flow holds two flow locks.
    if ((storeGivenBack || (storeIfNotAccepted && result == PostResult::NotAccepted))
        && source.useOfflineStorage())
        storeEventsOffline();
    return result;
}

int KelzoDelivery::storeEventsOffline()
{
    ExitHandlerAfterFlow exitHandler;
    FlowScope scope;
    if (scope.nested()) {
        qCDebug(kelzoStore, "store: a flow already runs on this thread; nothing stored");
        return -1;
    }
    std::lock_guard<FlowLock> flow(offlineStore);

    // Every SQLite step of the flow together waits at most this long for another process's lock.
    KelzoDatabase::WaitBudget budget;
    // Opened before the setting is looked at: the file exists even with offline storage off. The
    // store is open for its SQLite work only, not while the batch text is written.
    if (!KelzoDatabase(&budget).isOpen()) {
        qCWarning(kelzoStore, "store: the store could not be opened; the events stay undelivered");
        return -1;
    }
    if (!source.useOfflineStorage()) {
        qCDebug(kelzoStore, "store: offline storage is off; nothing stored");
        return -1;
    }

    std::unique_ptr<DeliverySource::Pending> pending;
    {
        std::lock_guard<std::mutex> handOver(handOverMutex);
        pending = source.takePendingEvents();
        ++storesTaken;
    }
    // A batch too long for one row goes in as several, each a whole batch document with the same
    // profile and a consecutive share of the events, stored in order. Shares still to store, the
    // first one last: [from, to) of the pending events.
    QVector<QPair<int, int>> shares{{0, pending->size()}};
    int firstId = -1;
    int storedUpTo = 0;
    auto giveBackRest = [&] {
        if (storedUpTo == 0)
            source.finishPendingEvents(*pending, false);
        else if (storedUpTo < pending->size())
            source.finishPendingEvents(*source.share(*pending, storedUpTo, pending->size() - storedUpTo), false);
    };
    try {
        while (!shares.isEmpty()) {
            const int from = shares.last().first;
            const int to = shares.last().second;
            shares.removeLast();
            const bool whole = from == 0 && to == pending->size();
            const std::unique_ptr<DeliverySource::Pending> part = whole ? nullptr : source.share(*pending, from, to - from);
            const DeliverySource::Pending &events = whole ? *pending : *part;
            const QString text = source.batchText(events);
            const qint64 limit = maxRowLength;
            if (text.size() > limit && to - from > 1) {
                // Cut into pieces that should fit, from the length of this one; a piece that is
                // still too long is cut again.
                const qint64 count = to - from;
                const int pieces = int(qMin<qint64>(count, text.size() * 5 / (limit * 4) + 1));
                for (int piece = pieces - 1; piece >= 0; --piece)
                    shares.append({from + int(count * piece / pieces), from + int(count * (piece + 1) / pieces)});
                continue;
            }
            // An empty text means the batch could not be written: nothing stored, nothing delivered.
            const int id = text.isEmpty() ? -1 : KelzoDatabase(&budget).insertBatch(text);
            if (id == -1)
                break;
            source.finishPendingEvents(events, true);
            storedUpTo = to;
            if (firstId == -1)
                firstId = id;
        }
    } catch (...) {
        giveBackRest();
        throw;
    }
    // What was not stored stays undelivered in memory, for the next flow.
    giveBackRest();
    if (firstId != -1)
        qCDebug(kelzoStore, "stored %s as batch %d", eventCount(storedUpTo).constData(), firstId);
    if (storedUpTo < pending->size()) {
        qCWarning(kelzoStore, "storing %s failed; they stay undelivered",
                  eventCount(pending->size() - storedUpTo).constData());
    }
    return firstId;
}

void KelzoDelivery::postStoredBatches()
{
    ExitHandlerAfterFlow exitHandler;
    FlowScope scope;
    if (scope.nested())
        return;
    // Under a session end's time limit the wait for a running pass counts against that limit.
    std::unique_lock<FlowLock> flow(storedPost, std::defer_lock);
    if (budgetSet) {
        if (!flow.try_lock_until(budgetDeadline))
            return;
    } else {
        flow.lock();
    }

    // Each row is read, and each accepted one deleted, in a short use of the store of its own: the
    // store is not held while a post waits for the network. Rows not reached stay stored for the
    // next pass.
    StoredBatchPass pass;
    StoredBatch batch;
    int tried = 0;
    int posted = 0;
    while (!passMustEnd() && pass.next(&batch)) {
        ++tried;
        // One failure does not end the pass; the row stays for the next one.
        QString failure;
        if (postBatch(batch.text, &failure)) {
            ++posted;
            pass.accepted(batch);
        } else {
            qCWarning(kelzoDelivery, "stored batch %d: post to %s failed (%s); it stays stored", batch.id,
                      shownUrl(source.postURL()).constData(), qUtf8Printable(failure));
        }
    }
    qCDebug(kelzoDelivery, "stored batches: %d of %d posted", posted, tried);
}

void KelzoDelivery::runPass(bool postCurrentToo)
{
    postStoredBatches();
    if (postCurrentToo && !passMustEnd())
        postCurrentEvents();
}

void KelzoDelivery::endSession(bool postNow)
{
    // A stored row id is 1 or more, so without postNow this never posts: the stored batch leaves
    // with the next pass over stored batches.
    const bool post = postNow || storeEventsOffline() == 0;
    if (!post)
        return;
    SessionBudget budget(source.postTimeoutMsecs());
    postStoredBatches();
    // Events that the endpoint did not take are kept as a session end without postNow keeps them.
    postCurrent(true);
}

void KelzoDelivery::startPoster(bool postCurrentToo)
{
    if (processEnding.load())
        return;
    watchApplicationExit();
    registerExitHandler();
    std::lock_guard<std::mutex> lock(postersMutex);
    // While posters are being stopped (the application object or the owner is going away) no new
    // one starts: the events stay for a later pass.
    if (closing || stopping.load())
        return;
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
    auto poster = std::make_unique<KelzoPoster>(this, postCurrentToo);
    poster->start(QThread::InheritPriority);
    posters.push_back(std::move(poster));
}

void KelzoDelivery::waitForPosters()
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

void KelzoDelivery::stopPosters()
{
    {
        std::lock_guard<std::mutex> lock(postersMutex);
        ++stopRequests;
        stopping.store(true);
    }
    waitForPosters();
    std::lock_guard<std::mutex> lock(postersMutex);
    // Once the owner or the process is going, posts stay refused.
    if (--stopRequests == 0 && !closing && !processEnding.load())
        stopping.store(false);
}
