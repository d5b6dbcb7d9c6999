#include "kelzodatabase.h"

#include "acceptedrows.h"
#include "storeconnection.h"
#include "storerecovery.h"

#include <QDir>
#include <QFileInfo>

namespace {

// Guards the store's file: held by every KelzoDatabase instance for its whole life. Taken after a
// flow's own lock and after the claim, before the event list's lock and the accepted rows' lock.
std::mutex databaseMutex;

} // namespace

QString KelzoDatabase::fileName()
{
    return QStringLiteral("KelzoAnalytics.db") + QString::number(1);
}

QString KelzoDatabase::filePathIn(const QString &folder)
{
    return folder.isEmpty() ? fileName() : QDir(folder).filePath(fileName());
}

QString KelzoDatabase::absolutePath() const
{
    return QFileInfo(path).absoluteFilePath();
}

quint64 KelzoDatabase::generation()
{
    return StoreRecovery::generation();
}

void KelzoDatabase::prepareFork()
{
    databaseMutex.lock();
}

void KelzoDatabase::afterFork()
{
    databaseMutex.unlock();
}

KelzoDatabase::KelzoDatabase(WaitBudget *budget, const QString &folder)
    : storeLock(databaseMutex)
    , path(filePathIn(folder))
    , budget(budget ? budget : &ownBudget)
    , connection(std::make_unique<StoreConnection>(path, *this->budget))
{
    // SQLite makes the file, not the folders above it; a folder such as the application's data
    // location does not exist before the application's first run.
    if (!folder.isEmpty() && !QFileInfo::exists(folder))
        QDir().mkpath(folder);
    if (!connection->open() && connection->isDamaged())
        replaceDamagedFile();
}

KelzoDatabase::~KelzoDatabase() = default;

bool KelzoDatabase::isOpen() const
{
    return connection->isOpen();
}

int KelzoDatabase::insertBatch(const QString &jsonText)
{
    return insertBatch(jsonText, JournalMarks());
}

bool KelzoDatabase::markDelivered(const JournalMarks &marks)
{
    return isOpen() && connection->addMarks(marks);
}

bool KelzoDatabase::journalMarks(quint64 journal, JournalMarks *marks)
{
    return isOpen() && connection->readMarks(journal, marks);
}

bool KelzoDatabase::forgetJournal(quint64 journal)
{
    return isOpen() && connection->forgetMarks(journal);
}

int KelzoDatabase::insertBatch(const QString &jsonText, const JournalMarks &marks)
{
    if (!isOpen())
        return -1;
    bool damaged = false;
    const int id = insertAndReadBack(jsonText, marks, &damaged);
    if (id != -1 || !damaged || !replaceDamagedFile())
        return id;
    // The damaged file is replaced once, and the row goes into the fresh store, unless the copy
    // of the readable rows took it along already.
    int copiedId = -1;
    if (connection->findText(jsonText, &copiedId))
    {
        // The row is there: storing it again would send it twice, whatever becomes of its marks.
        connection->addMarks(marks);
        return copiedId;
    }
    if (connection->fault() != StoreConnection::Fault::None)
        return -1;
    return insertAndReadBack(jsonText, marks, &damaged);
}

int KelzoDatabase::insertAndReadBack(const QString &jsonText, const JournalMarks &marks, bool *damaged)
{
    const int id = connection->insert(jsonText, marks);
    if (id == -1) {
        *damaged = connection->isDamaged();
        return -1;
    }

    // The row counts as stored once it reads back from the file at the store's path, through a
    // connection of its own so that the insert's page cache cannot answer for the file.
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
    case ReadBack::Damaged:
        *damaged = true;
        break;
    case ReadBack::Failed:
        break;
    }
    return -1;
}

KelzoDatabase::ReadBack KelzoDatabase::readBack(int id, const QString &jsonText)
{
    StoreConnection check(path, *budget, StoreConnection::Use::ReadBack);
    if (!check.open())
        return ReadBack::Failed;
    bool same = false;
    if (check.holds(id, jsonText, &same))
        return same ? ReadBack::Same : ReadBack::Gone;
    if (check.fault() == StoreConnection::Fault::Busy)
        return ReadBack::Busy;
    return check.isDamaged() ? ReadBack::Damaged : ReadBack::Failed;
}

bool KelzoDatabase::readBatchAfter(int afterId, int *id, QString *jsonText)
{
    if (!isOpen())
        return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (connection->readAfter(afterId, id, jsonText))
            return true;
        if (!connection->isDamaged())
            return false;
        // The fresh store holds the rows that could be read, under new ids: start again there.
        if (!replaceDamagedFile())
            return false;
        afterId = 0;
    }
    return false;
}

bool KelzoDatabase::readBatchToPostAfter(int afterId, int *id, QString *jsonText)
{
    const QString path = absolutePath();
    AcceptedRows &accepted = AcceptedRows::ofProcess();
    while (readBatchAfter(afterId, id, jsonText)) {
        if (!accepted.contains(path, *id, *jsonText))
            return true;
        // Posted and accepted before: only its delete is still due.
        if (deleteBatch(*id, *jsonText))
            accepted.forget(path, *id, *jsonText);
        afterId = *id;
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
    return isOpen() && connection->deleteRow(id);
}

bool KelzoDatabase::deleteBatch(int id, const QString &jsonText)
{
    return isOpen() && connection->deleteRow(id, jsonText);
}

void KelzoDatabase::deleteAcceptedBatch(int id, const QString &jsonText)
{
    if (deleteBatch(id, jsonText))
        return;
    AcceptedRows::ofProcess().remember(absolutePath(), id, jsonText);
    if (connection->isDamaged())
        replaceDamagedFile();
}

bool KelzoDatabase::replaceDamagedFile()
{
    return StoreRecovery(*connection, *budget, AcceptedRows::ofProcess()).replaceDamagedFile(storeLock);
}
