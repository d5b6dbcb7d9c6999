#ifndef KELZO_MEMORYADVICE_H
#define KELZO_MEMORYADVICE_H

#include <atomic>
#include <cstddef>
#include <thread>

/// Tells the system that `size` bytes at `data`, about to be written from start to end once, are
/// better served by huge pages: a batch text of tens of megabytes otherwise pays one page fault per
/// 4 KB, which costs more than writing it. Does nothing where the system has no such advice or
/// the buffer is small.
void adviseLargeBuffer(void *data, std::size_t size);

/**
 * Maps in the pages of a large fresh buffer ahead of the thread that writes it. The system hands
 * out fresh memory zeroed, page by page as it is first touched, and for a text of tens of
 * megabytes that zeroing costs a third of writing the text. Here a short-lived thread of its own
 * has the system map the pages in (which never changes what they hold), so the zeroing runs beside
 * the writing rather than inside it.
 *
 * Nothing happens for a small buffer, where the system has no such call, or when no thread can be
 * started. The buffer must stay where it is until finish() has returned.
 */
class BufferPrefault
{
public:
    BufferPrefault() = default;
    ~BufferPrefault() { finish(); }
    BufferPrefault(const BufferPrefault &) = delete;
    BufferPrefault &operator=(const BufferPrefault &) = delete;

    /// Starts mapping in `size` bytes at `data`, unless it is already at work.
    void start(void *data, std::size_t size);
    /// Stops mapping in and waits for the thread: what it has not reached yet, the writer faults in
    /// itself.
    void finish();

    /// Smallest buffer worth a thread: from this size on, the C library's allocator maps every
    /// buffer anew from the system rather than reusing freed memory (glibc's largest mmap threshold
    /// on 64-bit systems), so each one arrives untouched.
    static constexpr std::size_t minimumSize = std::size_t(32) << 20;

private:
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

#endif
