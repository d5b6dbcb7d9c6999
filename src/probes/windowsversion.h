#ifndef KELZO_WINDOWSVERSION_H
#define KELZO_WINDOWSVERSION_H

#include <QString>

class QOperatingSystemVersion;

/// The system's Windows version code, with the values of Qt's QSysInfo::WinVersion:
/// QSysInfo::WindowsVersion on Windows; elsewhere 0, a code without a name.
int platformWindowsVersionCode();

/// The QSysInfo::WinVersion code that Qt 5 gives a Windows version (Windows 11 is Qt 5's
/// Windows 10); 0 for another system or a version without a code.
int windowsVersionCodeFor(const QOperatingSystemVersion &version);

/// The name the user-agent string gives a Windows version code, or "" for a code without one.
QString windowsVersionName(int code);

#endif
