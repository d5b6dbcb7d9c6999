#include "keeploaded.h"

#include <dlfcn.h>

void keepLoadedForTheProcess(const void *address)
{
    Dl_info info;
    if (!dladdr(address, &info) || !info.dli_fname)
        return;
    // Already loaded, so this only marks it: the handle is never closed, on purpose.
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}
