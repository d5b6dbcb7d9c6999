#include "acceptedrows.h"

#include <QCryptographicHash>

#include <new>

namespace {

QString rowKey(const QString &storePath, int id)
{
    return storePath + QLatin1Char('\n') + QString::number(id);
}

QByteArray textDigest(const QString &text)
{
    // The byte count fits an int on Qt 5 too: its longest string is under 2^30 characters.
    return QCryptographicHash::hash(
        QByteArray::fromRawData(reinterpret_cast<const char *>(text.constData()), text.size() * int(sizeof(QChar))),
        QCryptographicHash::Sha256);
}

} // namespace

AcceptedRows &AcceptedRows::ofProcess()
{
    // Never destroyed, as a pass may still ask during exit, and kept in the library's own static
    // storage rather than on the heap: a library unloaded with dlclose() leaves no allocation behind
    // unless it remembered rows (an empty map allocates nothing).
    alignas(AcceptedRows) static unsigned char storage[sizeof(AcceptedRows)];
    static AcceptedRows *const rows = new (storage) AcceptedRows;
    return *rows;
}

bool AcceptedRows::contains(const QString &storePath, int id, const QString &jsonText) const
{
    const QString key = rowKey(storePath, id);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Most rows were never remembered: their text is not hashed.
        if (!rows.contains(key))
            return false;
    }
    const QByteArray digest = textDigest(jsonText);
    std::lock_guard<std::mutex> lock(mutex);
    return rows.contains(key, digest);
}

void AcceptedRows::remember(const QString &storePath, int id, const QString &jsonText)
{
    const QString key = rowKey(storePath, id);
    const QByteArray digest = textDigest(jsonText);
    std::lock_guard<std::mutex> lock(mutex);
    if (!rows.contains(key, digest))
        rows.insert(key, digest);
}

void AcceptedRows::forget(const QString &storePath, int id, const QString &jsonText)
{
    const QString key = rowKey(storePath, id);
    const QByteArray digest = textDigest(jsonText);
    std::lock_guard<std::mutex> lock(mutex);
    rows.remove(key, digest);
}

void AcceptedRows::forgetStore(const QString &storePath)
{
    const QString prefix = storePath + QLatin1Char('\n');
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = rows.begin(); it != rows.end();) {
        if (it.key().startsWith(prefix))
            it = rows.erase(it);
        else
            ++it;
    }
}
