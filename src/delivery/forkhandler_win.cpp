#include "forkhandler.h"

// No fork() here: a new process starts with nothing of this one's.
bool addForkHandlers(void (*)(), void (*)(), void (*)())
{
    return false;
}
