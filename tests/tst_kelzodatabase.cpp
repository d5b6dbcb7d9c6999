#include "kelzodatabase.h"
#include "exclusiveholder.h"
#include "messagecatcher.h"
#include "testconnection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QVariant>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace {

QString storedSchema(const QString &path)
{
    TestConnection connection(path, TestConnection::ReadWrite);
    if (!connection.open())
        return QString();
    QSqlQuery query(connection.database());
    if (query.exec(QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'InAppJSON'"))
        && query.next())
        return query.value(0).toString();
    return QString();
}

// Runs statements on a store file through a connection of the test's own.
bool runStatements(const QString &path, const QStringList &statements)
{
    TestConnection connection(path, TestConnection::ReadWrite);
    bool ok = connection.open();
    for (const QString &statement : statements) {
        QSqlQuery query(connection.database());
        ok = ok && query.exec(statement);
    }
    return ok;
}

QStringList rowTexts(const QString &path)
{
    QStringList texts;
    TestConnection::readTexts(path, &texts);
    return texts;
}

} // namespace

class tst_KelzoDatabase : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void firstUseCreatesFileAndTable();
    void insertsNumberFromOneAndReadsInIdOrder();
    void deleteOfMissingIdRunsAndChangesNothing();
    void deleteOfLargestIdFreesItForReuse();
    void rowsOutliveTheInstance();
    void deleteMatchesIdAndText_data();
    void deleteMatchesIdAndText();
    void textRoundTrips_data();
    void textRoundTrips();
    void directoryUnderTheFileName();
    void hostConnectionsStayUntouched();
    void usableFromThreadsOneAfterAnother();
    void secondInstanceWaitsForTheFirst();
    void rowChangedByAnotherProcessAfterItsInsert_data();
    void rowChangedByAnotherProcessAfterItsInsert();
    void damagedFileHeldElsewhereWhileItsRowsAreCopied();

private:
    std::unique_ptr<QTemporaryDir> workDir;
    QString previousDir;
};

void tst_KelzoDatabase::init()
{
    workDir.reset(new QTemporaryDir);
    QVERIFY(workDir->isValid());
    previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(workDir->path()));
}

void tst_KelzoDatabase::cleanup()
{
    QDir::setCurrent(previousDir);
    workDir.reset();
}

void tst_KelzoDatabase::firstUseCreatesFileAndTable()
{
    const QString path = workDir->filePath(QStringLiteral("KelzoAnalytics.db1"));
    QVERIFY(!QFile::exists(path));
    const QStringList connectionsBefore = QSqlDatabase::connectionNames();
    MessageCatcher catcher;
    {
        KelzoDatabase store;
        QVERIFY(QFile::exists(path));
        QVERIFY(store.readBatches().isEmpty());
    }
    QCOMPARE(catcher.messages(), QStringList());
    // The store's connection is gone with the instance.
    QCOMPARE(QSqlDatabase::connectionNames(), connectionsBefore);
    // SQLite keeps the statement's text without the IF NOT EXISTS clause.
    QCOMPARE(storedSchema(path),
             QStringLiteral("CREATE TABLE InAppJSON(id INTEGER PRIMARY KEY, jsonText VARCHAR(8000))"));
}

void tst_KelzoDatabase::insertsNumberFromOneAndReadsInIdOrder()
{
    KelzoDatabase store;
    QCOMPARE(store.insertBatch(QStringLiteral("first")), 1);
    QCOMPARE(store.insertBatch(QStringLiteral("second")), 2);
    const QMap<int, QString> rows = store.readBatches();
    QCOMPARE(rows.keys(), (QList<int>{1, 2}));
    QCOMPARE(rows.value(1), QStringLiteral("first"));
    QCOMPARE(rows.value(2), QStringLiteral("second"));
}

void tst_KelzoDatabase::deleteOfMissingIdRunsAndChangesNothing()
{
    KelzoDatabase store;
    QCOMPARE(store.insertBatch(QStringLiteral("kept")), 1);
    QVERIFY(store.deleteBatch(7));
    QVERIFY(store.deleteBatch(-1));
    const QMap<int, QString> rows = store.readBatches();
    QCOMPARE(rows.keys(), QList<int>{1});
    QCOMPARE(rows.value(1), QStringLiteral("kept"));
}

