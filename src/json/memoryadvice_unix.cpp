#include "memoryadvice.h"

#include <cerrno>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

void adviseLargeBuffer(void *data, std::size_t size)
{
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t hugePage = std::uintptr_t(2) << 20;
    if (size < 2 * hugePage)
        return;
    // Only whole huge pages inside the buffer; the advice is a hint, so its result does not matter.
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + hugePage - 1) & ~(hugePage - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(hugePage - 1);
    if (end > begin)
        (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

void BufferPrefault::start(void *data, std::size_t size)
{
#ifdef MADV_POPULATE_WRITE
    if (size < minimumSize || m_thread.joinable())
        return;
    const std::uintptr_t pageSize = std::uintptr_t(sysconf(_SC_PAGESIZE));
    // Whole pages inside the buffer only: the pages at its ends may hold other data, which the
    // call would not change either, but they are not this buffer's to touch.
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + pageSize - 1) & ~(pageSize - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(pageSize - 1);
    if (end <= begin)
        return;
    m_stop.store(false, std::memory_order_relaxed);
    try {
        m_thread = std::thread([this, begin, end] {
            // A huge page at a time: the writer, starting at the same end, soon falls behind, and a
            // stop request is seen within one step.
            constexpr std::uintptr_t step = std::uintptr_t(2) << 20;
            for (std::uintptr_t at = begin; at < end && !m_stop.load(std::memory_order_relaxed); at += step) {
                const std::uintptr_t length = (end - at < step) ? end - at : step;
                if (madvise(reinterpret_cast<void *>(at), length, MADV_POPULATE_WRITE) != 0 && errno != EINTR)
                    return; // an older system without the call, or no memory: the writer faults
            }
        });
    } catch (...) {
        // No thread to spare: the writer faults the pages in itself.
    }
#else
    (void)data;
    (void)size;
#endif
}

void BufferPrefault::finish()
{
    if (!m_thread.joinable())
        return;
    m_stop.store(true, std::memory_order_relaxed);
    m_thread.join();
}
