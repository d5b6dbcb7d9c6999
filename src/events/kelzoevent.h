#ifndef KELZO_KELZOEVENT_H
#define KELZO_KELZOEVENT_H

#include "eventparameter.h"
#include "sharedtext.h"

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <vector>

/// What a recording call fills in; the event list adds the id and the delivery flags.
struct KelzoEventData
{
    SharedText EventName;
    SharedText EventDetail;
    SharedText EventValue;
    qint64 utcMsecs = 0;           ///< recording instant, milliseconds since the epoch (UTC)
    qint32 localOffsetSeconds = 0; ///< local time minus UTC at that instant
    qint32 ErrorLevel = 0;
    SharedText ErrorId;
    SharedText OperatorConnectionType;
    EventParameterList EventParameters;
    qint32 ConnectionType = -1;
};

/**
 * One recorded event, living in a block of the logger's event list. Every field but the delivery
 * flags is set when the event is appended and never changes, so a snapshot can read it without
 * the list lock.
 *
 * `EventId` counts the events recorded before this one, in 64 bits: it never wraps, and past
 * 2^31 - 1 it goes on as 2147483648, 2147483649, ... in the batch text.
 *
 * The two time texts are kept as the UTC instant plus the local offset in force at that instant and
 * formatted when asked for: same texts, no per-event allocation on the recording path.
 */
struct KelzoEvent : KelzoEventData
{
    KelzoEvent(qint64 id, KelzoEventData &&data) : KelzoEventData(std::move(data)), EventId(id) {}
    Q_DISABLE_COPY(KelzoEvent)

    // Changed only by the delivery side under the event list's delivery lock; read anywhere.
    // Declared first, so that they fill the padding at the end of the recorded fields.
    std::atomic<bool> posted{false};   ///< delivered (posted or stored offline); never set back
    std::atomic<bool> inFlight{false}; ///< taken by a delivery flow that has not finished yet

    const qint64 EventId;

    QString EventTime() const;      ///< "yyyy-MM-ddThh:mm:ss.zzz" in UTC
    QString EventLocalTime() const; ///< the same instant in local time
};

/// A pointer to an event held by a KelzoEventList; valid for as long as that list lives.
class KelzoEventPtr
{
public:
    KelzoEventPtr() = default;
    explicit KelzoEventPtr(KelzoEvent *event) : m_event(event) {}
    KelzoEvent *operator->() const { return m_event; }
    KelzoEvent &operator*() const { return *m_event; }
    KelzoEvent *get() const { return m_event; }
    explicit operator bool() const { return m_event != nullptr; }

private:
    KelzoEvent *m_event = nullptr;
};

class EventBlock;

/**
 * A snapshot of events in recording order. It keeps the blocks that hold them alive, so its
 * events stay readable after the list has released them as delivered.
 */
class KelzoEventList
{
public:
    KelzoEventList() = default;
    KelzoEventList(const KelzoEventList &other);
    KelzoEventList(KelzoEventList &&other) noexcept;
    KelzoEventList &operator=(KelzoEventList other) noexcept;
    ~KelzoEventList();

    qint64 size() const { return qint64(m_events.size()); }
    bool isEmpty() const { return m_events.empty(); }
    KelzoEventPtr at(qint64 i) const { return m_events[size_t(i)]; }
    KelzoEventPtr operator[](qint64 i) const { return m_events[size_t(i)]; }
    KelzoEventPtr first() const { return m_events.front(); }
    KelzoEventPtr last() const { return m_events.back(); }
    std::vector<KelzoEventPtr>::const_iterator begin() const { return m_events.begin(); }
    std::vector<KelzoEventPtr>::const_iterator end() const { return m_events.end(); }

    void reserve(qint64 count) { m_events.reserve(size_t(count)); }
    void clear();

    /// The events of this list whose `posted` flag is false, sharing its blocks.
    KelzoEventList undelivered() const;
    /// `count` events from position `from` (all the rest for a negative count), sharing its blocks.
    KelzoEventList mid(qint64 from, qint64 count = -1) const;

private:
    friend class EventLog;
    void keep(EventBlock *block);
    void append(KelzoEvent *event) { m_events.emplace_back(event); }

    EventBlock *m_keep = nullptr; // one reference; later blocks are kept by their predecessors
    std::vector<KelzoEventPtr> m_events;
};

#endif