void tst_KelzoDatabase::deleteOfLargestIdFreesItForReuse()
{
    KelzoDatabase store;
    QCOMPARE(store.insertBatch(QStringLiteral("a")), 1);
    QCOMPARE(store.insertBatch(QStringLiteral("b")), 2);
    QCOMPARE(store.insertBatch(QStringLiteral("c")), 3);
    QVERIFY(store.deleteBatch(3));
    QVERIFY(store.deleteBatch(1));
    QCOMPARE(store.readBatches().keys(), QList<int>{2});
    QCOMPARE(store.insertBatch(QStringLiteral("d")), 3);
    const QMap<int, QString> rows = store.readBatches();
    QCOMPARE(rows.keys(), (QList<int>{2, 3}));
    QCOMPARE(rows.value(3), QStringLiteral("d"));
}

void tst_KelzoDatabase::rowsOutliveTheInstance()
{
    {
        KelzoDatabase store;
        QCOMPARE(store.insertBatch(QStringLiteral("survives")), 1);
    }
    KelzoDatabase again;
    QCOMPARE(again.readBatches().value(1), QStringLiteral("survives"));
    QCOMPARE(again.insertBatch(QStringLiteral("next")), 2);
}

void tst_KelzoDatabase::deleteMatchesIdAndText_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("deleted");
    QTest::newRow("same id and text") << 1 << QStringLiteral("posted") << true;
    QTest::newRow("same id, the row now holds another text") << 1 << QStringLiteral("newer") << false;
    QTest::newRow("same text, another id") << 2 << QStringLiteral("posted") << false;
}

// A pass deletes the row it posted and nothing else: once the id has been freed and reused, the
// row now under it holds another text and stays.
void tst_KelzoDatabase::deleteMatchesIdAndText()
{
    QFETCH(int, id);
    QFETCH(QString, text);
    QFETCH(bool, deleted);
    KelzoDatabase store;
    QCOMPARE(store.insertBatch(QStringLiteral("posted")), 1);
    QCOMPARE(store.insertBatch(QStringLiteral("other")), 2);
    QVERIFY(store.deleteBatch(id, text));
    const QMap<int, QString> rows = store.readBatches();
    QCOMPARE(rows.contains(1), !deleted);
    QCOMPARE(rows.value(2), QStringLiteral("other"));
    int next = 0;
    QString nextText;
    QVERIFY(store.readBatchAfter(0, &next, &nextText));
    QCOMPARE(next, deleted ? 2 : 1);
    QVERIFY(!store.readBatchAfter(2, &next, &nextText));
}

void tst_KelzoDatabase::textRoundTrips_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("single quote") << QStringLiteral("{\"EventValue\" : \"it's\"}");
    QTest::newRow("sql in the text") << QStringLiteral("x'); DROP TABLE InAppJSON; --");
    QTest::newRow("double quotes and backslashes") << QStringLiteral("\"\\\\\" \\u00e9 \\n C:\\path\\");
    QTest::newRow("line feeds and carriage returns") << QStringLiteral("{\n \"a\" : 1,\r\n \"b\" : [\n\n ]\n}");
    QTest::newRow("non-latin text") << QString::fromUtf8("Cyrillic \xd0\x9f\xd1\x80\xd0\xb8, Han \xe4\xb8\xad\xe6\x96\x87, emoji \xf0\x9f\x98\x80");
    QTest::newRow("NUL character") << QString(QStringLiteral("a")) + QChar(0) + QStringLiteral("b");
    QTest::newRow("empty") << QString();
    QTest::newRow("longer than the declared 8000") << QString(100000, QLatin1Char('x'));
}

void tst_KelzoDatabase::textRoundTrips()
{
    QFETCH(QString, text);
    {
        KelzoDatabase store;
        QCOMPARE(store.insertBatch(text), 1);
    }
    KelzoDatabase store;
    const QMap<int, QString> rows = store.readBatches();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.value(1).size(), text.size());
    QCOMPARE(rows.value(1), text);
}

