#include "exithandler.h"

#include <cstdlib>

// The Windows runtime keeps a DLL's atexit list with the DLL and runs it when the DLL unloads.
bool addExitHandler(void (*handler)())
{
    return std::atexit(handler) == 0;
}
