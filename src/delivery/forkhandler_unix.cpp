#include "forkhandler.h"

#include <pthread.h>

// pthread_atfork() registers for the calling library (glibc passes its __dso_handle on, as for
// __cxa_atexit), so dlclose() drops these handlers with the library.
bool addForkHandlers(void (*prepare)(), void (*parent)(), void (*child)())
{
    return pthread_atfork(prepare, parent, child) == 0;
}
