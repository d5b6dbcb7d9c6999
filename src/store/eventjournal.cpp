/*
 * Appends checksummed records to a memory-mapped file from several threads without a lock. A
 * writer takes a byte range by adding to `reserved`, fills in the body and commits it, while the
 * thread in run() raises `secured` ahead of the writers and syncs what they have reserved. `base`
 * is the on switch: open() sets it once the mapping is ready, and close() and abandon() clear it
 * before the mapping goes away.
 */
#include "eventjournal.h"

#include "crc32c.h"
#include "storelog.h"

#include <QDir>
#include <QRandomGenerator>

#include <chrono>
#include <cstring>
#include <new>

namespace {

void put32(char *at, quint32 value) { std::memcpy(at, &value, 4); }
void put16(char *at, quint16 value) { std::memcpy(at, &value, 2); }
void put64(char *at, qint64 value) { std::memcpy(at, &value, 8); }

} // namespace

EventJournal::~EventJournal()
{
    close();
}

QString EventJournal::filePath() const
{
    return file.path();
}

bool EventJournal::open(const QString &directory, qint64 processStartMsecs, const QByteArray &profile,
                        const Options &options)
{
    if (isOpen() || !JournalFile::supported())
        return false;
    settings = options;
    journalId = QRandomGenerator::system()->generate64();
    const QString finalPath = QDir(directory).absoluteFilePath(JournalFormat::fileName(journalId));
    const QString newPath = finalPath + QStringLiteral(".new");
    // With the default options this is 24 MiB of a 256 MiB capacity: one step to write into before
    // the thread is asked to grow, and two in hand while it does.
    const qint64 initial = qMin(settings.capacity, 3 * settings.growStep);
    // Made under a name recovery does not look at, and renamed once locked and headed, so that no
    // other process takes a journal being made for an orphan.
    if (!file.create(newPath)) {
        qCWarning(kelzoStore, "journal: %s could not be created; events are kept in memory only",
                  qUtf8Printable(newPath));
        return false;
    }
    char *mapped = nullptr;
    // The full capacity is mapped at once, so the address stays the same while the file grows
    // beneath it and writers can keep plain pointers.
    if (!file.allocate(initial) || !(mapped = file.map(settings.capacity))) {
        qCWarning(kelzoStore, "journal: no space could be allocated or mapped for %s; events are kept in memory only",
                  qUtf8Printable(newPath));
        file.remove();
        return false;
    }
    file.prefault(0, initial);
    std::memcpy(mapped, JournalFormat::magic, 8);
    put32(mapped + 8, JournalFormat::version);
    put32(mapped + 12, 0);
    secured.store(initial, std::memory_order_relaxed);
    reserved.store(qint64(JournalFormat::prefixSize), std::memory_order_relaxed);
    // Stored after both counters, with release: a writer whose acquire load in reserve() sees the
    // mapping also sees their starting values.
    base.store(mapped, std::memory_order_release);

    QByteArray header(16, Qt::Uninitialized);
    std::memcpy(header.data(), &journalId, 8);
    put64(header.data() + 8, processStartMsecs);
    header += profile;
    // The header goes through the ordinary append path, so `base` must be set by now. It comes
    // before the rename, so a file under its final name has its header.
    if (!append(JournalFormat::Header, 0, header) || !file.rename(finalPath)) {
        qCWarning(kelzoStore, "journal: %s could not be started; events are kept in memory only",
                  qUtf8Printable(newPath));
        base.store(nullptr, std::memory_order_release);
        file.remove();
        return false;
    }
    stopping = false;
    worker = std::thread([this] { run(); });
    qCDebug(kelzoStore, "journal: %s started", qUtf8Printable(finalPath));
    return true;
}

EventJournal::Slot EventJournal::reserve(std::size_t bodyLength)
{
    char *mapped = base.load(std::memory_order_acquire);
    if (!mapped)
        return Slot();
    const qint64 size = qint64(JournalFormat::recordSize(bodyLength));
    // The addition is not taken back when the record does not fit, so `reserved` can run past
    // `secured`.
    const qint64 at = reserved.fetch_add(size, std::memory_order_relaxed);
    const qint64 end = at + size;
    const qint64 room = secured.load(std::memory_order_acquire);
    // Only the writer that turns the flag on notifies. It does so without growMutex, so the thread
    // may miss the wake; its timed wait then ends at the next sync time and finds the flag set.
    if (end > room - 2 * settings.growStep && !growWanted.exchange(true, std::memory_order_relaxed))
        wake.notify_one();
    if (end > room) {
        reportFull();
        return Slot();
    }
    Slot slot;
    slot.record = mapped + at;
    slot.bodyLength = bodyLength;
    return slot;
}

