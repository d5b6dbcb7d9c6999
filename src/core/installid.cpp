#include "installid.h"

#include "sessionlog.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>

#include <mutex>

namespace {

// Guards the file against two session starts of this process that both find it missing and
// would each keep an id of their own. A leaf lock: nothing is taken while it is held.
std::mutex fileMutex;

bool isId(const QByteArray &text)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{32}$"));
    return pattern.match(QString::fromLatin1(text)).hasMatch();
}

} // namespace

QString InstallId::fileName()
{
    return QStringLiteral("KelzoInstallId");
}

QString InstallId::readOrCreate(const QString &folder)
{
    const QString path = folder.isEmpty() ? fileName() : QDir(folder).filePath(fileName());
    std::lock_guard<std::mutex> lock(fileMutex);
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly)) {
        const QByteArray kept = existing.read(64).trimmed();
        if (isId(kept))
            return QString::fromLatin1(kept);
    }

    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray id = QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex();
    if (!folder.isEmpty())
        QDir().mkpath(folder);
    // Written whole or not at all, so that a crash never leaves half an id to be read next time.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(id + '\n') != id.size() + 1 || !file.commit()) {
        qCWarning(kelzoSession, "the install id could not be kept in %s (%s); the device's digest is used",
                  qUtf8Printable(QDir::toNativeSeparators(path)), qUtf8Printable(file.errorString()));
        return QString();
    }
    return QString::fromLatin1(id);
}
