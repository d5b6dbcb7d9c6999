#ifndef KELZO_KELZODATABASE_H
#define KELZO_KELZODATABASE_H

#include "journalmarks.h"
#include "waitbudget.h"

#include <QMap>
#include <QString>

#include <memory>
#include <mutex>

class StoreConnection;

/**
 * The offline batch store: the SQLite file "KelzoAnalytics.db1" in the folder the host chose, or
 * in the current working directory, one row of table InAppJSON per stored batch.
 *
 * An instance is one short use of the store: from the start of its construction to the end of its
 * destruction it holds the process-wide store lock, so the store is open in one place at a time.
 * Flows open it for each SQLite step and close it again before any network work, so a second flow
 * waits at most for one step. The store never throws; a store that did not open answers -1, an
 * empty map or false, and says what SQLite said through the "kelzo.store" category.
 *
 * A file that SQLite reports damaged or not a database is set aside under a new name beside it
 * (kept, never deleted); the rows that can still be read are copied into a fresh store, which
 * takes the damaged file's place (StoreRecovery).
 *
 * The store lock comes after the store's claim (StoreClaim) and before the lock of the rows
 * accepted but not deleted (AcceptedRows).
 */
class KelzoDatabase
{
public:
    using WaitBudget = ::WaitBudget;

    /// Longest batch text that a flow puts into one row; a longer batch goes in as several. Long
    /// enough for any batch of a normal session, far below what SQLite binds in one value (its
    /// limit of 10^9 bytes is reached by a text of 500 M characters, bound as UTF-16), and short
    /// enough that reading a row back to post it costs tens of megabytes, not gigabytes.
    static constexpr int defaultMaxRowLength = 32 * 1024 * 1024;

    /// Opens the store in `folder` (the working directory when empty; a folder that does not
    /// exist yet is made); without a budget of the caller's, the instance has one of its own.
    explicit KelzoDatabase(WaitBudget *budget = nullptr, const QString &folder = QString());
    ~KelzoDatabase();

    bool isOpen() const;

    /// Stores one batch text; returns the new row's id, or -1 when nothing was inserted. A row
    /// counts as stored only once it has been read back unchanged, or found taken meanwhile by
    /// another process (posted by its stored-batch pass, or copied out of a damaged file).
    int insertBatch(const QString &jsonText);
    /// As insertBatch, with the journal marks of the batch's events committed in the same
    /// transaction as the row.
    int insertBatch(const QString &jsonText, const JournalMarks &marks);
    /// Notes events delivered by a post; true when the marks were committed.
    bool markDelivered(const JournalMarks &marks);
    /// What one journal has had delivered or stored; false when it could not be read.
    bool journalMarks(quint64 journal, JournalMarks *marks);
    /// Drops the marks of a journal that is gone.
    bool forgetJournal(quint64 journal);
    /// The stored row with the smallest id above afterId, read on its own: rows past a damaged
    /// part of the file are still found. False when there is none or nothing could be read.
    bool readBatchAfter(int afterId, int *id, QString *jsonText);
    /// As readBatchAfter, for a stored-batch pass: a row that this process posted and the endpoint
    /// accepted, but whose delete failed, is not handed out again; its delete is tried again
    /// instead, and the row after it is looked at.
    bool readBatchToPostAfter(int afterId, int *id, QString *jsonText);
    /// Every readable stored batch in ascending id order (all at once: for inspection, not for
    /// the flows).
    QMap<int, QString> readBatches();
    /// Deletes one row; true when the statement ran, also when no row had that id.
    bool deleteBatch(int id);
    /// Deletes the row only if it still holds that text; true when the statement ran.
    bool deleteBatch(int id, const QString &jsonText);
    /// The endpoint accepted the row: deletes it if it still holds that text. A row whose delete
    /// fails is remembered as accepted for as long as the process runs, and a file found damaged
    /// meanwhile is replaced.
    void deleteAcceptedBatch(int id, const QString &jsonText);

    /// The file's name, without a folder.
    static QString fileName();
    /// The file the store opens in `folder`: relative to the current working directory when the
    /// folder is empty (resolved at each use, as the working directory may change).
    static QString filePathIn(const QString &folder);
    /// Changes whenever a damaged file has been replaced by a fresh store (row ids start again).
    static quint64 generation();

    /// Around fork(): the store's lock is taken before the fork, so that no thread of the parent's
    /// holds it in the child (whose own flows would wait for it for ever), and released after it
    /// in both processes.
    static void prepareFork();
    static void afterFork();

private:
    Q_DISABLE_COPY(KelzoDatabase)

    /// What the file at the store's path holds under a row id just inserted.
    enum class ReadBack { Same, Gone, Busy, Damaged, Failed };

    int insertAndReadBack(const QString &jsonText, const JournalMarks &marks, bool *damaged);
    /// Reads the row back through a connection of its own: Same when it holds that text, Gone
    /// when the row is missing or holds another text, Failed when nothing could be read.
    ReadBack readBack(int id, const QString &jsonText);
    QString absolutePath() const;
    bool replaceDamagedFile();

    // Declared first so that it is taken before the connection exists and released only after
    // the connection has been closed and unregistered.
    std::unique_lock<std::mutex> storeLock;
    const QString path;
    WaitBudget ownBudget;
    WaitBudget *budget;
    std::unique_ptr<StoreConnection> connection;
};

#endif
