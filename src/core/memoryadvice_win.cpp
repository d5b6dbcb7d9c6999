/*
 * Makes the advice a no-op here, so callers need no platform check.
 */
#include "memoryadvice.h"

void adviseLargeBuffer(void *, std::size_t)
{
}
