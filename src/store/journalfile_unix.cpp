#include "journalfile.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

} // namespace

JournalFile::~JournalFile()
{
    close();
}

bool JournalFile::supported()
{
    return true;
}

bool JournalFile::create(const QString &path)
{
    close();
    const int made = ::open(native(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (made < 0)
        return false;
    if (::flock(made, LOCK_EX | LOCK_NB) != 0) {
        ::close(made);
        ::unlink(native(path).constData());
        return false;
    }
    fd = made;
    filePath = path;
    return true;
}

JournalFile::Claim JournalFile::claim(const QString &path)
{
    close();
    const QByteArray name = native(path);
    const int opened = ::open(name.constData(), O_RDWR | O_CLOEXEC);
    if (opened < 0)
        return errno == ENOENT ? Claim::Gone : Claim::Failed;
    if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        ::close(opened);
        return busy ? Claim::Busy : Claim::Failed;
    }
    // A process that recovered the file removes it while holding the lock: what this one locked
    // may be a file no longer in the folder.
    struct stat held;
    struct stat named;
    if (::fstat(opened, &held) != 0 || ::stat(name.constData(), &named) != 0 || held.st_ino != named.st_ino
        || held.st_dev != named.st_dev) {
        ::close(opened);
        return Claim::Gone;
    }
    fd = opened;
    filePath = path;
    return Claim::Claimed;
}

bool JournalFile::rename(const QString &newPath)
{
    if (fd < 0 || ::rename(native(filePath).constData(), native(newPath).constData()) != 0)
        return false;
    filePath = newPath;
    return true;
}

bool JournalFile::allocate(qint64 size)
{
    if (fd < 0)
        return false;
    // posix_fallocate writes the blocks itself where the file system has no fallocate(), so the
    // space is secured either way; it answers ENOSPC on a full disk instead of a later SIGBUS.
    return ::posix_fallocate(fd, 0, off_t(size)) == 0;
}

char *JournalFile::map(qint64 length)
{
    if (fd < 0 || mapped)
        return nullptr;
    void *at = ::mmap(nullptr, size_t(length), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED)
        return nullptr;
    mapped = static_cast<char *>(at);
    mappedLength = length;
    return mapped;
}

void JournalFile::prefault(qint64 from, qint64 length)
{
    if (!mapped || length <= 0)
        return;
    const qint64 page = ::sysconf(_SC_PAGESIZE);
    const qint64 start = from / page * page;
#ifdef MADV_POPULATE_WRITE
    if (::madvise(mapped + start, size_t(from + length - start), MADV_POPULATE_WRITE) == 0)
        return;
#endif
    // Older kernels: an atomic addition of 0 to one word per page is a write fault that leaves
    // the page as it is, even where a writer is writing the same word at that moment.
    for (qint64 at = start; at < from + length; at += page)
        reinterpret_cast<std::atomic<quint64> *>(mapped + at)->fetch_add(0, std::memory_order_relaxed);
}

bool JournalFile::sync(qint64 from, qint64 length)
{
    if (!mapped || length <= 0)
        return true;
    const qint64 page = ::sysconf(_SC_PAGESIZE);
    const qint64 start = from / page * page;
    return ::msync(mapped + start, size_t(from + length - start), MS_SYNC) == 0;
}

QByteArray JournalFile::read(qint64 limit)
{
    QByteArray content;
    const qint64 total = qMin(size(), limit);
    if (total <= 0)
        return content;
    content.resize(int(total));
    qint64 done = 0;
    while (done < total) {
        const ssize_t got = ::pread(fd, content.data() + done, size_t(total - done), off_t(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += got;
    }
    content.resize(int(done));
    return content;
}

qint64 JournalFile::size() const
{
    struct stat info;
    return fd >= 0 && ::fstat(fd, &info) == 0 ? qint64(info.st_size) : 0;
}

bool JournalFile::remove()
{
    const bool removed = fd >= 0 && ::unlink(native(filePath).constData()) == 0;
    close();
    return removed;
}

void JournalFile::close()
{
    if (mapped) {
        ::munmap(mapped, size_t(mappedLength));
        mapped = nullptr;
        mappedLength = 0;
    }
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}
