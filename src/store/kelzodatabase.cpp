#include "kelzodatabase.h"

#include "storelog.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMultiMap>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <condition_variable>

namespace {

// Guards the store's file: held by every KelzoDatabase instance for its whole life. Taken after a
// flow's own lock and after the claim, before the event list's lock.
std::mutex databaseMutex;
std::atomic<quint64> connectionCounter{0};
std::atomic<quint64> storeGeneration{0};
// Long enough for any batch of a normal session, far below what SQLite binds in one value (its
// limit of 10^9 bytes is reached by a text of 500 M characters, bound as UTF-16), and short
// enough that reading a row back to post it costs tens of megabytes, not gigabytes.
constexpr int maxRowCharacters = 32 * 1024 * 1024;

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
void reportFailure(const char *what, const QSqlError &error)
{
    qCWarning(kelzoStore, "%s: %s (in %s)", what, qUtf8Printable(error.text()),
              qUtf8Printable(KelzoDatabase::fileName()));
}

QString storePath()
{
    return QFileInfo(KelzoDatabase::fileName()).absoluteFilePath();
}

// Rows that this process posted and the endpoint accepted, but that could not be deleted (a
// read-only folder, a full disk): keyed by the store's path and the row id, holding a digest of
// the row's text, so that a different row under the same id still goes out.
std::mutex acceptedMutex;
QMultiMap<QString, QByteArray> *acceptedRows = nullptr; // never freed: it may be used during exit

QString acceptedKey(const QString &path, int id)
{
    return path + QLatin1Char('\n') + QString::number(id);
}

QByteArray textDigest(const QString &text)
{
    return QCryptographicHash::hash(
        QByteArray::fromRawData(reinterpret_cast<const char *>(text.constData()), text.size() * int(sizeof(QChar))),
        QCryptographicHash::Sha256);
}

bool isRememberedAccepted(const QString &path, int id, const QString &text)
{
    std::lock_guard<std::mutex> lock(acceptedMutex);
    if (!acceptedRows || !acceptedRows->contains(acceptedKey(path, id)))
        return false;
    return acceptedRows->contains(acceptedKey(path, id), textDigest(text));
}

void rememberAccepted(const QString &path, int id, const QString &text)
{
    const QByteArray digest = textDigest(text);
    std::lock_guard<std::mutex> lock(acceptedMutex);
    if (!acceptedRows)
        acceptedRows = new QMultiMap<QString, QByteArray>;
    if (!acceptedRows->contains(acceptedKey(path, id), digest))
        acceptedRows->insert(acceptedKey(path, id), digest);
}

void forgetAccepted(const QString &path, int id, const QString &text)
{
    std::lock_guard<std::mutex> lock(acceptedMutex);
    if (acceptedRows)
        acceptedRows->remove(acceptedKey(path, id), textDigest(text));
}

void forgetAcceptedOfStore(const QString &path)
{
    std::lock_guard<std::mutex> lock(acceptedMutex);
    if (!acceptedRows)
        return;
    const QString prefix = path + QLatin1Char('\n');
    for (auto it = acceptedRows->begin(); it != acceptedRows->end();) {
        if (it.key().startsWith(prefix))
            it = acceptedRows->erase(it);
        else
            ++it;
    }
}

// The claim within the process: taken before databaseMutex by a stored-batch pass for its whole
// run, and by the replacement of a damaged file. A flag under a plain mutex rather than a timed
// mutex, whose timed lock ThreadSanitizer does not follow. claimDepth is per thread, so that a
// replacement inside a pass sees the claim as its own.
std::mutex claimMutex;
std::condition_variable claimReleased;
bool claimTaken = false;
thread_local int claimDepth = 0;

bool takeClaim(int waitMsecs)
{
    std::unique_lock<std::mutex> lock(claimMutex);
    if (!claimReleased.wait_for(lock, std::chrono::milliseconds(waitMsecs), [] { return !claimTaken; }))
        return false;
    claimTaken = true;
    return true;
}

void releaseClaim()
{
    {
        std::lock_guard<std::mutex> lock(claimMutex);
        claimTaken = false;
    }
    claimReleased.notify_all();
}

} // namespace