// A file that is no database at all is set aside and replaced (the damaged-file tests of the
// delivery flows); a name SQLite cannot open as a file leaves the store closed.
void tst_KelzoDatabase::directoryUnderTheFileName()
{
    QVERIFY(QDir(workDir->path()).mkdir(QStringLiteral("KelzoAnalytics.db1")));
    const QStringList connectionsBefore = QSqlDatabase::connectionNames();
    MessageCatcher catcher;
    {
        KelzoDatabase store;
        QVERIFY(!store.isOpen());
        QCOMPARE(store.insertBatch(QStringLiteral("lost")), -1);
        QVERIFY(store.readBatches().isEmpty());
        QVERIFY(!store.deleteBatch(1));
    }
    QCOMPARE(catcher.messages(), QStringList());
    QCOMPARE(QSqlDatabase::connectionNames(), connectionsBefore);
    QVERIFY(QFileInfo(workDir->filePath(QStringLiteral("KelzoAnalytics.db1"))).isDir());
    QCOMPARE(QDir(workDir->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
             QStringList{QStringLiteral("KelzoAnalytics.db1")});
}

void tst_KelzoDatabase::hostConnectionsStayUntouched()
{
    const QString hostPath = workDir->filePath(QStringLiteral("host.sqlite"));
    {
        QSqlDatabase host = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
        host.setDatabaseName(hostPath);
        QVERIFY(host.open());
        QSqlQuery query(host);
        QVERIFY(query.exec(QStringLiteral("CREATE TABLE hostdata(v TEXT)")));
        QVERIFY(query.exec(QStringLiteral("INSERT INTO hostdata VALUES ('mine')")));
    }
    const QStringList connectionsBefore = QSqlDatabase::connectionNames();
    {
        MessageCatcher catcher;
        {
            KelzoDatabase store;
            QCOMPARE(store.insertBatch(QStringLiteral("batch")), 1);
            QCOMPARE(store.readBatches().size(), 1);
        }
        QCOMPARE(catcher.messages(), QStringList());
    }
    QCOMPARE(QSqlDatabase::connectionNames(), connectionsBefore);
    {
        QSqlDatabase host = QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false);
        QVERIFY(host.isOpen());
        QCOMPARE(host.databaseName(), hostPath);
        QSqlQuery query(host);
        QVERIFY(query.exec(QStringLiteral("SELECT v FROM hostdata")));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toString(), QStringLiteral("mine"));
        // The store's table went to its own file, not to the host's database.
        QVERIFY(!query.exec(QStringLiteral("SELECT count(*) FROM InAppJSON")));
    }
    QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
}

void tst_KelzoDatabase::usableFromThreadsOneAfterAnother()
{
    MessageCatcher catcher;
    int firstId = 0;
    std::thread first([&firstId] {
        KelzoDatabase store;
        firstId = store.insertBatch(QStringLiteral("from a plain thread"));
    });
    first.join();
    QCOMPARE(firstId, 1);

    int secondId = 0;
    QMap<int, QString> seenBySecond;
    std::unique_ptr<QThread> second(QThread::create([&] {
        KelzoDatabase store;
        seenBySecond = store.readBatches();
        secondId = store.insertBatch(QStringLiteral("from a QThread"));
    }));
    second->start();
    QVERIFY(second->wait(30000));
    QCOMPARE(seenBySecond.value(1), QStringLiteral("from a plain thread"));
    QCOMPARE(secondId, 2);

    KelzoDatabase store;
    QCOMPARE(store.readBatches().keys(), (QList<int>{1, 2}));
    QVERIFY(store.deleteBatch(1));
    QCOMPARE(catcher.messages(), QStringList());
}

void tst_KelzoDatabase::secondInstanceWaitsForTheFirst()
{
    std::atomic<bool> secondOpened{false};
    std::unique_ptr<KelzoDatabase> first(new KelzoDatabase);
    QCOMPARE(first->insertBatch(QStringLiteral("one")), 1);
    int secondId = 0;
    std::thread second([&] {
        KelzoDatabase store;
        secondOpened = true;
        secondId = store.insertBatch(QStringLiteral("two"));
    });
    QTest::qWait(300);
    QVERIFY2(!secondOpened, "a second store opened while the first was still open");
    first.reset();
    QTRY_VERIFY_WITH_TIMEOUT(secondOpened, 10000);
    second.join();
    QCOMPARE(secondId, 2);
}

void tst_KelzoDatabase::rowChangedByAnotherProcessAfterItsInsert_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("stored");
    // What a stored-batch pass of another process does once the endpoint accepted the row: the
    // row was stored, and its events are on their way.
    QTest::newRow("deleted by another process's pass") << QStringLiteral("deleted") << true;
    QTest::newRow("deleted, and another row took its id") << QStringLiteral("replaced") << true;
    // What the replacement of a damaged file by another process does to a store that this one
    // has open, when it comes before the insert: the insert cannot go into the file set aside,
    // which nothing posts, so it fails and the caller keeps the events.
    QTest::newRow("file set aside before the insert") << QStringLiteral("aside") << false;
}

