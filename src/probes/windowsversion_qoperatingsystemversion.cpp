#include "windowsversion.h"

#include <QOperatingSystemVersion>

int platformWindowsVersionCode()
{
    // Qt 6 dropped QSysInfo::WindowsVersion; the codes the name table is keyed on are worked out
    // from the version numbers.
    return windowsVersionCodeFor(QOperatingSystemVersion::current());
}
