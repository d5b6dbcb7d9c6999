#include "exithandler.h"

// The C++ runtime's own registration, tied to this library: dlclose() runs it and drops it.
// (std::atexit is not tied to the library everywhere: ThreadSanitizer's interceptor, for one, keeps
// a handler registered from a library and calls it at exit after the library has gone.)
extern "C" int __cxa_atexit(void (*function)(void *), void *argument, void *dsoHandle);
extern "C" void *__dso_handle __attribute__((visibility("hidden")));

namespace {
void runHandler(void *handler)
{
    reinterpret_cast<void (*)()>(handler)();
}
} // namespace

bool addExitHandler(void (*handler)())
{
    return __cxa_atexit(runHandler, reinterpret_cast<void *>(handler), &__dso_handle) == 0;
}
