#include "kelzodatabase.h"

#include "deliverylog.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <atomic>

namespace {

std::mutex databaseMutex;
std::atomic<quint64> connectionCounter{0};

// SQLite's message names the statement's failure, never the values bound to it.
void reportFailure(const char *what, const QSqlError &error)
{
    qCWarning(kelzoStore, "%s: %s (in %s)", what, qUtf8Printable(error.text()),
              qUtf8Printable(KelzoDatabase::fileName()));
}

} // namespace

QString KelzoDatabase::fileName()
{
    return QStringLiteral("KelzoAnalytics.db") + QString::number(1);
}

KelzoDatabase::KelzoDatabase()
    : storeLock(databaseMutex)
{
    // Qt 5 refuses a connection used from another thread than the one that registered it, and the
    // flows run on host threads and on worker threads alike; so each instance registers a
    // connection of its own, under a name no host would use, and removes it again when it ends.
    connectionName = QStringLiteral("kelzo-store-%1").arg(connectionCounter.fetch_add(1, std::memory_order_relaxed));
    database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    database.setDatabaseName(fileName());
    if (database.open()) {
        QSqlQuery query(database);
        // Its outcome is not checked: if it failed, the statements that follow fail as well.
        if (!query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS InAppJSON(id INTEGER PRIMARY KEY, jsonText VARCHAR(8000))")))
            reportFailure("creating the table failed", query.lastError());
    } else {
        reportFailure("the store could not be opened", database.lastError());
    }
}

KelzoDatabase::~KelzoDatabase()
{
    if (database.isOpen())
        database.close();
    // removeDatabase complains while any handle to the connection is alive; the queries are all
    // gone by now, and this drops the last handle.
    database = QSqlDatabase();
    QSqlDatabase::removeDatabase(connectionName);
}

int KelzoDatabase::insertBatch(const QString &jsonText)
{
    if (!database.isOpen())
        return -1;
    QSqlQuery query(database);
    if (!query.prepare(QStringLiteral("INSERT INTO InAppJSON (id, jsonText) VALUES (NULL, ?)"))) {
        reportFailure("storing a batch failed", query.lastError());
        return -1;
    }
    query.addBindValue(jsonText);
    if (!query.exec()) {
        reportFailure("storing a batch failed", query.lastError());
        return -1;
    }
    bool ok = false;
    const int id = query.lastInsertId().toInt(&ok);
    return ok ? id : -1;
}

QMap<int, QString> KelzoDatabase::readBatches()
{
    QMap<int, QString> batches;
    if (!database.isOpen())
        return batches;
    QSqlQuery query(database);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT id, jsonText FROM InAppJSON order by id"))) {
        reportFailure("reading the stored batches failed", query.lastError());
        return batches;
    }
    while (query.next())
        batches.insert(query.value(0).toInt(), query.value(1).toString());
    // A read that broke off half-way is a failed read, not a shorter list.
    if (query.lastError().isValid()) {
        reportFailure("reading the stored batches failed", query.lastError());
        return {};
    }
    return batches;
}

bool KelzoDatabase::deleteBatch(int id)
{
    if (!database.isOpen())
        return false;
    QSqlQuery query(database);
    if (!query.prepare(QStringLiteral("DELETE FROM InAppJSON WHERE id = ?"))) {
        reportFailure("deleting a posted batch failed", query.lastError());
        return false;
    }
    query.addBindValue(id);
    if (!query.exec()) {
        reportFailure("deleting a posted batch failed", query.lastError());
        return false;
    }
    return true;
}
