/*
 * Moves the events of leftover journal files into the store. recoverFolder hands each matching
 * file but its own to recoverFile, which claims it, gathers profiles and delivery marks in a first
 * pass over the records, and reads the uncovered events in a second. The events are then sorted
 * and cut into runs, which storeRun turns into rows. Two passes are needed because a mark or
 * profile may come later in the file than the events it concerns.
 */
#include "journalrecovery.h"

#include "journalcodec.h"

#include "batchwriter.h"

#include "eventlog.h"

#include "journalfile.h"
#include "journalformat.h"
#include "journalreader.h"
#include "kelzodatabase.h"
#include "storelog.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace {

struct Recovered
{
    qint64 eventId = 0;
    int profile = 0; ///< index into the journal's profiles
    KelzoEventData data;
};

// Both ends of a mark count: one from 5 to 9 covers 5 and 9. The journal id in the mark is not
// compared, so the marks passed in must all belong to the journal being read.
bool covered(const JournalMarks &marks, qint64 eventId)
{
    return std::any_of(marks.begin(), marks.end(), [eventId](const JournalMark &mark) {
        return mark.firstEventId <= eventId && eventId <= mark.lastEventId;
    });
}

// Stores `count` events from `from` on of one run (consecutive EventIds, one profile) as one row,
// or as several where the text is longer than a row may be. False when the store refused a row.
bool storeRun(const QString &folder, quint64 journal, const KelzoProfile &profile, const KelzoEventList &run,
              qint64 from, qint64 count, int maxRowLength, int *stored)
{
    // The range is counted in positions within the run, not in EventIds.
    const KelzoEventList part = run.mid(from, count);
    const QString text = BatchWriter::write(profile, part);
    // The length is known only once the text is written, so a text that is too long is thrown away
    // and each half written anew: 5 events become 2 and 3. A single event is stored however long
    // it is, which ends the recursion.
    if (text.size() > maxRowLength && count > 1) {
        const qint64 half = count / 2;
        return storeRun(folder, journal, profile, run, from, half, maxRowLength, stored)
            && storeRun(folder, journal, profile, run, from + half, count - half, maxRowLength, stored);
    }
    // The first and last id describe the whole part only because a run has no gaps; with a gap,
    // the mark would also cover an event that was never stored.
    const JournalMarks marks{JournalMark{journal, part.first()->EventId, part.last()->EventId}};
    if (text.isEmpty() || KelzoDatabase(nullptr, folder).insertBatch(text, marks) == -1)
        return false;
    *stored += int(count);
    return true;
}

void setAside(JournalFile &file, const char *why, JournalRecovery::Outcome *outcome)
{
    // The added suffix takes the file out of the pattern recoverFolder lists, so later starts pass
    // it by. If the rename fails, nothing is counted and the name stays as it was.
    const QString aside = file.path() + QStringLiteral(".aside");
    if (file.rename(aside)) {
        ++outcome->setAside;
        qCWarning(kelzoStore, "journal: %s is %s; set aside", qUtf8Printable(aside), why);
    }
    file.close();
}

quint64 idFromName(const QString &name)
{
    // Takes the 16 characters after the prefix as hex: "KelzoJournal-00000000000000ff.kzj" gives
    // 255. Text that is not a hex number gives 0.
    const QString hex = name.mid(int(qstrlen("KelzoJournal-")), 16);
    return hex.toULongLong(nullptr, 16);
}

