#include "eventlog.h"

#include <algorithm>
#include <cstring>

EventBlock::~EventBlock()
{
    for (int i = 0; i < used; ++i)
        slot(i)->~KelzoEvent();
}

EventBlock *EventBlock::prepared()
{
    auto *block = new EventBlock(0);
    std::memset(block->storage, 0, sizeof(block->storage));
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

EventLog::EventLog() : head(new EventBlock(0)), tail(head)
{
}

EventLog::~EventLog()
{
    EventBlock::release(head);
    delete spare;
}

qint64 EventLog::append(KelzoEventData &&data)
{
    qint64 id;
    bool prepareSpare = false;
    {
        std::lock_guard<std::mutex> lock(listMutex);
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
        id = nextId;
        new (tail->slot(tail->used)) KelzoEvent(id, std::move(data));
        ++tail->used;
        ++nextId;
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

    // Every event below `end` was constructed, and every link up to its block made, before the
    // lock above was taken; nothing of that changes any more.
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

void EventLog::startIdsAt(qint64 firstId)
{
    std::lock_guard<std::mutex> lock(listMutex);
    Q_ASSERT(head == tail && tail->used == 0);
    if (head != tail || tail->used != 0)
        return;
    head->firstId = firstId;
    nextId = firstId;
}
