#ifndef KELZO_KELZODATABASE_H
#define KELZO_KELZODATABASE_H

#include <QMap>
#include <QSqlDatabase>
#include <QString>

#include <mutex>

/**
 * The offline batch store: the SQLite file "KelzoAnalytics.db1" in the current working directory,
 * one row of table InAppJSON per stored batch.
 *
 * An instance lives on the stack of one delivery flow. From the start of its construction to the
 * end of its destruction it holds the process-wide store lock, so the store is open in one place
 * at a time and a second flow waits for the first to close it. The store never throws; a store
 * that did not open answers -1, an empty map or false, and says what SQLite said through the
 * "kelzo.store" category.
 */
class KelzoDatabase
{
public:
    KelzoDatabase();
    ~KelzoDatabase();

    /// Stores one batch text; returns the new row's id, or -1 when nothing was inserted.
    int insertBatch(const QString &jsonText);
    /// Every stored batch in ascending id order; empty when nothing could be read.
    QMap<int, QString> readBatches();
    /// Deletes one row; true when the statement ran, also when no row had that id.
    bool deleteBatch(int id);

    /// The file the store opens, relative to the current working directory.
    static QString fileName();

private:
    Q_DISABLE_COPY(KelzoDatabase)

    // Declared first so that it is taken before the connection exists and released only after
    // the connection has been closed and unregistered.
    std::unique_lock<std::mutex> storeLock;
    QString connectionName;
    QSqlDatabase database;
};

#endif
