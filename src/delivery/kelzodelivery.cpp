// The delivery flows and the passes that run them.
#include "kelzodelivery.h"

#include "batchpost.h"
#include "deliverylog.h"
#include "exitguard.h"
#include "forkguard.h"
#include "kelzodatabase.h"
#include "storedbatchpass.h"
#include "storelog.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QPair>
#include <QVector>
#include <QThread>
#include <QUrl>


namespace {

// The address as a message shows it: a password in it stays out.
// An address that QUrl cannot parse (one without a scheme such as "127.0.0.1:8080/x") has no
// display form: it is shown as the host gave it.
QByteArray shownUrl(const QString &url)
{
    const QString shown = QUrl(url).toDisplayString(QUrl::RemoveUserInfo);
    return (shown.isEmpty() ? url : shown).toUtf8();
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

// When a flow ends, the Qt globals it was the first to use exist: the exit handler is registered
// again, after them (ExitGuard::reregisterAfterQtGlobals()).
class ExitHandlerAfterFlow
{
public:
    ExitHandlerAfterFlow() = default;
    ~ExitHandlerAfterFlow() { ExitGuard::reregisterAfterQtGlobals(); }
    ExitHandlerAfterFlow(const ExitHandlerAfterFlow &) = delete;
    ExitHandlerAfterFlow &operator=(const ExitHandlerAfterFlow &) = delete;
};

} // namespace

KelzoDelivery::KelzoDelivery(DeliverySource &source, int maxRowLength)
    : source(source)
    , maxRowLength(maxRowLength)
    , posters(*this)
{
    ForkGuard::watch(this);
}

KelzoDelivery::~KelzoDelivery()
{
    ForkGuard::unwatch(this);
    // The owner is going away (at unload or at the end of the process): nothing may wait for a
    // post to its time limit now, and no poster may outlive the source it reads.
    posters.close();
}

bool KelzoDelivery::passMustEnd(const Deadline &deadline) const
{
    return posters.stopping() || ExitGuard::processEnding() || deadline.hasPassed();
}

bool KelzoDelivery::postBatch(const Deadline &deadline, const QString &batch, QString *failure, int *status)
{
    if (status)
        *status = 0;
    if (ExitGuard::processEnding()) {
        if (failure)
            *failure = QStringLiteral("not sent: the process is ending");
        return false;
    }
    if (!QCoreApplication::instance()) {
        if (failure)
            *failure = QStringLiteral("not sent: no QCoreApplication (a post waits for its reply in the "
                                      "application's event loop; create the application object first)");
        return false;
    }
    if (!threadCanWaitForReply()) {
        if (failure)
            *failure = QStringLiteral("not sent: this thread has no event dispatcher to wait for a reply");
        return false;
    }
    // A session end's flows are the only ones with a deadline, hence what the message names.
    const std::optional<int> timeout = deadline.postTimeoutMsecs(source.postTimeoutMsecs());
    if (!timeout) {
        if (failure)
            *failure = QStringLiteral("not sent: the session end's time limit is spent");
        return false;
    }
    return postBatchText(source.postURL(), source.userAgent(), batch, *timeout, posters.stopFlag(), failure, status);
}

KelzoDelivery::PostResult KelzoDelivery::postCurrentEvents(const Deadline &deadline)
{
    return postCurrent(deadline, false, nullptr);
}

KelzoDelivery::PostResult KelzoDelivery::postCurrent(const Deadline &deadline, bool storeIfNotAccepted,
                                                     KelzoDatabase::WaitBudget *budget)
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
        const std::unique_lock<FlowLock> flow = currentPost.lockBefore(deadline);
        if (flow.owns_lock()) {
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
            int status = 0;
            try {
                const QString text = source.batchText(*pending);
                // An empty text means the batch could not be written: nothing to send, nothing
                // delivered.
                if (text.isEmpty())
                    failure = QStringLiteral("the batch text could not be written");
                accepted = !text.isEmpty() && postBatch(deadline, text, &failure, &status);
            } catch (...) {
                // Out of memory for a huge batch, say: the events must not stay in flight for ever.
                source.finishPendingEvents(*pending, false);
                throw;
            }
            if (accepted)
                source.notePosted(*pending);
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
            source.report(accepted ? DeliverySource::Outcome::Accepted : DeliverySource::Outcome::Refused,
                          pending->size(), status, accepted ? QString() : failure);
        } else {
            qCWarning(kelzoDelivery, "current events: the session end's time limit ran out before the post; "
                                     "the events stay undelivered");
        }
    }
    // With the flow lock released: no flow holds two flow locks.
    if ((storeGivenBack || (storeIfNotAccepted && result == PostResult::NotAccepted))
        && source.useOfflineStorage())
        storeEventsOffline(budget);
    return result;
}