/**
 * The right to post the stored rows, or to replace the file: one holder in the process (a timed
 * mutex) and one among the processes working in the same directory (a lock file beside the store).
 * Qt's lock file records the holder's process id; a lock file whose process is gone is stale and
 * taken over. The age of a lock file does not make it stale, since a pass holds it across posts
 * of unbounded number. Where no lock file can be made at all (a read-only folder), the claim holds
 * within the process only: nothing can be deleted there either.
 */
class StoreClaim
{
public:
    explicit StoreClaim(int waitMsecs)
        : lockPath(KelzoDatabase::fileName() + QStringLiteral(".lock"))
        , lockFile(lockPath)
    {
        if (claimDepth > 0) {
            nested = true;
            held = true;
            ++claimDepth;
            return;
        }
        QElapsedTimer clock;
        clock.start();
        if (!takeClaim(waitMsecs))
            return;
        lockFile.setStaleLockTime(0);
        // A lock file without a readable owner is left by a process that died while writing it;
        // Qt would take it for held, as it has no age limit here.
        qint64 pid = 0;
        QString host;
        QString application;
        const QFileInfo existing(lockPath);
        if (existing.exists() && !lockFile.getLockInfo(&pid, &host, &application)
            && existing.lastModified().msecsTo(QDateTime::currentDateTime()) > 30000)
            lockFile.removeStaleLockFile();
        const int left = int(qMax<qint64>(0, waitMsecs - clock.elapsed()));
        if (!lockFile.tryLock(left) && lockFile.error() == QLockFile::LockFailedError) {
            releaseClaim();
            return;
        }
        held = true;
        ++claimDepth;
    }

    ~StoreClaim()
    {
        if (!held)
            return;
        --claimDepth;
        if (nested)
            return;
        if (lockFile.isLocked())
            lockFile.unlock();
        releaseClaim();
    }

    bool isHeld() const { return held; }

private:
    Q_DISABLE_COPY(StoreClaim)

    const QString lockPath;
    QLockFile lockFile;
    bool held = false;
    bool nested = false;
};

QString KelzoDatabase::fileName()
{
    return QStringLiteral("KelzoAnalytics.db") + QString::number(1);
}

int KelzoDatabase::maxRowLength()
{
    return maxRowCharacters;
}

quint64 KelzoDatabase::generation()
{
    return storeGeneration.load();
}

KelzoDatabase::KelzoDatabase(WaitBudget *budget)
    : storeLock(databaseMutex)
    , budget(budget ? budget : &ownBudget)
{
    // Qt 5 refuses a connection used from another thread than the one that registered it, and the
    // flows run on host threads and on worker threads alike; so each instance registers a
    // connection of its own, under a name no host would use, and removes it again when it ends.
    connectionName = QStringLiteral("kelzo-store-") + QString::number(connectionCounter.fetch_add(1, std::memory_order_relaxed));
    if (!openConnection() && fault == Fault::Damaged)
        replaceDamagedFile();
}

KelzoDatabase::~KelzoDatabase()
{
    closeConnection();
}

bool KelzoDatabase::isOpen() const
{
    return database.isOpen();
}

bool KelzoDatabase::openConnection()
{
    fault = Fault::None;
    if (budget->exhausted())
        return false;
    database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    database.setDatabaseName(fileName());
    // Qt's own default waits 5 s in every statement; the flow's budget bounds all of them together.
    database.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=") + QString::number(budget->remainingMsecs()));
    if (!database.open()) {
        reportFailure("the store could not be opened", database.lastError());
        return false;
    }
    QSqlQuery query(database);
    // A file that is not a database shows here, and a lock held elsewhere; other failures show
    // again in the statements that follow, which then fail as well.
    if (!run(query, QStringLiteral("CREATE TABLE IF NOT EXISTS InAppJSON(id INTEGER PRIMARY KEY, jsonText VARCHAR(8000))"))
        && fault != Fault::Other) {
        query = QSqlQuery();
        database.close();
        return false;
    }
    return true;
}

