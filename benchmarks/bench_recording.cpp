// The recording hot path: one page view end to end (clock, parameters, both connection probes,
// the append), its parts on their own, the memory an undelivered event holds, and ViewBatch over
// growing lists. Every benchmark checks its result once so that it cannot measure a no-op.

#include "core/eventclock.h"
#include "core/kelzologger.h"
#include "probes/connectionprobes.h"

#include <QCoreApplication>
#include <QMap>
#include <QString>

#include <benchmark/benchmark.h>

#include <malloc.h>

namespace {

const QString pageViewName = QStringLiteral("KZO_APP_PAGEVIEW");

QMap<QString, QString> fiveParameters()
{
    QMap<QString, QString> parameters;
    parameters.insert(QStringLiteral("KZO_SECTION"), QStringLiteral("News"));
    parameters.insert(QStringLiteral("KZO_REFERRER"), QStringLiteral("Home"));
    parameters.insert(QStringLiteral("KZO_ARTICLE"), QStringLiteral("2011-06-01-final"));
    parameters.insert(QStringLiteral("KZO_POSITION"), QStringLiteral("3"));
    parameters.insert(QStringLiteral("KZO_LAYOUT"), QStringLiteral("grid"));
    return parameters;
}

// Shared by the threads of one multi-threaded run: thread 0 makes it before the timed loop and
// drops it after; Google Benchmark's start and stop barriers order that against the others.
KelzoLogger *runLogger = nullptr;

// Recording one page view; range(0) is the number of parameters (0 or 5). A fixed iteration count
// per run keeps the logger's list, which only grows, to a bounded size.
void BM_RecordPageView(benchmark::State &state)
{
    const QMap<QString, QString> parameters = state.range(0) ? fiveParameters() : QMap<QString, QString>();
    const QString value = QStringLiteral("Home");
    if (state.thread_index() == 0)
        runLogger = new KelzoLogger;

    for (auto _ : state)
        benchmark::DoNotOptimize(runLogger->logNamedEvent(pageViewName, value, QString(), parameters));

    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        const qint64 expected = qint64(state.iterations()) * state.threads();
        const KelzoEventList events = runLogger->eventSnapshot();
        if (runLogger->recordedCount() != expected || events.size() != expected
            || events.last()->EventParameters.size() != parameters.size()) {
            state.SkipWithError("events were lost or recorded wrongly");
        }
        delete runLogger;
        runLogger = nullptr;
    }
}
BENCHMARK(BM_RecordPageView)->ArgName("parameters")->Arg(0)->Arg(5)->Iterations(200000)->Repetitions(3);
BENCHMARK(BM_RecordPageView)->ArgName("parameters")->Arg(0)->Arg(5)->Iterations(50000)->Threads(8)
    ->UseRealTime()->Repetitions(3);

// The parts of one recording, for telling where the time goes.
void BM_ClockReading(benchmark::State &state)
{
    qint64 sum = 0;
    for (auto _ : state) {
        const EventClock::Reading reading = EventClock::now();
        sum += reading.utcMsecs + reading.localOffsetSeconds;
    }
    if (sum == 0)
        state.SkipWithError("the clock read nothing");
}
BENCHMARK(BM_ClockReading);
BENCHMARK(BM_ClockReading)->Threads(8)->UseRealTime();

// Formatting happens when a batch is written, twice per event.
void BM_FormatBothTimestamps(benchmark::State &state)
{
    const EventClock::Reading reading = EventClock::now();
    int length = 0;
    for (auto _ : state) {
        length += EventClock::formatTimestamp(reading.utcMsecs).size();
        length += EventClock::formatTimestamp(reading.utcMsecs + qint64(reading.localOffsetSeconds) * 1000).size();
    }
    if (length != 46 * state.iterations())
        state.SkipWithError("wrong text length");
}
BENCHMARK(BM_FormatBothTimestamps);

// Both connection probes, as every recording makes them (the real platform query).
void BM_ConnectionProbes(benchmark::State &state)
{
    int invalid = 0;
    for (auto _ : state) {
        const QString technology = operatorConnectionType();
        const int code = connectionType();
        if (technology.isNull() && code != KelzoConnectionOperator)
            ++invalid;
        if (code != KelzoConnectionWifi && code != KelzoConnectionOperator && code != KelzoConnectionOther)
            ++invalid;
    }
    if (invalid)
        state.SkipWithError("invalid probe answer");
}
BENCHMARK(BM_ConnectionProbes);
BENCHMARK(BM_ConnectionProbes)->Threads(8)->UseRealTime();

size_t heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Heap held per undelivered event, from mallinfo2() over 100,000 page views on this thread.
// range(0): parameters (0 or 5); range(1): 1 when the host makes its strings anew for every call
// (as a host passing literals does), 0 when it passes the same strings each time.
void BM_MemoryPerEvent(benchmark::State &state)
{
    constexpr int eventCount = 100000;
    const bool withParameters = state.range(0) != 0;
    const bool freshStrings = state.range(1) != 0;
    const QMap<QString, QString> sharedParameters = withParameters ? fiveParameters() : QMap<QString, QString>();
    const QString sharedValue = QStringLiteral("Home");

    double bytesPerEvent = 0;
    for (auto _ : state) {
        KelzoLogger logger;
        const size_t before = heapInUse();
        for (int i = 0; i < eventCount; ++i) {
            if (freshStrings) {
                logger.logNamedEvent(QString::fromLatin1("KZO_APP_PAGEVIEW"), QString::fromLatin1("Home"),
                                     QString(), withParameters ? fiveParameters() : QMap<QString, QString>());
            } else {
                logger.logNamedEvent(pageViewName, sharedValue, QString(), sharedParameters);
            }
        }
        const size_t after = heapInUse();
        bytesPerEvent = double(qint64(after) - qint64(before)) / eventCount;
        if (logger.recordedCount() != eventCount)
            state.SkipWithError("events were lost");
    }
    state.counters["bytes_per_event"] = bytesPerEvent;
}
BENCHMARK(BM_MemoryPerEvent)->ArgNames({"parameters", "fresh_strings"})
    ->Args({0, 0})->Args({5, 0})->Args({0, 1})->Args({5, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

// ViewBatch over 1,000, 10,000 and 100,000 undelivered page views.
void BM_ViewBatch(benchmark::State &state)
{
    const int eventCount = int(state.range(0));
    KelzoLogger logger;
    const QString value = QStringLiteral("Home");
    for (int i = 0; i < eventCount; ++i)
        logger.logNamedEvent(pageViewName, value, QString(), QMap<QString, QString>());

    QString text;
    for (auto _ : state) {
        text = logger.viewBatch();
        benchmark::DoNotOptimize(text.constData());
    }

    const QString lastId = QStringLiteral("\"EventId\" : %1,").arg(eventCount - 1);
    if (!text.contains(lastId) || text.count(QStringLiteral("\"EventName\" : \"KZO_APP_PAGEVIEW\"")) != eventCount)
        state.SkipWithError("the batch does not hold every event");
    state.SetItemsProcessed(qint64(state.iterations()) * eventCount);
    state.counters["text_bytes"] = text.size();
}
BENCHMARK(BM_ViewBatch)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // The first bearer query of a process starts Qt's bearer thread and plugins (milliseconds);
    // a host pays that once, not per event.
    benchmark::DoNotOptimize(connectionType());

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
