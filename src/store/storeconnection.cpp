#include "storeconnection.h"

#include "storelog.h"
#include "waitbudget.h"

#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>

#include <atomic>

namespace {

std::atomic<quint64> connectionCounter{0};

// SQLite's primary result codes, as Qt's driver reports them in QSqlError::nativeErrorCode().
constexpr int sqliteBusy = 5;
constexpr int sqliteLocked = 6;
constexpr int sqliteCorrupt = 11;
constexpr int sqliteNotADatabase = 26;

int sqliteCode(const QSqlError &error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    return ok ? (code & 0xff) : -1;
}

// SQLite's message names the statement's failure, never the values bound to it.
void reportFailure(const char *what, const QSqlError &error, const QString &path)
{
    qCWarning(kelzoStore, "%s: %s (in %s)", what, qUtf8Printable(error.text()), qUtf8Printable(path));
}

} // namespace

StoreConnection::StoreConnection(const QString &filePath, WaitBudget &budget, Use use)
    : path(filePath)
    , budget(budget)
    , use(use)
    , name(QStringLiteral("kelzo-store-") + QString::number(connectionCounter.fetch_add(1, std::memory_order_relaxed)))
{
}

StoreConnection::~StoreConnection()
{
    close();
}

bool StoreConnection::open()
{
    lastFault = Fault::None;
    if (budget.exhausted()) {
        lastFault = Fault::Busy;
        return false;
    }
    database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    database.setDatabaseName(path);
    // Qt's own default waits 5 s in every statement; the flow's budget bounds all of them together.
    const QString busyTimeout = QStringLiteral("QSQLITE_BUSY_TIMEOUT=") + QString::number(budget.remainingMsecs());
    database.setConnectOptions(use == Use::CopyFromDamaged ? QStringLiteral("QSQLITE_OPEN_READONLY;") + busyTimeout
                                                           : busyTimeout);
    if (!database.open()) {
        if (use == Use::Store)
            reportFailure("the store could not be opened", database.lastError(), path);
        else if (use == Use::ReadBack)
            reportFailure("the store could not be opened to read a row back", database.lastError(), path);
        return false;
    }
    if (use != Use::Store)
        return true;
    QSqlQuery query(database);
    // A file that is not a database shows here, and a lock held elsewhere; other failures show
    // again in the statements that follow, which then fail as well.
    if (!run(query, QStringLiteral("CREATE TABLE IF NOT EXISTS InAppJSON(id INTEGER PRIMARY KEY, jsonText VARCHAR(8000))"))
        && lastFault != Fault::Other) {
        query = QSqlQuery();
        database.close();
        return false;
    }
    return true;
}

bool StoreConnection::ensureMarksTable()
{
    // What journals have had delivered or stored: a table of its own, so that the rows of
    // InAppJSON and their text stay as they are; made only once a journal has marks to keep.
    QSqlQuery query(database);
    return run(query, QStringLiteral("CREATE TABLE IF NOT EXISTS JournalDelivered(journal INTEGER, "
                                     "firstEventId INTEGER, lastEventId INTEGER)"));
}

void StoreConnection::close()
{
    if (database.isOpen())
        database.close();
    // removeDatabase complains while any handle to the connection is alive; the queries are all
    // gone by now, and this drops the last handle.
    database = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
}

