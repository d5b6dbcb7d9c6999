/*
 * Builds the user-agent text from four pieces and the locale, joined in a fixed order by
 * buildUserAgent(). The platform piece opens a parenthesis and ends in "; ", the locale follows
 * directly, and the engine piece closes the parenthesis, so the pieces fit only in that order.
 */
#include "useragent.h"

#include "platform.h"
#include "systemfacts.h"
#include "windowsversion.h"

#include <QCoreApplication>
#include <QLocale>

namespace {

const QLatin1String separator("; ");

QString platformPiece(KelzoPlatform &platform)
{
    // "Unknown" and "U; " run together and a second "; " follows: servers key on this exact text.
    QString piece = QStringLiteral("Mozilla/5.0 (Unknown");
    piece += QStringLiteral("U; ");
    piece += separator;
    piece += windowsVersionName(platform.windowsVersionCode());

    // Model and firmware only qualify a manufacturer, so without one they are not even read.
    const std::unique_ptr<DeviceFacts> device = platform.systemFacts().createDeviceFacts();
    // A null device gives an empty manufacturer, so the block below uses the pointer only when
    // there is one.
    const QString manufacturer = device ? device->manufacturer() : QString();
    if (!manufacturer.isEmpty()) {
        // A named Windows version leaves the text without a separator at its end. With an empty
        // name it still ends in "; ", and adding another would double it.
        if (!piece.endsWith(separator))
            piece += separator;
        piece += manufacturer;
        const QString model = device->model();
        if (!model.isEmpty())
            piece += model;
        const QString firmware = device->firmwareVersion();
        if (!firmware.isEmpty()) {
            piece += QLatin1Char('/');
            piece += firmware;
        }
    }
    if (!piece.endsWith(separator))
        piece += separator;
    piece.squeeze();
    return piece;
}

QString enginePiece()
{
    QString piece;
    piece.reserve(150);
    piece += QStringLiteral(") ");
    piece += QStringLiteral("AppleWebKit/");
    piece += QStringLiteral("2.0.2");
    piece += QStringLiteral(" (KHTML, like Gecko) ");
    piece.squeeze();
    return piece;
}

// Without an application name the version is ignored and Qt's running version stands in, as in
// "Qt/" and its number. A name without a version goes without the slash.
QString applicationPiece()
{
    const QString name = QCoreApplication::applicationName();
    if (name.isEmpty())
        return QStringLiteral("Qt/") + QString::fromLatin1(qVersion());
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? name : name + QLatin1Char('/') + version;
}

QString trailerPiece()
{
    QString piece;
    piece.reserve(150);
    piece += QStringLiteral(" Safari/");
    piece += QStringLiteral("2.0.2");
    piece.squeeze();
    return piece;
}

} // namespace

QString buildUserAgent(KelzoPlatform &platform)
{
    QString locale = QLocale().name();
    // QLocale writes "en_GB" where the user agent has "en-GB"; a name without an underscore, such
    // as "C", is unchanged.
    locale.replace(QLatin1Char('_'), QLatin1Char('-'));
    return platformPiece(platform) + locale + enginePiece() + applicationPiece() + trailerPiece();
}
