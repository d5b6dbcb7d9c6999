/*
 * Opens a SQLite file under a Qt connection name unique in the process and reads the store's table
 * from it. The static readers each make a short-lived connection, so nothing stays open between
 * calls.
 */
#include "testconnection.h"

#include <QSqlQuery>
#include <QVariant>

#include <atomic>

TestConnection::TestConnection(const QString &path, Access access)
{
    static std::atomic<int> connections{0};
    // The first connection gets the number 1, the next 2; the atomic counter keeps names distinct
    // across threads.
    name = QStringLiteral("kelzo-test-connection-%1").arg(++connections);
    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path);
    if (access == ReadOnly)
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
}

TestConnection::~TestConnection()
{
    db.close();
    // Qt removes a connection cleanly only once no handle to it is left.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
}

bool TestConnection::readTexts(const QString &path, QStringList *texts)
{
    texts->clear();
    TestConnection connection(path);
    if (!connection.open())
        return false;
    // Declared after the connection, so it is destroyed first, before the connection is removed.
    QSqlQuery query(connection.database());
    if (!query.exec(QStringLiteral("SELECT jsonText FROM InAppJSON ORDER BY id")))
        return false;
    while (query.next())
        texts->append(query.value(0).toString());
    return true;
}

int TestConnection::rowCount(const QString &path)
{
    TestConnection connection(path);
    if (!connection.open())
        return -1;
    QSqlQuery query(connection.database());
    if (!query.exec(QStringLiteral("SELECT count(*) FROM InAppJSON")) || !query.next())
        return -1;
    return query.value(0).toInt();
}
