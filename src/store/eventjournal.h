#ifndef KELZO_EVENTJOURNAL_H
#define KELZO_EVENTJOURNAL_H

#include "journalfile.h"
#include "journalformat.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

/**
 * This process's append journal of recorded events, a file beside the store: what a kill, a crash
 * or a power cut would otherwise take with the process's memory. Records are placed into a
 * mapped region that a background thread keeps allocated ahead of the writers, so a writer only
 * touches space already secured on disk; a record that would not fit the secured space is left
 * out (its event stays in memory only) and the journal says so once.
 *
 * Writers reserve their record's place with one atomic addition and write it without any lock:
 * appending is constant time and never waits for the thread's allocation or sync. The thread
 * syncs the written range every sync interval, which bounds what a power cut loses; a kill loses
 * nothing that was committed, since the page cache outlives the process.
 *
 * `growMutex` guards the thread's wake-up and stop request only; writers never take it.
 */
class EventJournal
{
public:
    struct Options
    {
        int syncIntervalMsecs = 2000;
        /// Most bytes the file grows to (address space reserved up front).
        qint64 capacity = qint64(sizeof(void *) >= 8 ? 256 : 32) * 1024 * 1024;
        /// Bytes the thread allocates (and faults in) at a time; it keeps two steps secured ahead
        /// of the writers.
        qint64 growStep = 8 * 1024 * 1024;
    };

    EventJournal() = default;
    /// Stops the thread and closes the file, which stays for the next process's recovery.
    ~EventJournal();
    Q_DISABLE_COPY(EventJournal)

    /// Creates a journal with a new random id in `directory`, with a header of the process start
    /// and `profile`. False, with the reason said once on "kelzo.store", when it cannot be made.
    bool open(const QString &directory, qint64 processStartMsecs, const QByteArray &profile,
              const Options &options);
    bool isOpen() const { return base.load(std::memory_order_acquire) != nullptr; }
    quint64 id() const { return journalId; }
    QString filePath() const;

    /// A record's reserved place: write the body there, then commit().
    struct Slot
    {
        char *record = nullptr;
        std::size_t bodyLength = 0;
        char *body() const { return record + JournalFormat::recordHeaderSize; }
        explicit operator bool() const { return record != nullptr; }
    };
    /// A place for a record of `bodyLength` bytes; empty when the journal is off or full.
    Slot reserve(std::size_t bodyLength);
    /// Completes the record: a kill after this returns leaves it readable.
    static void commit(const Slot &slot, JournalFormat::RecordType type, qint64 eventId);
    /// Appends a whole record; false when it was left out.
    bool append(JournalFormat::RecordType type, qint64 eventId, const QByteArray &body);

    /// Stops and closes; with `removeFile` the file is removed too (its events are all kept
    /// elsewhere).
    void close(bool removeFile = false);

    /// In the child of a fork(): stops using the parent's journal without touching it (its file,
    /// lock and thread are the parent's; the child has no such thread to join).
    void abandon();

    /// Bytes reserved so far, prefix included.
    qint64 reservedBytes() const { return reserved.load(std::memory_order_relaxed); }

private:
    void run();
    void reportFull();

    JournalFile file;
    Options settings;
    quint64 journalId = 0;
    std::atomic<char *> base{nullptr};
    std::atomic<qint64> secured{0};  ///< bytes allocated on disk, readable through the mapping
    std::atomic<bool> fullReported{false};
    std::atomic<bool> growWanted{false};
    // The writers' offset has a cache line of its own: every append changes it.
    alignas(64) std::atomic<qint64> reserved{0};
    alignas(64) std::mutex growMutex; ///< guards `stopping` and the thread's wake-ups; a leaf lock
    std::condition_variable wake;
    bool stopping = false;
    std::thread worker;
};

#endif
