#ifndef KELZO_MEMORYADVICE_H
#define KELZO_MEMORYADVICE_H

#include <cstddef>

/// Tells the system that `size` bytes at `data`, about to be written from start to end once, are
/// better served by huge pages: a batch text of tens of megabytes otherwise pays one page fault per
/// 4 KB, which costs more than writing it. Does nothing where the system has no such advice or
/// the buffer is small.
void adviseLargeBuffer(void *data, std::size_t size);

#endif