void KelzoDatabase::closeConnection()
{
    if (database.isOpen())
        database.close();
    // removeDatabase complains while any handle to the connection is alive; the queries are all
    // gone by now, and this drops the last handle.
    database = QSqlDatabase();
    QSqlDatabase::removeDatabase(connectionName);
}

bool KelzoDatabase::run(QSqlQuery &query, const QString &statement, std::initializer_list<QVariant> values)
{
    QElapsedTimer clock;
    clock.start();
    // SQLite reads the schema while it prepares, so a busy or damaged file can fail here already.
    bool ok = query.prepare(statement);
    if (ok) {
        for (const QVariant &value : values)
            query.addBindValue(value);
        ok = query.exec();
    }
    budget->spend(clock.elapsed());
    if (ok)
        fault = Fault::None;
    else
        noteFailure(query.lastError());
    return ok;
}

void KelzoDatabase::noteFailure(const QSqlError &error)
{
    reportFailure("a store statement failed", error);
    switch (sqliteCode(error)) {
    case sqliteBusy:
    case sqliteLocked:
        // Another process holds the file past the time this flow may wait: the flow fails.
        fault = Fault::Busy;
        budget->giveUp();
        break;
    case sqliteCorrupt:
    case sqliteNotADatabase:
        fault = Fault::Damaged;
        break;
    default:
        fault = Fault::Other;
        break;
    }
}

int KelzoDatabase::insertBatch(const QString &jsonText)
{
    if (!database.isOpen())
        return -1;
    const int id = insertAndReadBack(jsonText);
    if (id != -1 || fault != Fault::Damaged || !replaceDamagedFile())
        return id;
    // The damaged file is replaced once, and the row goes into the fresh store, unless the copy
    // of the readable rows took it along already.
    QSqlQuery query(database);
    query.setForwardOnly(true);
    if (!run(query, QStringLiteral("SELECT id FROM InAppJSON WHERE jsonText IS ? LIMIT 1"), {jsonText}))
        return -1;
    if (query.next())
        return query.value(0).toInt();
    query = QSqlQuery();
    return insertAndReadBack(jsonText);
}

int KelzoDatabase::insertAndReadBack(const QString &jsonText)
{
    int id = -1;
    {
        QSqlQuery query(database);
        if (!run(query, QStringLiteral("INSERT INTO InAppJSON (id, jsonText) VALUES (NULL, ?)"), {jsonText}))
            return -1;
        bool ok = false;
        id = query.lastInsertId().toInt(&ok);
        if (!ok)
            return -1;
    }

    // The row counts as stored once it reads back from the file at the store's path, through a
    // connection of its own so that the insert's page cache cannot answer for the file. The
    // comparison runs inside SQLite: the text is not copied back.
    switch (readBack(id, jsonText)) {
    case ReadBack::Same:
    case ReadBack::Busy:
        // The insert itself was committed; a store that is merely busy now has the row all the same.
        return id;
    case ReadBack::Gone:
        // The insert was committed, yet the row is no longer there under its id: another process
        // changed the file in the moment since. Rows leave a store only through a stored-batch pass
        // once the endpoint has accepted them, or with a damaged file set aside after its readable
        // rows were copied into a fresh store; either way the events are on their way, and storing
        // them again would send them twice. (An insert into a file already set aside fails: SQLite
        // refuses to write to a database file that was moved while it was open.)
        return id;
    case ReadBack::Failed:
        break;
    }
    return -1;
}

