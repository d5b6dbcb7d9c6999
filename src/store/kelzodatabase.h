#ifndef KELZO_KELZODATABASE_H
#define KELZO_KELZODATABASE_H

#include <QMap>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>

#include <initializer_list>

#include <memory>
#include <mutex>

class QSqlError;
class QSqlQuery;
class StoreClaim;

/**
 * The offline batch store: the SQLite file "KelzoAnalytics.db1" in the current working directory,
 * one row of table InAppJSON per stored batch.
 *
 * An instance is one short use of the store: from the start of its construction to the end of its
 * destruction it holds the process-wide store lock, so the store is open in one place at a time.
 * Flows open it for each SQLite step and close it again before any network work, so a second flow
 * waits at most for one step. The store never throws; a store that did not open answers -1, an
 * empty map or false, and says what SQLite said through the "kelzo.store" category.
 *
 * A file that SQLite reports damaged or not a database is set aside under a new name beside it
 * (kept, never deleted); the rows that can still be read are copied into a fresh store, which
 * takes the damaged file's place.
 */
class KelzoDatabase
{
public:
    /**
     * How long the SQLite steps of one flow may wait, all together, for a lock that another
     * process holds on the file. Once a step has given up, every later step of the flow fails at
     * once, as when the store cannot open.
     */
    class WaitBudget
    {
    public:
        explicit WaitBudget(int msecs = 5000) : leftMsecs(msecs) {}
        int remainingMsecs() const { return gaveUp ? 0 : int(qMax<qint64>(0, leftMsecs)); }
        bool exhausted() const { return gaveUp; }
        void spend(qint64 msecs) { leftMsecs -= msecs; }
        void giveUp() { gaveUp = true; }

    private:
        qint64 leftMsecs;
        bool gaveUp = false;
    };

    /// Opens the store; without a budget of the caller's, the instance has one of its own.
    explicit KelzoDatabase(WaitBudget *budget = nullptr);
    ~KelzoDatabase();

    bool isOpen() const;

    /// Stores one batch text; returns the new row's id, or -1 when nothing was inserted. A row
    /// counts as stored only once it has been read back unchanged, or found taken meanwhile by
    /// another process (posted by its stored-batch pass, or copied out of a damaged file).
    int insertBatch(const QString &jsonText);
    /// The stored row with the smallest id above afterId, read on its own: rows past a damaged
    /// part of the file are still found. False when there is none or nothing could be read.
    bool readBatchAfter(int afterId, int *id, QString *jsonText);
    /// Every readable stored batch in ascending id order (all at once: for inspection, not for
    /// the flows).
    QMap<int, QString> readBatches();
    /// Deletes one row; true when the statement ran, also when no row had that id.
    bool deleteBatch(int id);
    /// Deletes the row only if it still holds that text; true when the statement ran.
    bool deleteBatch(int id, const QString &jsonText);

    /// The file the store opens, relative to the current working directory.
    static QString fileName();
    /// Longest batch text that goes into one row; a longer batch is stored as several.
    static int maxRowLength();
    /// Changes whenever a damaged file has been replaced by a fresh store (row ids start again).
    static quint64 generation();

private:
    Q_DISABLE_COPY(KelzoDatabase)
    friend class StoredBatchPass;

    enum class Fault { None, Busy, Damaged, Other };
    /// What the file at the store's path holds under a row id just inserted.
    enum class ReadBack { Same, Gone, Busy, Failed };

    bool openConnection();
    void closeConnection();
    /// Prepares and runs one statement, counting its time against the budget and noting why it
    /// failed.
    bool run(QSqlQuery &query, const QString &statement, std::initializer_list<QVariant> values = {});
    void noteFailure(const QSqlError &error);
    int insertAndReadBack(const QString &jsonText);
    /// Reads the row back through a connection of its own: Same when it holds that text, Gone
    /// when the row is missing or holds another text, Failed when nothing could be read.
    ReadBack readBack(int id, const QString &jsonText);
    /// Sets the damaged file aside and puts a fresh store with its readable rows in its place.
    bool replaceDamagedFile();

    // Declared first so that it is taken before the connection exists and released only after
    // the connection has been closed and unregistered.
    std::unique_lock<std::mutex> storeLock;
    WaitBudget ownBudget;
    WaitBudget *budget;
    QString connectionName;
    QSqlDatabase database;
    Fault fault = Fault::None;
};

/// One stored row as a pass holds it between reading and deleting.
struct StoredBatch
{
    int id = 0;
    QString text;
};

/**
 * One stored-batch pass of this process: hands out the stored rows one at a time, each read in a
 * short use of the store of its own, and deletes the accepted ones in another.
 *
 * While it lives it holds the store's claim, so that no other pass, of this process or of another
 * one working in the same directory, posts the same rows at the same time. The claim is a lock file
 * beside the store; the lock file of a process that died is taken over. A pass that finds the claim
 * taken does nothing: the other pass is posting the rows.
 *
 * An accepted row whose delete fails is remembered for as long as the process runs: it is not
 * handed out again, and its delete is tried again whenever a pass meets it.
 */
class StoredBatchPass
{
public:
    StoredBatchPass();
    ~StoredBatchPass();

    /// The next row to post; false when there is none or the store failed.
    bool next(StoredBatch *batch);
    /// The endpoint accepted the row: delete it.
    void accepted(const StoredBatch &batch);

private:
    Q_DISABLE_COPY(StoredBatchPass)

    std::unique_ptr<StoreClaim> claim;
    KelzoDatabase::WaitBudget budget;
    int cursor = 0;
    quint64 seenGeneration = 0;
};

#endif
