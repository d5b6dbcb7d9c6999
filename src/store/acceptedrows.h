#ifndef KELZO_ACCEPTEDROWS_H
#define KELZO_ACCEPTEDROWS_H

#include <QByteArray>
#include <QMultiMap>
#include <QString>

#include <mutex>

/**
 * Rows that this process posted and the endpoint accepted, but that could not be deleted (a
 * read-only folder, a full disk): such a row is not handed out again, and its delete is tried
 * again whenever a pass meets it. A row is known by the store's absolute path, its id and a digest
 * of its text, so that a different row under the same id still goes out.
 *
 * Any thread may call any member. The lock guards the rows only and is held for one look-up or
 * change of them; it comes after the store's lock (the store asks while it reads and copies rows),
 * and nothing is taken under it.
 */
class AcceptedRows
{
public:
    AcceptedRows() = default;

    /// The rows of this process. Never destroyed: a pass may still run during exit.
    static AcceptedRows &ofProcess();

    bool contains(const QString &storePath, int id, const QString &jsonText) const;
    void remember(const QString &storePath, int id, const QString &jsonText);
    void forget(const QString &storePath, int id, const QString &jsonText);
    /// Forgets every row of one store: its file was replaced, and its ids start again.
    void forgetStore(const QString &storePath);

private:
    Q_DISABLE_COPY(AcceptedRows)

    mutable std::mutex mutex;
    QMultiMap<QString, QByteArray> rows; ///< guarded by mutex: "<store path>\n<id>" -> text digest
};

#endif