KelzoDatabase::ReadBack KelzoDatabase::readBack(int id, const QString &jsonText)
{
    ReadBack result = ReadBack::Failed;
    const QString checkName = connectionName + QStringLiteral("-check");
    {
        QSqlDatabase check = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), checkName);
        check.setDatabaseName(fileName());
        check.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=") + QString::number(budget->remainingMsecs()));
        if (check.open()) {
            QSqlQuery query(check);
            query.setForwardOnly(true);
            if (run(query, QStringLiteral("SELECT jsonText IS ? FROM InAppJSON WHERE id = ?"), {jsonText, id}))
                result = query.next() && query.value(0).toBool() ? ReadBack::Same : ReadBack::Gone;
            else if (fault == Fault::Busy)
                result = ReadBack::Busy;
            query = QSqlQuery();
            check.close();
        } else {
            reportFailure("the store could not be opened to read a row back", check.lastError());
        }
    }
    QSqlDatabase::removeDatabase(checkName);
    return result;
}

bool KelzoDatabase::readBatchAfter(int afterId, int *id, QString *jsonText)
{
    if (!database.isOpen())
        return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        QSqlQuery query(database);
        query.setForwardOnly(true);
        if (run(query, QStringLiteral("SELECT id, jsonText FROM InAppJSON WHERE id > ? ORDER BY id LIMIT 1"), {afterId})) {
            if (!query.next())
                return false;
            *id = query.value(0).toInt();
            *jsonText = query.value(1).toString();
            return true;
        }
        if (fault != Fault::Damaged)
            return false;
        // The fresh store holds the rows that could be read, under new ids: start again there.
        query = QSqlQuery();
        if (!replaceDamagedFile())
            return false;
        afterId = 0;
    }
    return false;
}

QMap<int, QString> KelzoDatabase::readBatches()
{
    QMap<int, QString> batches;
    int id = 0;
    QString text;
    quint64 seen = generation();
    while (readBatchAfter(id, &id, &text)) {
        if (generation() != seen) {
            batches.clear();
            seen = generation();
        }
        batches.insert(id, text);
    }
    return batches;
}

bool KelzoDatabase::deleteBatch(int id)
{
    if (!database.isOpen())
        return false;
    QSqlQuery query(database);
    return run(query, QStringLiteral("DELETE FROM InAppJSON WHERE id = ?"), {id});
}

bool KelzoDatabase::deleteBatch(int id, const QString &jsonText)
{
    if (!database.isOpen())
        return false;
    QSqlQuery query(database);
    return run(query, QStringLiteral("DELETE FROM InAppJSON WHERE id = ? AND jsonText IS ?"), {id, jsonText});
}

