/*
 * Does nothing on Windows: no thread starts, so finish() never waits.
 */
#include "memoryadvice.h"

void adviseLargeBuffer(void *, std::size_t)
{
}

void BufferPrefault::start(void *, std::size_t)
{
}

void BufferPrefault::finish()
{
}
