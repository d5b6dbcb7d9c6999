#ifndef KELZO_STORECONNECTION_H
#define KELZO_STORECONNECTION_H

#include <QSqlDatabase>
#include <QString>
#include <QVariant>

#include "journalmarks.h"

#include <functional>
#include <initializer_list>

class QSqlError;
class QSqlQuery;
class WaitBudget;

/**
 * One SQLite connection to a store file and the statements the store runs on it. Every step
 * (opening, each statement, a transaction's begin and commit) goes through one path that counts
 * its time against the flow's WaitBudget and gives the budget up when another process held the
 * file past it; once the budget has given up, every step fails at once without touching the file.
 *
 * Qt 5 refuses a connection used from another thread than the one that registered it, and the
 * flows run on host threads and on worker threads alike; so each instance registers a connection
 * of its own, under a name no host would use, and removes it again when it is closed. An instance
 * is used by one thread at a time and has no lock of its own.
 */
class StoreConnection
{
public:
    /// Why the last step failed (None once a step succeeded).
    enum class Fault { None, Busy, Corrupt, NotADatabase, Other };
    /// What the connection is for: the store itself (creates the file and its table), a read-back
    /// of a row just inserted, or the copy of the readable rows out of a file set aside as damaged
    /// (read-only; its damaged pages are expected and not reported).
    enum class Use { Store, ReadBack, CopyFromDamaged };

    StoreConnection(const QString &filePath, WaitBudget &budget, Use use = Use::Store);
    ~StoreConnection();

    /// False when the budget has given up, the file could not be opened or, for the store, its
    /// table could not be made ready (a lock held elsewhere, a damaged file).
    bool open();
    void close();
    bool isOpen() const { return database.isOpen(); }
    const QString &filePath() const { return path; }
    Fault fault() const { return lastFault; }
    /// SQLite reported the file damaged or not a database.
    bool isDamaged() const { return lastFault == Fault::Corrupt || lastFault == Fault::NotADatabase; }

    // The statements. Each is one budgeted step; a lookup answers false both when no row matched
    // and when the statement failed, and fault() tells them apart.

    /// The new row's id, or -1. The marks, if any, go in within the same transaction.
    int insert(const QString &jsonText, const JournalMarks &marks = JournalMarks());
    /// Adds the marks in one transaction.
    bool addMarks(const JournalMarks &marks);
    /// The marks of one journal; false when they could not be read.
    bool readMarks(quint64 journal, JournalMarks *marks);
    bool forgetMarks(quint64 journal);
    bool deleteRow(int id);
    bool deleteRow(int id, const QString &jsonText);
    /// The row with the smallest id above afterId.
    bool readAfter(int afterId, int *id, QString *jsonText);
    /// The row with the smallest id from fromId on.
    bool readFrom(qint64 fromId, qint64 *id, QString *jsonText);
    /// The row with exactly that id.
    bool readAt(qint64 id, QString *jsonText);
    /// The id of some row that holds exactly that text.
    bool findText(const QString &jsonText, int *id);
    /// Whether the row under that id holds that text (false also when there is no such row); false
    /// when the statement failed.
    bool holds(int id, const QString &jsonText, bool *same);
    /// The largest id (0 for an empty table), or -1 when it could not be read.
    qint64 maxId();
    bool transaction();
    bool commit();
    void rollback();

private:
    Q_DISABLE_COPY(StoreConnection)

    /// The one budgeted step: refuses once the budget has given up, counts the time of work
    /// against it and, when work fails, notes why from error.
    bool step(const std::function<bool()> &work, const std::function<QSqlError()> &error);
    bool run(QSqlQuery &query, const QString &statement, std::initializer_list<QVariant> values = {});
    void noteFailure(const QSqlError &error);
    bool insertMarks(const JournalMarks &marks);
    bool ensureMarksTable();

    const QString path;
    WaitBudget &budget;
    const Use use;
    const QString name;
    QSqlDatabase database;
    Fault lastFault = Fault::None;
};

#endif
