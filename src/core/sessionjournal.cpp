/*
 * Journals recorded events and their delivery. A session start opens the journal, or appends the
 * new profile to the open one, then runs recovery on the folder. Events pass through reserve(),
 * and marksFor() turns a batch into the id ranges that notePosted() records. Until the journal is
 * open, these three do nothing.
 */
#include "sessionjournal.h"

#include "journalcodec.h"
#include "journalrecovery.h"

#include <QDateTime>
#include <QDir>

#include <cstring>

SessionJournal::SessionJournal()
    : processStart(QDateTime::currentMSecsSinceEpoch())
{
}

bool SessionJournal::wanted()
{
    // Read once, at the first call: changing the variable later has no effect in this process.
    static const bool on = qEnvironmentVariableIntValue("KELZO_JOURNAL") == 1;
    return on;
}

void SessionJournal::sessionStarted(const QString &directory, const KelzoProfile &profile, qint64 nextEventId,
                                    bool offlineStorage, int maxRowLength)
{
    if (!offlineStorage || !wanted())
        return;
    std::lock_guard<std::mutex> lock(startMutex);
    const QByteArray profileBytes = JournalCodec::profileBytes(profile);
    if (journal.isOpen()) {
        journal.append(JournalFormat::Profile, nextEventId, profileBytes);
    } else if (!tried) {
        // Set before the open, so a failure is not retried at later starts; recovery below still
        // runs.
        tried = true;
        // The store makes its folder at its first use; the journal may come first.
        QDir().mkpath(directory);
        if (journal.open(directory, processStart, profileBytes, EventJournal::Options()))
            journal.append(JournalFormat::Profile, nextEventId, profileBytes);
    }
    JournalRecovery::recoverFolder(directory, journal.id(), maxRowLength);
}

EventJournal::Slot SessionJournal::reserve(const KelzoEventData &event)
{
    if (!journal.isOpen())
        return EventJournal::Slot();
    const EventJournal::Slot slot = journal.reserve(JournalCodec::eventSize(event));
    if (slot)
        JournalCodec::writeEvent(slot.body(), event);
    return slot;
}

void SessionJournal::notePosted(const JournalMarks &marks)
{
    if (marks.empty() || !journal.isOpen())
        return;
    // Two 8-byte ids per mark in host byte order, without the journal id: 3 marks take 48 bytes.
    QByteArray body(int(marks.size() * 16), Qt::Uninitialized);
    char *at = body.data();
    for (const JournalMark &mark : marks) {
        std::memcpy(at, &mark.firstEventId, 8);
        std::memcpy(at + 8, &mark.lastEventId, 8);
        at += 16;
    }
    journal.append(JournalFormat::Delivered, 0, body);
}

JournalMarks SessionJournal::marksFor(const KelzoEventList &events) const
{
    JournalMarks marks;
    if (!journal.isOpen())
        return marks;
    for (const KelzoEventPtr &event : events) {
        // Joins consecutive ids into one range: 5, 6, 7, 9 give 5 to 7 and 9 to 9.
        if (!marks.empty() && marks.back().lastEventId + 1 == event->EventId)
            marks.back().lastEventId = event->EventId;
        else
            marks.push_back(JournalMark{journal.id(), event->EventId, event->EventId});
    }
    return marks;
}
