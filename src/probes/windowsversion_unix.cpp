#include "windowsversion.h"

int platformWindowsVersionCode()
{
    // There is no Windows version here; 0 (QSysInfo::WV_None) has no name, so none is appended.
    return 0;
}