bool StoreConnection::step(const std::function<bool()> &work, const std::function<QSqlError()> &error)
{
    // The busy timeout the connection was opened with would let this step wait once more.
    if (budget.exhausted()) {
        lastFault = Fault::Busy;
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    const bool ok = work();
    budget.spend(clock.elapsed());
    if (ok)
        lastFault = Fault::None;
    else
        noteFailure(error());
    return ok;
}

bool StoreConnection::run(QSqlQuery &query, const QString &statement, std::initializer_list<QVariant> values)
{
    return step(
        [&] {
            // SQLite reads the schema while it prepares, so a busy or damaged file can fail here
            // already.
            if (!query.prepare(statement))
                return false;
            for (const QVariant &value : values)
                query.addBindValue(value);
            return query.exec();
        },
        [&] { return query.lastError(); });
}

void StoreConnection::noteFailure(const QSqlError &error)
{
    switch (sqliteCode(error)) {
    case sqliteBusy:
    case sqliteLocked:
        // Another process holds the file past the time this flow may wait: the flow fails.
        lastFault = Fault::Busy;
        budget.giveUp();
        break;
    case sqliteCorrupt:
        lastFault = Fault::Corrupt;
        // The copy out of a damaged file steps past its damaged pages one id at a time.
        if (use == Use::CopyFromDamaged)
            return;
        break;
    case sqliteNotADatabase:
        lastFault = Fault::NotADatabase;
        break;
    default:
        lastFault = Fault::Other;
        break;
    }
    reportFailure("a store statement failed", error, path);
}

int StoreConnection::insert(const QString &jsonText, const JournalMarks &marks)
{
    if (!marks.empty() && (!ensureMarksTable() || !transaction()))
        return -1;
    QSqlQuery query(database);
    bool ok = run(query, QStringLiteral("INSERT INTO InAppJSON (id, jsonText) VALUES (NULL, ?)"), {jsonText});
    const int id = ok ? query.lastInsertId().toInt(&ok) : -1;
    if (!marks.empty()) {
        ok = ok && insertMarks(marks) && commit();
        if (!ok)
            rollback();
    }
    return ok ? id : -1;
}

bool StoreConnection::insertMarks(const JournalMarks &marks)
{
    for (const JournalMark &mark : marks) {
        QSqlQuery query(database);
        if (!run(query, QStringLiteral("INSERT INTO JournalDelivered (journal, firstEventId, lastEventId) VALUES (?, ?, ?)"),
                 {qint64(mark.journal), mark.firstEventId, mark.lastEventId}))
            return false;
    }
    return true;
}

bool StoreConnection::addMarks(const JournalMarks &marks)
{
    if (marks.empty())
        return true;
    if (!ensureMarksTable() || !transaction())
        return false;
    if (insertMarks(marks) && commit())
        return true;
    rollback();
    return false;
}

bool StoreConnection::forgetMarks(quint64 journal)
{
    if (!ensureMarksTable())
        return false;
    QSqlQuery query(database);
    return run(query, QStringLiteral("DELETE FROM JournalDelivered WHERE journal = ?"), {qint64(journal)});
}

bool StoreConnection::readMarks(quint64 journal, JournalMarks *marks)
{
    if (!ensureMarksTable())
        return false;
    QSqlQuery query(database);
    query.setForwardOnly(true);
    if (!run(query, QStringLiteral("SELECT firstEventId, lastEventId FROM JournalDelivered WHERE journal = ?"),
             {qint64(journal)}))
        return false;
    while (query.next())
        marks->push_back(JournalMark{journal, query.value(0).toLongLong(), query.value(1).toLongLong()});
    return true;
}

bool StoreConnection::deleteRow(int id)
{
    QSqlQuery query(database);
    return run(query, QStringLiteral("DELETE FROM InAppJSON WHERE id = ?"), {id});
}

bool StoreConnection::deleteRow(int id, const QString &jsonText)
{
    QSqlQuery query(database);
    return run(query, QStringLiteral("DELETE FROM InAppJSON WHERE id = ? AND jsonText IS ?"), {id, jsonText});
}

bool StoreConnection::readAfter(int afterId, int *id, QString *jsonText)
{
    QSqlQuery query(database);
    query.setForwardOnly(true);
    if (!run(query, QStringLiteral("SELECT id, jsonText FROM InAppJSON WHERE id > ? ORDER BY id LIMIT 1"), {afterId})
        || !query.next())
        return false;
    *id = query.value(0).toInt();
    *jsonText = query.value(1).toString();
    return true;
}

bool StoreConnection::readFrom(qint64 fromId, qint64 *id, QString *jsonText)
{
    QSqlQuery query(database);
    query.setForwardOnly(true);
    if (!run(query, QStringLiteral("SELECT id, jsonText FROM InAppJSON WHERE id >= ? ORDER BY id LIMIT 1"), {fromId})
        || !query.next())
        return false;
    *id = query.value(0).toLongLong();
    *jsonText = query.value(1).toString();
    return true;
}

bool StoreConnection::readAt(qint64 id, QString *jsonText)
{
    QSqlQuery query(database);
    query.setForwardOnly(true);
    if (!run(query, QStringLiteral("SELECT jsonText FROM InAppJSON WHERE id = ?"), {id}) || !query.next())
        return false;
    *jsonText = query.value(0).toString();
    return true;
}

bool StoreConnection::findText(const QString &jsonText, int *id)
{
    QSqlQuery query(database);
    query.setForwardOnly(true);
    if (!run(query, QStringLiteral("SELECT id FROM InAppJSON WHERE jsonText IS ? LIMIT 1"), {jsonText}) || !query.next())
        return false;
    *id = query.value(0).toInt();
    return true;
}

bool StoreConnection::holds(int id, const QString &jsonText, bool *same)
{
    QSqlQuery query(database);
    query.setForwardOnly(true);
    // The comparison runs inside SQLite: the text is not copied back.
    if (!run(query, QStringLiteral("SELECT jsonText IS ? FROM InAppJSON WHERE id = ?"), {jsonText, id}))
        return false;
    *same = query.next() && query.value(0).toBool();
    return true;
}

qint64 StoreConnection::maxId()
{
    QSqlQuery query(database);
    if (!run(query, QStringLiteral("SELECT max(id) FROM InAppJSON")) || !query.next())
        return -1;
    return query.value(0).toLongLong();
}

bool StoreConnection::transaction()
{
    return step([this] { return database.transaction(); }, [this] { return database.lastError(); });
}

bool StoreConnection::commit()
{
    return step([this] { return database.commit(); }, [this] { return database.lastError(); });
}

void StoreConnection::rollback()
{
    database.rollback();
}