void EventJournal::commit(const Slot &slot, JournalFormat::RecordType type, qint64 eventId)
{
    char *record = slot.record;
    const quint32 size = quint32(JournalFormat::recordSize(slot.bodyLength));
    put16(record + 8, quint16(type));
    put16(record + 10, 0);
    put32(record + 12, quint32(slot.bodyLength));
    put64(record + 16, eventId);
    const std::size_t padding = size - JournalFormat::recordHeaderSize - slot.bodyLength;
    std::memset(slot.body() + slot.bodyLength, 0, padding);
    // Covers everything after the checksum field, zeroed padding included, and then the size,
    // which is not in the record yet. The body must therefore be complete before commit().
    quint32 crc = crc32c(0, record + 8, size - 8);
    crc = crc32c(crc, &size, 4);
    put32(record + 4, crc);
    // The size goes in last: until then the record reads as not there.
    reinterpret_cast<std::atomic<quint32> *>(record)->store(size, std::memory_order_release);
}

bool EventJournal::append(JournalFormat::RecordType type, qint64 eventId, const QByteArray &body)
{
    const Slot slot = reserve(std::size_t(body.size()));
    if (!slot)
        return false;
    std::memcpy(slot.body(), body.constData(), std::size_t(body.size()));
    commit(slot, type, eventId);
    return true;
}

void EventJournal::reportFull()
{
    if (!fullReported.exchange(true, std::memory_order_relaxed))
        qCWarning(kelzoStore, "journal: %s has no more space secured; further events are kept in memory only",
                  qUtf8Printable(file.path()));
}

void EventJournal::run()
{
    qint64 syncedTo = 0;
    const auto interval = std::chrono::milliseconds(settings.syncIntervalMsecs);
    auto nextSync = std::chrono::steady_clock::now() + interval;
    bool growing = true;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(growMutex);
            wake.wait_until(lock, nextSync, [this] { return stopping || growWanted.load(std::memory_order_relaxed); });
            if (stopping)
                break;
        }
        // Cleared before the offsets are read, so that a writer passing the mark during the growth
        // below can ask again.
        growWanted.store(false, std::memory_order_relaxed);
        for (;;) {
            const qint64 room = secured.load(std::memory_order_relaxed);
            // With the default 8 MiB step and 24 MiB secured, 9 MiB reserved is past the 8 MiB
            // mark; growing to 32 MiB moves the mark to 16 MiB and the loop ends. After one failed
            // allocation `growing` stays false and no more are tried.
            if (!growing || room >= settings.capacity
                || reserved.load(std::memory_order_relaxed) <= room - 2 * settings.growStep)
                break;
            const qint64 next = qMin(settings.capacity, room + settings.growStep);
            if (file.allocate(next)) {
                file.prefault(room, next - room);
                // Published only once allocated and faulted in, since writers touch the new range
                // as soon as they see this value.
                secured.store(next, std::memory_order_release);
            } else {
                growing = false;
                qCWarning(kelzoStore, "journal: %s could not grow (disk full?); events past its end are kept in memory only",
                          qUtf8Printable(file.path()));
            }
        }
        if (std::chrono::steady_clock::now() >= nextSync) {
            // Capped at the secured size, as refused reservations count in `reserved` too.
            const qint64 written = qMin(reserved.load(std::memory_order_relaxed), secured.load(std::memory_order_relaxed));
            // After a failed sync `syncedTo` stays put, so the next interval tries the same range
            // again.
            if (written > syncedTo && file.sync(syncedTo, written - syncedTo))
                syncedTo = written;
            nextSync = std::chrono::steady_clock::now() + interval;
        }
    }
}

void EventJournal::abandon()
{
    base.store(nullptr, std::memory_order_release);
    // Never joined nor destroyed: it does not run here. Placed in static storage, since a child
    // of a threaded process should not allocate.
    alignas(std::thread) static unsigned char parked[sizeof(std::thread)];
    // Destroying a joinable std::thread ends the process; moving it out leaves `worker` empty, so
    // a later close() skips the join.
    if (worker.joinable())
        new (parked) std::thread(std::move(worker));
    file.close();
}

void EventJournal::close(bool removeFile)
{
    if (worker.joinable()) {
        {
            // Set under the mutex, so the thread cannot miss it between testing its condition and
            // going to sleep.
            std::lock_guard<std::mutex> lock(growMutex);
            stopping = true;
        }
        wake.notify_one();
        // The thread syncs through the mapping, so it must have ended before the file is closed.
        // Writers must be done with their slots by then too, as these point into the same memory.
        worker.join();
    }
    base.store(nullptr, std::memory_order_release);
    if (removeFile)
        file.remove();
    else
        file.close();
}