int KelzoDelivery::rowPieces(qint64 textLength, int eventCount, int maxRowLength)
{
    if (textLength <= maxRowLength || eventCount < 2)
        return 1;
    // A quarter more pieces than the length alone asks for, as the events' shares of the text are
    // uneven. In 64 bits: five times the length of a batch of a few hundred million characters
    // is past what an int holds.
    return int(qMin<qint64>(eventCount, textLength * 5 / (qint64(maxRowLength) * 4) + 1));
}

int KelzoDelivery::storeEventsOffline(KelzoDatabase::WaitBudget *callBudget)
{
    ExitHandlerAfterFlow exitHandler;
    FlowScope scope;
    if (scope.nested()) {
        qCDebug(kelzoStore, "store: a flow already runs on this thread; nothing stored");
        return -1;
    }
    std::lock_guard<FlowLock> flow(offlineStore);

    // Every SQLite step of the call together waits at most this long for another process's lock.
    KelzoDatabase::WaitBudget ownBudget;
    KelzoDatabase::WaitBudget &budget = callBudget ? *callBudget : ownBudget;
    if (budget.exhausted()) {
        qCWarning(kelzoStore, "store: another process held the store past this call's wait for it; "
                              "the events stay undelivered");
        return -1;
    }
    // One folder for the whole flow, whatever the host sets meanwhile.
    const QString folder = source.storeFolder();
    // Opened before the setting is looked at: the file exists even with offline storage off. The
    // store is open for its SQLite work only, not while the batch text is written.
    if (!KelzoDatabase(&budget, folder).isOpen()) {
        qCWarning(kelzoStore, "store: the store could not be opened; the events stay undelivered");
        if (source.useOfflineStorage()) {
            // The host sees how many events now live in memory only. Counted, not taken: a post
            // may have some in flight, and those are counted when it ends.
            std::unique_ptr<DeliverySource::Pending> pending;
            {
                std::lock_guard<std::mutex> handOver(handOverMutex);
                pending = source.takePendingEvents();
                source.finishPendingEvents(*pending, false);
            }
            if (!pending->isEmpty())
                source.report(DeliverySource::Outcome::SetAside, pending->size(), 0,
                              QStringLiteral("the store could not be opened"));
        }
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
            const int pieces = rowPieces(text.size(), to - from, maxRowLength);
            if (pieces > 1) {
                // A piece that is still too long is cut again.
                const qint64 count = to - from;
                for (int piece = pieces - 1; piece >= 0; --piece)
                    shares.append({from + int(count * piece / pieces), from + int(count * (piece + 1) / pieces)});
                continue;
            }
            // An empty text means the batch could not be written: nothing stored, nothing delivered.
            const int id = text.isEmpty() ? -1 : KelzoDatabase(&budget, folder).insertBatch(text, source.journalMarks(events));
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
    if (firstId != -1) {
        qCDebug(kelzoStore, "stored %s as batch %d", eventCount(storedUpTo).constData(), firstId);
        source.report(DeliverySource::Outcome::Stored, storedUpTo, 0, QString());
    }
    if (storedUpTo < pending->size()) {
        qCWarning(kelzoStore, "storing %s failed; they stay undelivered",
                  eventCount(pending->size() - storedUpTo).constData());
        source.report(DeliverySource::Outcome::SetAside, pending->size() - storedUpTo, 0,
                      QStringLiteral("the store did not take the batch"));
    }
    return firstId;
}

void KelzoDelivery::postStoredBatches(const Deadline &deadline, KelzoDatabase::WaitBudget *callBudget)
{
    ExitHandlerAfterFlow exitHandler;
    FlowScope scope;
    if (scope.nested())
        return;
    std::unique_lock<FlowLock> flow(storedPost, std::try_to_lock);
    const bool waited = !flow.owns_lock();
    // Under a session end's time limit the wait for a running pass counts against that limit.
    if (waited)
        flow = storedPost.lockBefore(deadline);
    if (!flow.owns_lock())
        return;

    KelzoDatabase::WaitBudget ownBudget;
    KelzoDatabase::WaitBudget &budget = callBudget ? *callBudget : ownBudget;
    if (waited && storedPassFoundStoreHeld && !budget.exhausted()) {
        // The pass waited for held this flow's lock while another process held the store past
        // that pass's budget: the wait was this call's as well, and the store is unlikely to have
        // come free in the moment since.
        budget.giveUp();
        qCWarning(kelzoStore, "stored batches: the pass this one waited for found the store held by another "
                              "process; not read again, the rows stay stored");
    }
    const bool spentBefore = budget.exhausted();

    // Each row is read, and each accepted one deleted, in a short use of the store of its own: the
    // store is not held while a post waits for the network. Rows not reached stay stored for the
    // next pass.
    StoredBatchPass pass(budget, source.storeFolder());
    StoredBatch batch;
    int tried = 0;
    int posted = 0;
    while (!passMustEnd(deadline) && pass.next(&batch)) {
        ++tried;
        // One failure does not end the pass; the row stays for the next one.
        QString failure;
        int status = 0;
        const bool accepted = postBatch(deadline, batch.text, &failure, &status);
        if (accepted) {
            ++posted;
            pass.accepted(batch);
        } else if (posters.stopping() || ExitGuard::processEnding()) {
            // The agent stops its passes when the application goes away; the row is posted by the
            // next run, so this is no fault.
            qCDebug(kelzoDelivery, "stored batch %d: not posted (%s); it stays stored", batch.id,
                    qUtf8Printable(failure));
        } else {
            qCWarning(kelzoDelivery, "stored batch %d: post to %s failed (%s); it stays stored", batch.id,
                      shownUrl(source.postURL()).constData(), qUtf8Printable(failure));
        }
        source.report(accepted ? DeliverySource::Outcome::Accepted : DeliverySource::Outcome::Refused,
                      source.eventCountOf(batch.text), status, accepted ? QString() : failure);
    }
    qCDebug(kelzoDelivery, "stored batches: %d of %d posted", posted, tried);
    // Only what this pass found itself: a pass that gave up on another's word passes no word on.
    storedPassFoundStoreHeld = !spentBefore && budget.exhausted();
}

void KelzoDelivery::runPass(const Deadline &deadline, bool postCurrentToo)
{
    KelzoDatabase::WaitBudget budget;
    postStoredBatches(deadline, &budget);
    if (postCurrentToo && !passMustEnd(deadline))
        postCurrent(deadline, false, &budget);
}

void KelzoDelivery::endSession(bool postNow)
{
    // One wait for the store in the whole call: once another process has held the file past it,
    // reading the stored rows and storing the events that were not taken fail at once.
    KelzoDatabase::WaitBudget budget;
    // A stored row id is 1 or more, so without postNow this never posts: the stored batch leaves
    // with the next pass over stored batches.
    const bool post = postNow || storeEventsOffline(&budget) == 0;
    if (!post)
        return;
    // One post time limit for the stored batches and the current events together.
    const Deadline deadline = Deadline::in(source.postTimeoutMsecs());
    postStoredBatches(deadline, &budget);
    // Events that the endpoint did not take are kept as a session end without postNow keeps them.
    postCurrent(deadline, true, &budget);
}

void KelzoDelivery::runPassWithinTimeLimit()
{
    runPass(Deadline::in(source.postTimeoutMsecs()), true);
}

void KelzoDelivery::startPoster(bool postCurrentToo)
{
    posters.start(postCurrentToo);
}

void KelzoDelivery::waitForPosters()
{
    posters.waitForAll();
}

void KelzoDelivery::stopPosters()
{
    posters.stop();
}

void KelzoDelivery::prepareForkPosters()
{
    posters.prepareFork();
}

void KelzoDelivery::prepareForkFlows()
{
    handOverMutex.lock();
    source.prepareFork();
    currentPost.prepareFork();
    storedPost.prepareFork();
    offlineStore.prepareFork();
}

void KelzoDelivery::afterForkInParent()
{
    offlineStore.afterForkInParent();
    storedPost.afterForkInParent();
    currentPost.afterForkInParent();
    source.afterForkInParent();
    handOverMutex.unlock();
    posters.afterForkInParent();
}

void KelzoDelivery::afterForkInChild()
{
    offlineStore.afterForkInChild();
    storedPost.afterForkInChild();
    currentPost.afterForkInChild();
    // The events in flight in the parent's passes go with the parent too.
    source.afterForkInChild();
    handOverMutex.unlock();
    posters.afterForkInChild();
}
