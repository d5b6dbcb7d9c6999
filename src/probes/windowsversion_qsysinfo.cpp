#include "windowsversion.h"

#include <QSysInfo>

int platformWindowsVersionCode()
{
    // Deprecated in favour of QOperatingSystemVersion, but its codes are the ones the name
    // table is keyed on.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    return int(QSysInfo::WindowsVersion);
    QT_WARNING_POP
}
