/*
 * Formats an event's times and manages the block reference behind a snapshot. A list owns one
 * reference in m_keep, and its event pointers rely on it. Copies and sublists acquire a reference
 * of their own; moves and assignment hand the existing one over.
 */
#include "kelzoevent.h"

#include "eventclock.h"
#include "eventlog.h"

#include <utility>

QString KelzoEvent::EventTime() const
{
    return EventClock::formatTimestamp(utcMsecs);
}

QString KelzoEvent::EventLocalTime() const
{
    // An offset of 19800 s adds 19800000 ms, so the UTC formatter prints local time.
    return EventClock::formatTimestamp(utcMsecs + qint64(localOffsetSeconds) * 1000);
}

KelzoEventList::KelzoEventList(const KelzoEventList &other) : m_keep(other.m_keep), m_events(other.m_events)
{
    if (m_keep)
        EventBlock::acquire(m_keep);
}

KelzoEventList::KelzoEventList(KelzoEventList &&other) noexcept
    : m_keep(std::exchange(other.m_keep, nullptr)), m_events(std::move(other.m_events))
{
    other.m_events.clear();
}

KelzoEventList &KelzoEventList::operator=(KelzoEventList other) noexcept
{
    // The by-value parameter leaves with the old block, and its destructor releases it.
    std::swap(m_keep, other.m_keep);
    m_events.swap(other.m_events);
    return *this;
}

KelzoEventList::~KelzoEventList()
{
    EventBlock::release(m_keep);
}

void KelzoEventList::clear()
{
    m_events.clear();
    EventBlock::release(std::exchange(m_keep, nullptr));
}

// Takes over the caller's reference without acquiring, so undelivered() and mid() acquire first.
void KelzoEventList::keep(EventBlock *block)
{
    EventBlock::release(std::exchange(m_keep, block));
}

KelzoEventList KelzoEventList::undelivered() const
{
    KelzoEventList list;
    if (m_keep) {
        EventBlock::acquire(m_keep);
        list.keep(m_keep);
    }
    list.reserve(size());
    for (const KelzoEventPtr &event : m_events) {
        if (!event->posted.load(std::memory_order_acquire))
            list.m_events.push_back(event);
    }
    return list;
}


KelzoEventList KelzoEventList::mid(qint64 from, qint64 count) const
{
    KelzoEventList list;
    from = qBound<qint64>(0, from, size());
    // With 10 events, mid(8, 5) ends at min(10, 13) = 10 and yields two.
    const qint64 end = count < 0 ? size() : qMin(size(), from + count);
    if (m_keep) {
        EventBlock::acquire(m_keep);
        list.keep(m_keep);
    }
    if (from < end)
        list.m_events.assign(m_events.begin() + from, m_events.begin() + end);
    return list;
}
