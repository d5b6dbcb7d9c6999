#include "eventlog.h"

#include <algorithm>
#include <thread>

EventBlock::~EventBlock()
{
    for (int i = 0; i < used; ++i)
        slot(i)->~KelzoEvent();
}

EventBlock *EventBlock::prepared()
{
    auto *block = new EventBlock(0);
    // One write per page is what makes the system map it.
    constexpr size_t page = 4096;
    for (size_t at = 0; at < sizeof(block->storage); at += page)
        block->storage[at] = 0;
    return block;
}

void EventBlock::release(EventBlock *block)
{
    while (block) {
        // acq_rel: the holder that frees a block sees every write made by the holders before it.
        if (block->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        EventBlock *const next = block->next.load(std::memory_order_acquire);
        delete block;
        block = next;
    }
}

EventLog::EventLog(qint64 firstEventId)
    : head(new EventBlock(firstEventId)), tail(head), nextId(firstEventId)
{
}

EventLog::~EventLog()
{
    EventBlock::release(head);
    delete spare;
}

namespace {

inline void relaxCpu()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
}

// An append holds the list lock for a few nanoseconds, far less than putting a thread to sleep
// and waking it costs: with several threads recording at once, a short spin for the lock keeps
// them off the futex. After the spin it waits as any lock does.
void lockForAppend(std::unique_lock<std::mutex> &lock)
{
    for (int spin = 0; spin < 64; ++spin) {
        if (lock.try_lock())
            return;
        relaxCpu();
    }
    lock.lock();
}

} // namespace

qint64 EventLog::append(KelzoEventData &&data)
{
    qint64 id;
    bool prepareSpare = false;
    {
        std::unique_lock<std::mutex> lock(listMutex, std::defer_lock);
        lockForAppend(lock);
        if (tail->used == EventBlock::capacity) {
            // The new block's first reference is the link from its predecessor. Without a spare
            // (appends outran its preparation), the block is made here, under the lock.
            EventBlock *block = std::exchange(spare, nullptr);
            if (block)
                block->firstId = nextId;
            else
                block = new EventBlock(nextId);
            tail->next.store(block, std::memory_order_release);
            tail = block;
        }
        id = nextId++;
        // Made here, under the lock: a handful of moves, no allocation, no atomic operation. The
        // writes then travel with the lock from thread to thread, as the list's ends do, rather
        // than a second time for each event; and a reader that takes the lock after this append
        // sees the event complete.
        new (tail->slot(tail->used)) KelzoEvent(id, std::move(data));
        ++tail->used;
        // Half way through a block, one append prepares the next one.
        if (tail->used == EventBlock::capacity / 2 && !spare && !spareComing) {
            spareComing = true;
            prepareSpare = true;
        }
    }
    if (prepareSpare) {
        EventBlock *block = nullptr;
        try {
            block = EventBlock::prepared();
        } catch (...) {
            // The event is recorded; the block will be made when it is needed.
        }
        EventBlock *unused = nullptr;
        {
            std::lock_guard<std::mutex> lock(listMutex);
            spareComing = false;
            if (spare)
                unused = block;
            else
                spare = block;
        }
        delete unused;
    }
    return id;
}

KelzoEventList EventLog::snapshot() const
{
    EventBlock *first;
    qint64 end;
    {
        std::lock_guard<std::mutex> lock(listMutex);
        first = head;
        EventBlock::acquire(first);
        end = nextId;
    }

    // Every event below `end` was made, and every link up to its block, before the lock above was
    // taken.
    KelzoEventList list;
    list.keep(first);
    list.reserve(end - first->firstId);
    EventBlock *block = first;
    for (qint64 id = first->firstId; id < end;) {
        const int count = int(std::min<qint64>(EventBlock::capacity, end - id));
        for (int i = 0; i < count; ++i)
            list.append(block->slot(i));
        id += count;
        if (id < end)
            block = block->next.load(std::memory_order_acquire);
    }
    return list;
}

KelzoEventList EventLog::takePending()
{
    std::lock_guard<std::mutex> lock(deliveryMutex);
    KelzoEventList pending = snapshot();
    auto kept = pending.m_events.begin();
    for (const KelzoEventPtr &event : pending.m_events) {
        if (event->posted.load(std::memory_order_relaxed) || event->inFlight.load(std::memory_order_relaxed))
            continue;
        event->inFlight.store(true, std::memory_order_relaxed);
        *kept++ = event;
    }
    pending.m_events.erase(kept, pending.m_events.end());
    return pending;
}

void EventLog::finishPending(const KelzoEventList &pending, bool delivered)
{
    if (pending.isEmpty())
        return;
    EventBlock *released = nullptr;
    {
        std::lock_guard<std::mutex> lock(deliveryMutex);
        EventBlock *block = pending.m_keep;
        for (const KelzoEventPtr &event : pending.m_events) {
            event->inFlight.store(false, std::memory_order_relaxed);
            if (!delivered)
                continue;
            // Release: a reader that sees the flag set also sees the event as it was delivered.
            if (event->posted.exchange(true, std::memory_order_release))
                continue;
            while (event->EventId >= block->firstId + EventBlock::capacity)
                block = block->next.load(std::memory_order_acquire);
            ++block->delivered;
        }
        if (!delivered)
            return;

        // Blocks whose events are all delivered leave the front of the chain; the block appends
        // go to always stays. `head` only changes under both locks, so reading it here is safe.
        EventBlock *newHead = head;
        while (newHead->delivered == EventBlock::capacity) {
            EventBlock *const next = newHead->next.load(std::memory_order_acquire);
            if (!next)
                break;
            newHead = next;
        }
        if (newHead != head) {
            EventBlock::acquire(newHead);
            std::lock_guard<std::mutex> listLock(listMutex);
            released = head;
            head = newHead;
        }
    }
    // Freeing the events happens here, with no lock held; a snapshot that still reads them keeps
    // them until it goes.
    EventBlock::release(released);
}

qint64 EventLog::nextEventId() const
{
    std::lock_guard<std::mutex> lock(listMutex);
    return nextId;
}

void EventLog::prepareFork()
{
    deliveryMutex.lock();
    listMutex.lock();
}

void EventLog::afterForkInParent()
{
    listMutex.unlock();
    deliveryMutex.unlock();
}

void EventLog::afterForkInChild()
{
    listMutex.unlock();
    deliveryMutex.unlock();
    KelzoEventList parents;
    {
        std::lock_guard<std::mutex> lock(deliveryMutex);
        parents = snapshot();
        parents.m_events.erase(std::remove_if(parents.m_events.begin(), parents.m_events.end(),
                                              [](const KelzoEventPtr &event) {
                                                  return event->posted.load(std::memory_order_relaxed);
                                              }),
                               parents.m_events.end());
    }
    finishPending(parents, true);
}