// Another process may change the file while this one stores a row: a row taken by a pass between
// the insert and its read-back counts as stored (storing its events again would send them twice);
// an insert into a file that was set aside meanwhile is not stored anywhere and fails.
void tst_KelzoDatabase::rowChangedByAnotherProcessAfterItsInsert()
{
    QFETCH(QString, change);
    QFETCH(bool, stored);
    const QString path = workDir->filePath(KelzoDatabase::fileName());
    const QString aside = path + QStringLiteral(".damaged-test");
    const QString table = QStringLiteral("CREATE TABLE InAppJSON(id INTEGER PRIMARY KEY, jsonText VARCHAR(8000))");
    const QString text = QStringLiteral("{\"row\" : \"new\"}");
    const QString other = QStringLiteral("{\"row\" : \"of another process\"}");
    // A trigger plays the other process at the very moment after the insert, inside it.
    if (change == QLatin1String("deleted")) {
        QVERIFY(runStatements(path, {table, QStringLiteral("CREATE TRIGGER TakenAtOnce AFTER INSERT ON InAppJSON BEGIN "
                                                           "DELETE FROM InAppJSON WHERE id = NEW.id; END")}));
    } else if (change == QLatin1String("replaced")) {
        QVERIFY(runStatements(path, {table, QStringLiteral("CREATE TRIGGER TakenAtOnce AFTER INSERT ON InAppJSON BEGIN "
                                                           "DELETE FROM InAppJSON WHERE id = NEW.id; "
                                                           "INSERT INTO InAppJSON (id, jsonText) VALUES (NEW.id, '")
                                         + other + QStringLiteral("'); END")}));
    }

    KelzoDatabase store;
    QVERIFY(store.isOpen());
    if (change == QLatin1String("aside")) {
        QVERIFY(QFile::rename(path, aside));
        QVERIFY(runStatements(path, {table}));
    }
    const int id = store.insertBatch(text);
    QCOMPARE(id != -1, stored);
    if (stored)
        QCOMPARE(id, 1);
    else
        QVERIFY(!rowTexts(aside).contains(text));
    QVERIFY(!rowTexts(path).contains(text));
}

// Another process holds the damaged file exclusively while this one copies its readable rows into
// a fresh store: the copy's steps together wait once, no longer than the flow's budget, and then
// fail as every later step of the flow does. The holder lets go after longer than the budget and
// before a copy that waited once per statement would have given up, so such a copy would get
// through; the rows stay in the file set aside, which is kept.
void tst_KelzoDatabase::damagedFileHeldElsewhereWhileItsRowsAreCopied()
{
    constexpr int rowCount = 8;
    constexpr int budgetMsecs = 3000;
    constexpr int holdMsecs = 4500;
    const QString path = workDir->filePath(KelzoDatabase::fileName());
    {
        KelzoDatabase store;
        // A row of 3,000 characters fills most of one 4 KB page: one page holds one row.
        for (int i = 1; i <= rowCount; ++i) {
            QCOMPARE(store.insertBatch(QStringLiteral("{\"row\" : %1, \"pad\" : \"%2\"}")
                                           .arg(i)
                                           .arg(QString(3000, QLatin1Char(char('a' + i))))),
                     i);
        }
    }
    // Zeros over the first row's page: the store opens the file and meets the damage at its
    // first read, while the other rows can still be read.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    constexpr int pageSize = 4096;
    const int page = bytes.indexOf("{\"row\" : 1,") / pageSize;
    QVERIFY(page >= 2);
    bytes.replace(page * pageSize, pageSize, QByteArray(pageSize, '\0'));
    QVERIFY(file.resize(0));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
    file.close();

    // Another process's pass holds the claim, so the flow waits for it once it has found the
    // damage; meanwhile the other process takes the file.
    QLockFile otherPass(path + QStringLiteral(".lock"));
    QVERIFY(otherPass.lock());
    MessageCatcher catcher(QStringLiteral("kelzo.store.warning=true"));
    KelzoDatabase::WaitBudget budget(budgetMsecs);
    std::atomic<bool> found{true};
    std::thread flow([&] {
        KelzoDatabase store(&budget);
        int id = 0;
        QString text;
        found = store.readBatchAfter(0, &id, &text);
    });
    QTRY_VERIFY_WITH_TIMEOUT(!catcher.messages(QStringLiteral("kelzo.store")).filter(QStringLiteral("malformed")).isEmpty(),
                             20000);
    ExclusiveHolder holder(path, holdMsecs);
    QVERIFY(holder.start());
    otherPass.unlock();
    flow.join();
    const QStringList messages = catcher.messages(QStringLiteral("kelzo.store"));
    holder.release();

    // A copy that had waited past the budget would have found the file free and taken the rows.
    QCOMPARE(TestConnection::rowCount(path), 0);
    QVERIFY(!found);
    QVERIFY(budget.exhausted());
    QCOMPARE(messages.filter(QStringLiteral("database is locked")).size(), 1);
    const QStringList aside = QDir(workDir->path()).entryList({QStringLiteral("KelzoAnalytics.db1.damaged-*")}, QDir::Files);
    QCOMPARE(aside.size(), 1);
    QFile kept(workDir->filePath(aside.first()));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), bytes);
}

QTEST_GUILESS_MAIN(tst_KelzoDatabase)
#include "tst_kelzodatabase.moc"