bool KelzoDatabase::replaceDamagedFile()
{
    closeConnection();
    // The claim comes before the store's lock in the lock order, so the store's lock is let go
    // while the claim is awaited.
    const bool outsidePass = claimDepth == 0;
    if (outsidePass)
        storeLock.unlock();
    StoreClaim claim(budget->remainingMsecs());
    if (outsidePass)
        storeLock.lock();
    if (!claim.isHeld()) {
        openConnection();
        return false;
    }

    const QString path = fileName();
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddThhmmss"));
    QString aside = path + QStringLiteral(".damaged-") + stamp;
    for (int n = 2; QFile::exists(aside); ++n)
        aside = path + QStringLiteral(".damaged-") + stamp + QLatin1Char('-') + QString::number(n);
    if (!QFile::rename(path, aside)) {
        openConnection();
        return false;
    }
    // A journal left beside the damaged file belongs to it; beside the fresh file SQLite would
    // play it back into the new database.
    for (const QLatin1String suffix : {QLatin1String("-journal"), QLatin1String("-wal"), QLatin1String("-shm")}) {
        if (QFile::exists(path + suffix))
            QFile::rename(path + suffix, aside + suffix);
    }
    storeGeneration.fetch_add(1);

    const QString absolutePath = QFileInfo(path).absoluteFilePath();
    if (!openConnection()) {
        forgetAcceptedOfStore(absolutePath);
        return false;
    }

    // Copy what can still be read, one row at a time, skipping the ids whose pages are damaged.
    const QString damagedName = connectionName + QStringLiteral("-damaged");
    {
        QSqlDatabase damaged = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), damagedName);
        damaged.setDatabaseName(aside);
        damaged.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=")
                                  + QString::number(budget->remainingMsecs()));
        if (damaged.open()) {
            database.transaction();
            qint64 maxId = -1;
            {
                QSqlQuery query(damaged);
                if (query.exec(QStringLiteral("SELECT max(id) FROM InAppJSON")) && query.next())
                    maxId = query.value(0).toLongLong();
            }
            qint64 next = 1;
            int misses = 0;
            // Without a readable largest id, give up after this many unreadable ids in a row.
            constexpr int maxMisses = 10000;
            auto copy = [&](qint64 id, const QString &text) {
                // A row that was posted and accepted already must not go out a second time.
                if (isRememberedAccepted(absolutePath, int(id), text))
                    return;
                QSqlQuery insert(database);
                insert.prepare(QStringLiteral("INSERT INTO InAppJSON (id, jsonText) VALUES (NULL, ?)"));
                insert.addBindValue(text);
                insert.exec();
            };
            while (maxId < 0 || next <= maxId) {
                QSqlQuery query(damaged);
                query.setForwardOnly(true);
                query.prepare(QStringLiteral("SELECT id, jsonText FROM InAppJSON WHERE id >= ? ORDER BY id LIMIT 1"));
                query.addBindValue(next);
                if (query.exec()) {
                    if (!query.next())
                        break;
                    const qint64 id = query.value(0).toLongLong();
                    copy(id, query.value(1).toString());
                    next = id + 1;
                    misses = 0;
                    continue;
                }
                if (sqliteCode(query.lastError()) != sqliteCorrupt)
                    break;
                // The page that holds `next`, or the way to it, is damaged: try that id alone, then
                // step past it.
                QSqlQuery single(damaged);
                single.setForwardOnly(true);
                single.prepare(QStringLiteral("SELECT jsonText FROM InAppJSON WHERE id = ?"));
                single.addBindValue(next);
                if (single.exec() && single.next())
                    copy(next, single.value(0).toString());
                ++next;
                if (maxId < 0 && ++misses > maxMisses)
                    break;
            }
            database.commit();
            damaged.close();
        }
    }
    QSqlDatabase::removeDatabase(damagedName);
    forgetAcceptedOfStore(absolutePath);
    return database.isOpen();
}

StoredBatchPass::StoredBatchPass()
    : claim(new StoreClaim(0))
    , seenGeneration(KelzoDatabase::generation())
{
}

StoredBatchPass::~StoredBatchPass() = default;

bool StoredBatchPass::next(StoredBatch *batch)
{
    if (!claim->isHeld())
        return false;
    KelzoDatabase store(&budget);
    // A damaged file replaced since the last row (by a failed delete, say) means new ids in a
    // fresh store: start again from its first row.
    if (KelzoDatabase::generation() != seenGeneration) {
        seenGeneration = KelzoDatabase::generation();
        cursor = 0;
    }
    const QString path = storePath();
    int id = 0;
    QString text;
    while (store.readBatchAfter(cursor, &id, &text)) {
        seenGeneration = KelzoDatabase::generation();
        cursor = id;
        if (!isRememberedAccepted(path, id, text)) {
            batch->id = id;
            batch->text = std::move(text);
            return true;
        }
        // Posted and accepted before: only its delete is still due.
        if (store.deleteBatch(id, text))
            forgetAccepted(path, id, text);
    }
    return false;
}

void StoredBatchPass::accepted(const StoredBatch &batch)
{
    KelzoDatabase store(&budget);
    if (store.deleteBatch(batch.id, batch.text))
        return;
    rememberAccepted(storePath(), batch.id, batch.text);
    if (store.fault == KelzoDatabase::Fault::Damaged)
        store.replaceDamagedFile();
}
