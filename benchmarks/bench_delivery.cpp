// Costs of the delivery side: the offline store against a bare SQLite insert, posting stored
// rows to a loopback server, and what starting a background pass costs the host's thread.
#include "kelzologger.h"
#include "batchpost.h"
#include "kelzodatabase.h"
#include "samplebatch.h"
#include "testhttpserver.h"
#include "testplatform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

namespace {

// Times how a batch text of page views moves from recording to the server, one stage at a time.
// batchOf() builds the text once per size; the store benchmarks write it to one database file, and
// the posting ones send it to the loopback server. Those that touch the store empty it first,
// since rows left by an earlier benchmark would change both the timing and the checks. main()
// moves into a temporary folder and sets server and platform before it runs the benchmarks; both
// point at its locals.
TestHttpServer *server = nullptr;

TestPlatform *platform = nullptr; // main's: a fixed connection

// The batch text of `count` recorded page views, as a flow would build it.
const QString &batchOf(int count)
{
    // Kept for the whole run, so benchmarks that ask for the same count store the same text and
    // its recording is paid once. std::map nodes stay put when others are added, so the references
    // handed out remain valid.
    static std::map<int, QString> texts;
    auto it = texts.find(count);
    if (it == texts.end()) {
        KelzoLogger logger(*platform);
        logger.followConnection();
        SampleBatch::recordPageViews(logger, count);
        it = texts.emplace(count, logger.viewBatch()).first;
    }
    return it->second;
}

// Deletes each row by its id and closes the store on return. The loop walks the map that
// readBatches() returned, so deleting rows does not disturb the iteration.
void emptyStore()
{
    KelzoDatabase store;
    const QMap<int, QString> rows = store.readBatches();
    for (auto it = rows.cbegin(); it != rows.cend(); ++it)
        store.deleteBatch(it.key());
}

// Measures one insert and one read of all rows, with the opening and closing of the store around
// them. The row is deleted in the pause, so readBatches() meets one row on each pass, however many
// iterations run.
void BM_StoreAndReadBack(benchmark::State &state)
{
    const QString &text = batchOf(int(state.range(0)));
    emptyStore();
    bool checked = false;
    for (auto _ : state) {
        int id = -1;
        {
            KelzoDatabase store;
            id = store.insertBatch(text);
            const QMap<int, QString> rows = store.readBatches();
            if (!checked) {
                checked = true;
                if (id < 1 || rows.value(id) != text)
                    state.SkipWithError("the batch did not come back unchanged");
            }
            benchmark::DoNotOptimize(rows);
        }
        state.PauseTiming();
        {
            KelzoDatabase store;
            store.deleteBatch(id);
        }
        state.ResumeTiming();
    }
    // size() counts UTF-16 units, which equal bytes as long as the batch text is ASCII.
    state.SetBytesProcessed(state.iterations() * text.size());
    state.counters["batch_bytes"] = text.size();
}
BENCHMARK(BM_StoreAndReadBack)->Arg(10000)->Unit(benchmark::kMillisecond);

// One flow's store: open (with the lock and a connection of its own), insert, close.
void BM_StoreOneBatch(benchmark::State &state)
{
    const QString &text = batchOf(int(state.range(0)));
    emptyStore();
    bool checked = false;
    for (auto _ : state) {
        int id = -1;
        {
            KelzoDatabase store;
            id = store.insertBatch(text);
        }
        state.PauseTiming();
        if (!checked) {
            checked = true;
            // Reopening the store shows that the row outlived the connection that wrote it. This
            // store is closed again before emptyStore() opens the next.
            KelzoDatabase store;
            if (id < 1 || store.readBatches().value(id) != text)
                state.SkipWithError("the batch was not stored");
        }
        emptyStore();
        state.ResumeTiming();
    }
    state.counters["batch_bytes"] = text.size();
}
BENCHMARK(BM_StoreOneBatch)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The fixed part of every flow's store: lock, own connection, open, schema check, close.
void BM_OpenAndCloseStore(benchmark::State &state)
{
    emptyStore();
    bool checked = false;
    for (auto _ : state) {
        KelzoDatabase store;
        if (!checked) {
            checked = true;
            if (!store.readBatches().isEmpty())
                state.SkipWithError("the store was expected to be empty");
        }
    }
}
BENCHMARK(BM_OpenAndCloseStore)->Unit(benchmark::kMicrosecond);

// The same insert through a connection that is already open: the floor of any store.
void BM_BareInsert(benchmark::State &state)
{
    const QString &text = batchOf(int(state.range(0)));
    // Also opens the file through KelzoDatabase first: the bare connection below creates no table
    // and relies on InAppJSON being there.
    emptyStore();
    bool checked = false;
    {
        // The enclosing block ends the life of db before removeDatabase(), as Qt requires: a
        // connection must not be removed while a QSqlDatabase or a query still uses it.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-bare"));
        db.setDatabaseName(KelzoDatabase::fileName());
        if (!db.open()) {
            state.SkipWithError("cannot open the database");
        } else {
            for (auto _ : state) {
                QSqlQuery query(db);
                query.prepare(QStringLiteral("INSERT INTO InAppJSON (id, jsonText) VALUES (NULL, ?)"));
                query.addBindValue(text);
                const bool ok = query.exec();
                state.PauseTiming();
                if (!checked) {
                    checked = true;
                    if (!ok)
                        state.SkipWithError("the bare insert failed");
                }
                QSqlQuery clear(db);
                clear.exec(QStringLiteral("DELETE FROM InAppJSON"));
                state.ResumeTiming();
            }
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-bare"));
    state.counters["batch_bytes"] = text.size();
}
BENCHMARK(BM_BareInsert)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Fills the store with rowCount rows in the pause, then times one delivery pass over them: with
// Arg(100) the first pass must leave 100 requests at the server and an empty store. Real time is
// reported because waiting for the server's answers does not count as CPU time.
void BM_PostStoredRows(benchmark::State &state)
{
    const int rowCount = int(state.range(0));
    const QString &text = batchOf(10);
    KelzoLogger logger(*platform);
    logger.followConnection();
    logger.settings().setPostURL(server->url());
    server->setDefaultResponse(TestHttpServer::Response::withStatus(200));
    emptyStore();
    bool checked = false;
    for (auto _ : state) {
        state.PauseTiming();
        {
            KelzoDatabase store;
            for (int i = 0; i < rowCount; ++i)
                store.insertBatch(text);
        }
        server->clearRequests();
        state.ResumeTiming();

        logger.delivery().postStoredBatches(Deadline::none());

        state.PauseTiming();
        if (!checked) {
            checked = true;
            KelzoDatabase store;
            if (server->requestCount() != rowCount || !store.readBatches().isEmpty())
                state.SkipWithError("not every stored row was posted and deleted");
        }
        state.ResumeTiming();
    }
    // Items are rows here, so a pass of 100 rows in 50 ms shows as 2000 items per second.
    state.SetItemsProcessed(state.iterations() * rowCount);
}
BENCHMARK(BM_PostStoredRows)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// One post on its own: manager, connection, request, answer, teardown.
void BM_PostBatch(benchmark::State &state)
{
    const QString &text = batchOf(10);
    const QString url = server->url();
    server->setDefaultResponse(TestHttpServer::Response::withStatus(200));
    bool checked = false;
    for (auto _ : state) {
        const bool accepted = postBatchText(url, QStringLiteral("bench"), text, 30000);
        if (!checked) {
            checked = true;
            if (!accepted)
                state.SkipWithError("the loopback server did not accept the post");
        }
    }
    server->clearRequests();
}
BENCHMARK(BM_PostBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a host thread pays for a background pass: only the start of the worker.
void BM_StartPosterOnHostThread(benchmark::State &state)
{
    KelzoLogger logger(*platform);
    logger.followConnection();
    logger.settings().setPostURL(server->url());
    emptyStore();
    server->clearRequests();
    bool checked = false;
    for (auto _ : state) {
        logger.delivery().startPoster(true);
        state.PauseTiming();
        // Waits outside the timed part, so that each pass has ended before the next one starts and
        // before the logger is destroyed.
        logger.delivery().waitForPosters();
        if (!checked) {
            checked = true;
            // The pass ran (it opened the store) and, with nothing to deliver, sent nothing.
            if (!QFile::exists(KelzoDatabase::fileName()) || server->requestCount() != 0)
                state.SkipWithError("the background pass did not run as expected");
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartPosterOnHostThread)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    TestPlatform testPlatform;
    testPlatform.setConnection(BearerEthernet);
    platform = &testPlatform;
    QTemporaryDir dir;
    // Done before any store is opened: files made by relative path land in the temporary folder,
    // which dir deletes when main ends. If the change of folder fails, the run stops rather than
    // write into the caller's folder.
    if (!dir.isValid() || !QDir::setCurrent(dir.path()))
        return 1;
    TestHttpServer loopback;
    if (!loopback.start())
        return 1;
    server = &loopback;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    server = nullptr;
    return 0;
}
