#ifndef KELZO_EVENTLOG_H
#define KELZO_EVENTLOG_H

#include "kelzoevent.h"

#include <atomic>
#include <cstddef>
#include <mutex>

/**
 * A run of consecutive events, recorded in place. Blocks are chained from the oldest to the newest
 * and reference-counted: the event log holds the oldest block it still needs, every block holds
 * its successor, and a KelzoEventList holds the first block it reads. So a snapshot keeps what it
 * reads alive without counting each block, and releasing delivered blocks never waits for a reader.
 */
class EventBlock
{
public:
    // Every recorded text is one word on either Qt version.
    static_assert(sizeof(KelzoEvent) <= 88, "an event is kept within 88 bytes");
    static constexpr int capacity = 512;

    explicit EventBlock(qint64 firstEventId) : firstId(firstEventId) {}
    /// A block for later use, its memory already written once: the page faults of fresh memory
    /// happen here, outside the list lock, rather than in the appends that fill it.
    static EventBlock *prepared();
    ~EventBlock();
    Q_DISABLE_COPY(EventBlock)

    KelzoEvent *slot(int index) { return reinterpret_cast<KelzoEvent *>(storage) + index; }

    /// Adds a reference for a holder that copies one it already has.
    static void acquire(EventBlock *block) { block->refs.fetch_add(1, std::memory_order_relaxed); }
    /// Drops one reference; blocks left without one are freed, walking the chain rather than
    /// recursing, so a long run of released blocks needs no deep stack.
    static void release(EventBlock *block);

    qint64 firstId;                       ///< EventId of slot 0
    int used = 0;                         ///< slots taken by appends; written under the log's list lock
    int delivered = 0;                    ///< events marked delivered; under the log's delivery lock
    std::atomic<EventBlock *> next{nullptr};

private:
    std::atomic<int> refs{1};
    alignas(KelzoEvent) unsigned char storage[sizeof(KelzoEvent) * capacity];
};

/**
 * The logger's event list: the undelivered events in recording order, and the delivered ones of
 * blocks not yet released.
 *
 * Locks, in the order they are taken:
 * - `deliveryMutex` guards the delivery flags' transitions (taking events in flight, marking them
 *   delivered or giving them back) and the release of delivered blocks. It is held for work that
 *   grows with the number of events; recording never takes it.
 * - `listMutex` (the event list lock) guards the chain's ends and the next EventId. Every section
 *   under it is constant time: an append takes its EventId and slot and moves the event in
 *   there; a snapshot reads the chain's ends there.
 * Readers walk the events up to the end they read without any lock: an event never changes after
 * its append except its atomic delivery flags.
 */
class EventLog
{
public:
    /// `firstEventId` numbers the first event appended (tests of long runs start past 2^31).
    explicit EventLog(qint64 firstEventId = 0);
    ~EventLog();
    Q_DISABLE_COPY(EventLog)

    /// Appends an event and returns its EventId.
    qint64 append(KelzoEventData &&data);

    /// Every event the log still holds, delivered or not, in recording order.
    KelzoEventList snapshot() const;

    /// Takes the undelivered events that no other flow has in flight and marks them in flight.
    KelzoEventList takePending();
    /// Marks taken events delivered, releasing blocks whose events are all delivered, or gives
    /// them back undelivered.
    void finishPending(const KelzoEventList &pending, bool delivered);

    /// The next event's EventId: the first EventId plus the number of events appended.
    qint64 nextEventId() const;

    /// Around fork(): both locks are taken before the fork, so that no append or delivery of
    /// another thread is half done in the child, and released in the parent after it ...
    void prepareFork();
    void afterForkInParent();
    /// ... and in the child, where every event recorded before the fork (in flight in a pass of
    /// the parent's or not) is the parent's to deliver: it counts as delivered here. EventIds go
    /// on from the fork point.
    void afterForkInChild();

private:
    mutable std::mutex deliveryMutex;
    // What every append writes has cache lines of its own, shared with nothing that recording
    // threads only read (the logger's settings, say), so that those reads do not miss.
    alignas(64) mutable std::mutex listMutex;
    EventBlock *head;   ///< oldest block still held; one reference owned by the log
    EventBlock *tail;   ///< block appends go to; kept alive by the chain from head
    qint64 nextId;
    EventBlock *spare = nullptr;  ///< the next tail, prepared outside the lock; owned by the log
    bool spareComing = false;     ///< an append is preparing the spare
    alignas(64) char endOfAppendLines = 0;
};

#endif