void recoverFile(const QString &folder, const QString &path, int maxRowLength, JournalRecovery::Outcome *outcome)
{
    JournalFile file;
    if (file.claim(path) != JournalFile::Claim::Claimed)
        return;
    // Bounded by the most a journal grows to, and a little more: a larger file is no journal.
    const QByteArray content = file.read(qint64(512) * 1024 * 1024);
    const JournalReader reader(content);
    if (reader.verdict() == JournalReader::Verdict::OtherVersion) {
        setAside(file, "of another format version", outcome);
        return;
    }
    if (reader.verdict() != JournalReader::Verdict::Journal) {
        setAside(file, "not a journal that can be read", outcome);
        return;
    }

    // The id from the name is only a fallback; a header record with a long enough body replaces it
    // below.
    quint64 journal = idFromName(QFileInfo(path).fileName());
    // Each profile is paired with the event id from which it applies.
    std::vector<std::pair<qint64, KelzoProfile>> profiles;
    JournalMarks posted; // what the journal says its posts delivered
    for (const JournalReader::Record &record : reader.records()) {
        // The journal's id fills the first 8 bytes and the profile starts at byte 16, so a shorter
        // body can't hold both.
        if (record.type == JournalFormat::Header && record.bodyLength >= 16) {
            std::memcpy(&journal, reader.bodyData(record), 8);
            KelzoProfile profile;
            if (JournalCodec::readProfile(reader.body(record).mid(16), &profile))
                profiles.emplace_back(record.eventId, profile);
        } else if (record.type == JournalFormat::Delivered) {
            const char *at = reader.bodyData(record);
            // Each pair of ids takes 16 bytes. An incomplete pair at the end is ignored: a body of
            // 40 bytes gives two marks.
            for (int i = 0; i + 16 <= record.bodyLength; i += 16) {
                JournalMark mark{journal, 0, 0};
                std::memcpy(&mark.firstEventId, at + i, 8);
                std::memcpy(&mark.lastEventId, at + i + 8, 8);
                posted.push_back(mark);
            }
        } else if (record.type == JournalFormat::Profile) {
            KelzoProfile profile;
            if (JournalCodec::readProfile(reader.body(record), &profile))
                profiles.emplace_back(record.eventId, profile);
        }
    }
    // Events index into this list even when no profile could be read, so it must not be empty.
    if (profiles.empty())
        profiles.emplace_back(0, KelzoProfile());
    // Stable, so that of two profiles with the same id the one later in the file stays last and
    // wins the search below.
    std::stable_sort(profiles.begin(), profiles.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });

    JournalMarks marks;
    // Without the store's marks, events stored by an earlier attempt could not be told apart and
    // would be stored twice.
    if (!KelzoDatabase(nullptr, folder).journalMarks(journal, &marks)) {
        qCWarning(kelzoStore, "journal: the store could not be read; %s is left for a later session start",
                  qUtf8Printable(path));
        return;
    }
    marks.insert(marks.end(), posted.begin(), posted.end());

    std::vector<Recovered> events;
    for (const JournalReader::Record &record : reader.records()) {
        if (record.type != JournalFormat::Event || covered(marks, record.eventId))
            continue;
        Recovered event;
        event.eventId = record.eventId;
        // Picks the last profile that starts at or before the event: with profiles from 1 and 10,
        // event 9 gets the first and event 10 the second. An event before the first profile keeps
        // index 0.
        for (size_t i = 0; i < profiles.size() && profiles[i].first <= record.eventId; ++i)
            event.profile = int(i);
        // A body that passed its checksum yet does not read as an event is left out like a torn one.
        if (JournalCodec::readEvent(reader.bodyData(record), size_t(record.bodyLength), &event.data))
            events.push_back(std::move(event));
    }
    // Sorted first because unique only compares neighbours, and the runs below need ascending ids.
    std::sort(events.begin(), events.end(), [](const Recovered &a, const Recovered &b) { return a.eventId < b.eventId; });
    events.erase(std::unique(events.begin(), events.end(),
                             [](const Recovered &a, const Recovered &b) { return a.eventId == b.eventId; }),
                 events.end());

    int stored = 0;
    size_t runStart = 0;
    // Runs one step past the last event to close the final run. Ids 4, 5 and 7 with one profile
    // give the runs 4 to 5 and 7; a change of profile also ends a run. With no events left, the
    // loop is skipped and the file is still removed.
    for (size_t i = 1; i <= events.size(); ++i) {
        if (i < events.size() && events[i].eventId == events[i - 1].eventId + 1
            && events[i].profile == events[runStart].profile)
            continue;
        EventLog run(events[runStart].eventId);
        for (size_t k = runStart; k < i; ++k)
            run.append(std::move(events[k].data));
        if (!storeRun(folder, journal, profiles[size_t(events[runStart].profile)].second, run.snapshot(), 0, qint64(i - runStart),
                      maxRowLength, &stored)) {
            // Runs stored before the failure keep their marks, so the next attempt skips them and
            // goes on with the rest.
            qCWarning(kelzoStore, "journal: storing the events of %s failed; it is left for a later session start",
                      qUtf8Printable(path));
            return;
        }
        runStart = i;
    }
    // The file goes before its marks. In the other order, a process ending in between would leave
    // a journal whose stored events no longer look stored.
    file.remove();
    // Its marks were only for this file's recovery.
    KelzoDatabase(nullptr, folder).forgetJournal(journal);
    ++outcome->journals;
    outcome->events += stored;
    outcome->damagedRecords += reader.damagedRecords();
    qCDebug(kelzoStore, "journal: %s recovered: %d events stored, %d damaged records skipped", qUtf8Printable(path),
            stored, reader.damagedRecords());
}

} // namespace

JournalRecovery::Outcome JournalRecovery::recoverFolder(const QString &directory, quint64 ownId, int maxRowLength)
{
    Outcome outcome;
    const QDir folder(directory);
    const QString own = JournalFormat::fileName(ownId);
    const QStringList names = folder.entryList({QStringLiteral("KelzoJournal-*.kzj")}, QDir::Files, QDir::Name);
    for (const QString &name : names) {
        // The own journal is recognised by name alone, before any attempt to claim it.
        if (name != own)
            recoverFile(directory, folder.absoluteFilePath(name), maxRowLength, &outcome);
    }
    return outcome;
}
