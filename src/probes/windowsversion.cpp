/*
 * Maps a Windows version to a numeric code, and such a code to its user-agent name. The two steps
 * are separate, so a code can be valid and still have no name: 6.1 becomes 0x0090 and then
 * "Windows NT 6.1", while 6.2 becomes 0x00a0 and then an empty text.
 */
#include "windowsversion.h"

#include <QOperatingSystemVersion>

int windowsVersionCodeFor(const QOperatingSystemVersion &version)
{
    if (version.type() != QOperatingSystemVersion::Windows)
        return 0;
    const int major = version.majorVersion();
    const int minor = version.minorVersion();
    // A minor version not listed falls through to 0, the same answer as for a system other than
    // Windows.
    if (major == 5)
        return minor == 0 ? 0x0020 : minor == 1 ? 0x0030 : minor == 2 ? 0x0040 : 0;
    if (major == 6)
        return minor == 0 ? 0x0080 : minor == 1 ? 0x0090 : minor == 2 ? 0x00a0 : minor == 3 ? 0x00b0 : 0;
    // The minor version is not looked at; Windows 11 also reports major version 10 and shares this
    // code.
    if (major == 10)
        return 0x00c0;
    return 0;
}

QString windowsVersionName(int code)
{
    // Codes of QSysInfo::WinVersion. Later Windows versions have codes of their own but no name
    // here, so the user-agent string names none for them.
    switch (code) {
    case 0x0001: return QStringLiteral("Windows 3.1");
    case 0x0002: return QStringLiteral("Windows 95");
    case 0x0003: return QStringLiteral("Windows 98");
    case 0x0004: return QStringLiteral("Windows 98; Win 9x 4.90");
    case 0x0010: return QStringLiteral("WinNT4.0");
    case 0x0020: return QStringLiteral("Windows NT 5.0");
    case 0x0030: return QStringLiteral("Windows NT 5.1");
    case 0x0040: return QStringLiteral("Windows NT 5.2");
    case 0x0080: return QStringLiteral("Windows NT 6.0");
    case 0x0090: return QStringLiteral("Windows NT 6.1");
    case 0x0100: return QStringLiteral("Windows CE");
    case 0x0200: return QStringLiteral("Windows CE .NET");
    case 0x0300: return QStringLiteral("Windows CE 5.x");
    case 0x0400: return QStringLiteral("Windows CE 6.x");
    // Code 0 ends here as well.
    default: return QString();
    }
}
