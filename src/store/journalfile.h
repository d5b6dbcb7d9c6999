#ifndef KELZO_JOURNALFILE_H
#define KELZO_JOURNALFILE_H

#include <QByteArray>
#include <QString>
#include <QtGlobal>

/**
 * One journal file as the operating system holds it: open and locked by one process at a time
 * (the lock is what tells a live journal from an orphan), grown by allocating disk space for it,
 * mapped for writing, synced, read and removed. Every call reports failure by its result and
 * never raises a signal: space is allocated before any page of it is touched through the mapping.
 *
 * On POSIX systems the lock is flock() on the file itself, released by the kernel when its owner
 * dies however it dies. On Windows every call fails, so the journal stays off there.
 */
class JournalFile
{
public:
    JournalFile() = default;
    ~JournalFile();
    Q_DISABLE_COPY(JournalFile)

    /// Whether this platform has journal files at all.
    static bool supported();

    /// Creates the file at `path` (it must not exist) and locks it.
    bool create(const QString &path);
    enum class Claim { Claimed, Busy, Gone, Failed };
    /// Opens an existing file and locks it if no one holds it: Busy when its owner lives, Gone
    /// when the file was removed meanwhile (by another process that recovered it).
    Claim claim(const QString &path);
    /// Gives the file another name; the lock stays.
    bool rename(const QString &newPath);

    /// Secures disk space up to `size` bytes; false when the disk is full or the call refused.
    bool allocate(qint64 size);
    /// Maps `length` bytes for reading and writing (only allocated bytes may be touched).
    char *map(qint64 length);
    /// Faults in the mapped pages of [from, from + length), which must be allocated, for writing,
    /// without changing their bytes: the writers' first touch of a page then costs no page fault.
    void prefault(qint64 from, qint64 length);
    /// Writes the mapped bytes in [from, from + length) to disk and waits for them.
    bool sync(qint64 from, qint64 length);
    /// The file's whole content, at most `limit` bytes of it.
    QByteArray read(qint64 limit);
    qint64 size() const;
    /// Removes the file while still holding its lock, then closes it.
    bool remove();
    void close();
    bool isOpen() const { return fd >= 0; }
    const QString &path() const { return filePath; }

private:
    QString filePath;
    int fd = -1;
    char *mapped = nullptr;
    qint64 mappedLength = 0;
};

#endif
