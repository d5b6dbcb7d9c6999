#ifndef KELZO_SESSIONJOURNAL_H
#define KELZO_SESSIONJOURNAL_H

#include "eventjournal.h"
#include "journalmarks.h"

#include "kelzoevent.h"
#include "kelzoprofile.h"

#include <mutex>

/**
 * The logger's side of the event journal: this process's EventJournal, started at the first
 * session start that wants one, given each later session start's profile, and the recovery of the
 * orphans that other processes left in the same folder.
 *
 * Recording goes through reserve() and commit(), which take no lock. `startMutex` guards the
 * journal's start and the recovery, both run by session starts only; it comes before the store's
 * lock, which recovery takes.
 */
class SessionJournal
{
public:
    SessionJournal();
    Q_DISABLE_COPY(SessionJournal)

    /// Whether journalling has been asked for in this process (off by default for now: the
    /// environment variable KELZO_JOURNAL=1 switches it on).
    static bool wanted();

    /// Session start: starts the journal in `directory` or writes the new profile into it, then
    /// recovers the orphans there into the store. Nothing when `offlineStorage` is off.
    void sessionStarted(const QString &directory, const KelzoProfile &profile, qint64 nextEventId,
                        bool offlineStorage, int maxRowLength);

    /// The place of an event's record, empty when the journal is off or full.
    EventJournal::Slot reserve(const KelzoEventData &event);
    static void commit(const EventJournal::Slot &slot, qint64 eventId)
    {
        EventJournal::commit(slot, JournalFormat::Event, eventId);
    }

    /// The marks of delivered events with these EventIds (ascending); none without a journal.
    JournalMarks marksFor(const KelzoEventList &events) const;
    /// Notes events delivered by a post in the journal itself: a record, no store transaction.
    void notePosted(const JournalMarks &marks);

    /// In the child of a fork(): the journal, file and lock are the parent's; the child keeps its
    /// events in memory only.
    void afterForkInChild() { journal.abandon(); }

    bool isOpen() const { return journal.isOpen(); }
    quint64 id() const { return journal.id(); }

private:
    const qint64 processStart;
    std::mutex startMutex;
    bool tried = false; ///< guarded by startMutex: a journal that failed once stays off
    EventJournal journal;
};

#endif
