#ifndef KELZO_TESTCONNECTION_H
#define KELZO_TESTCONNECTION_H

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

/**
 * A connection of the test's own to a SQLite file, such as the store's "KelzoAnalytics.db1", as
 * another process would open it: independent of the store's code, under a connection name no one
 * else uses, closed and removed when it goes (so queries on it must go first). Read-only unless
 * told otherwise; a read-only connection neither creates the file nor writes to it.
 */
class TestConnection
{
public:
    enum Access { ReadOnly, ReadWrite };

    explicit TestConnection(const QString &path, Access access = ReadOnly);
    ~TestConnection();
    TestConnection(const TestConnection &) = delete;
    TestConnection &operator=(const TestConnection &) = delete;

    bool open() { return db.open(); }
    QSqlDatabase &database() { return db; }

    /// The jsonText of every row of the store's table in the file at @p path, in id order, through
    /// a read-only connection; false (and @p texts empty) when the file cannot be read as the store.
    static bool readTexts(const QString &path, QStringList *texts);
    /// The number of rows of the store's table in the file at @p path, through a read-only
    /// connection; -1 when the file cannot be read as the store.
    static int rowCount(const QString &path);

private:
    QString name;
    QSqlDatabase db;
};

#endif
