// Recording and batch writing against their floors, in one run so that both share the machine's
// conditions:
// - recording a page view (0 and 5 parameters, 1, 8 and 15 threads) against the floor: one
//   clock_gettime(CLOCK_REALTIME), a struct holding name, value, detail and the host's parameter
//   map as implicitly shared copies, push_back into a std::vector under a std::mutex. The agent
//   reads the connection as the platform last published it;
// - the heap held per undelivered event;
// - ViewBatch() against RapidJSON's PrettyWriter writing the same document from the same events,
//   and ViewBatch's growth per 10x events;
// - the latency of single recording calls while another thread runs ViewBatch() in a loop.
// The goals and every ratio are printed after the table. Every benchmark checks its result once,
// so that it cannot measure a no-op. A smoke run (--benchmark_min_time below 0.1) scales the large
// cases down.

#include "eventclock.h"
#include "figuresreporter.h"
#include "sharedtext.h"
#include "kelzologger.h"
#include "journalformat.h"
#include "journalreader.h"
#include "journalrecovery.h"
#include "samplebatch.h"
#include "connectioncodes.h"
#include "connectionmonitor.h"
#include "systemplatform.h"
#include "wireformat.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QJsonDocument>
#include <QMap>
#include <QString>
#include <QThread>

#include <benchmark/benchmark.h>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

namespace {

// Measures what recording an event costs a host in time, heap and latency, and how fast a batch is
// written, then judges the figures against set goals. registerBenchmarks() gives each benchmark
// its name and sizes, FiguresReporter gathers the results, and RecordingGoals looks them up by
// those same names, so a renamed or reshaped benchmark must be changed in both places. The threads
// of a run share runFloor or runLogger, which thread 0 makes and deletes. smokeRun must be settled
// before registration, as registration, the latency benchmark and the goals all read it.
bool smokeRun = false;

// One literal for the whole run: copies of it share its static data, so passing the name to a
// recording call allocates no string.
const QString pageViewName = QStringLiteral("KZO_APP_PAGEVIEW");

// The keys are all different, so the map holds exactly five entries. The checks after the timed
// loops compare an event's parameter count with this map's size.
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

// ---- Recording: the floor and the agent -------------------------------------------------------

struct FloorEvent
{
    timespec time;
    QString name;
    QString value;
    QString detail;
    QMap<QString, QString> parameters;
};

// The vector is not reserved, so the cost of its growth is part of the floor. The mutex guards
// events during the timed loop; the size check afterwards reads the vector without it, as the
// threads have stopped recording by then.
struct FloorList
{
    std::mutex mutex;
    std::vector<FloorEvent> events;
};

void floorRecord(FloorList &list, const QString &name, const QString &value, const QString &detail,
                 const QMap<QString, QString> &parameters)
{
    // The event is built, copies and all, before the lock is taken, so the mutex covers just the
    // move into the vector. The empty braces zero the time until clock_gettime() fills it in. As
    // the time is read outside the lock, events of different threads may lie in the list slightly
    // out of time order.
    FloorEvent event{{}, name, value, detail, parameters};
    clock_gettime(CLOCK_REALTIME, &event.time);
    std::lock_guard<std::mutex> lock(list.mutex);
    list.events.push_back(std::move(event));
}

// Shared by the threads of one multi-threaded run: thread 0 makes them before the timed loop and
// drops them after; Google Benchmark's start and stop barriers order that against the others.
FloorList *runFloor = nullptr;
KelzoLogger *runLogger = nullptr;

// Each thread's own time per call, averaged over the threads.
void setCallTime(benchmark::State &state, std::chrono::steady_clock::duration loop)
{
    const double ns = std::chrono::duration<double, std::nano>(loop).count();
    // Google Benchmark adds up the counters of all threads under one name, and kAvgThreads divides
    // the sum by the thread count. A thread that spends 8 ms on 40,000 calls contributes 200 ns.
    state.counters["ns_per_call"] = benchmark::Counter(ns / double(state.iterations()), benchmark::Counter::kAvgThreads);
}

// The baseline for the Agent and Journal rows. It takes the same arguments and has the same loop
// shape as BM_AgentRecord, so that the ratio of the two comes from the recording call; keep them
// alike when changing either.
void BM_FloorRecord(benchmark::State &state)
{
    // The argument serves as a switch here: 0 gives an empty map, any other value the five
    // parameters.
    const QMap<QString, QString> parameters = state.range(0) ? fiveParameters() : QMap<QString, QString>();
    const QString value = QStringLiteral("Home");
    if (state.thread_index() == 0) {
        runFloor = new FloorList;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        floorRecord(*runFloor, pageViewName, value, QString(), parameters);
    setCallTime(state, std::chrono::steady_clock::now() - start);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        // iterations() is each thread's own count, so 40,000 iterations on 8 threads must leave
        // 320,000 events.
        if (runFloor->events.size() != size_t(state.iterations()) * size_t(state.threads()))
            state.SkipWithError("the floor lost events");
        delete runFloor;
        runFloor = nullptr;
    }
}

// Times logNamedEvent() on one logger shared by all threads of the run. Thread 0 makes the logger
// before its loop begins, and the others wait at the start barrier until it has, so they must not
// touch runLogger before the loop.
void BM_AgentRecord(benchmark::State &state)
{
    const QMap<QString, QString> parameters = state.range(0) ? fiveParameters() : QMap<QString, QString>();
    const QString value = QStringLiteral("Home");
    if (state.thread_index() == 0) {
        runLogger = new KelzoLogger(systemPlatform());
        runLogger->followConnection();
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(runLogger->logNamedEvent(pageViewName, value, QString(), parameters));
    setCallTime(state, std::chrono::steady_clock::now() - start);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        const qint64 expected = qint64(state.iterations()) * state.threads();
        const KelzoEventList events = runLogger->eventSnapshot();
        // The order of the tests matters: last() is reached only once the snapshot is known to
        // hold the expected number of events, so it is not called on an empty list.
        if (runLogger->recordedCount() != expected || events.size() != expected
            || events.last()->EventParameters.size() != parameters.size()) {
            state.SkipWithError("events were lost or recorded wrongly");
        }
        delete runLogger;
        runLogger = nullptr;
    }
}

// The agent with its journal on, in a fresh folder: every call also writes its record into the
// mapped journal. Checks that the journal holds every event, so a journal that ran out of secured
// space (and so wrote less) cannot pass for a fast one.
void BM_AgentRecordJournal(benchmark::State &state)
{
    const QMap<QString, QString> parameters = state.range(0) ? fiveParameters() : QMap<QString, QString>();
    const QString value = QStringLiteral("Home");
    // Static so that it outlives the branch that makes it; thread 0 alone reads or writes it, so
    // it needs no lock.
    static QTemporaryDir *folder = nullptr;
    if (state.thread_index() == 0) {
        // Set before the logger is made, while the other threads still wait at the start barrier.
        // It stays set for the rest of the process.
        qputenv("KELZO_JOURNAL", "1");
        folder = new QTemporaryDir;
        runLogger = new KelzoLogger(systemPlatform());
        runLogger->followConnection();
        runLogger->sessionJournal().sessionStarted(folder->path(), KelzoProfile(), 0, true,
                                                   KelzoDatabase::defaultMaxRowLength);
        // Without this test a journal that failed to open would be timed as plain recording.
        if (!runLogger->sessionJournal().isOpen())
            state.SkipWithError("the journal could not be opened");
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(runLogger->logNamedEvent(pageViewName, value, QString(), parameters));
    setCallTime(state, std::chrono::steady_clock::now() - start);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        const qint64 expected = qint64(state.iterations()) * state.threads();
        // The file name comes from the logger's journal id, so the path has to be worked out
        // before the logger is deleted. The file is read after that, once the logger has let go of
        // it.
        const QString path = QDir(folder->path()).absoluteFilePath(JournalFormat::fileName(runLogger->sessionJournal().id()));
        delete runLogger;
        runLogger = nullptr;
        QFile file(path);
        // Stays 0 if the file cannot be opened, so the comparison with expected fails then too.
        // Only records of type Event count, as the journal may hold others.
        qint64 events = 0;
        if (file.open(QIODevice::ReadOnly)) {
            const JournalReader reader(file.readAll());
            for (const JournalReader::Record &record : reader.records())
                events += record.type == JournalFormat::Event ? 1 : 0;
        }
        if (events != expected)
            state.SkipWithError("the journal left events out");
        delete folder;
        folder = nullptr;
    }
}

// ---- Memory -----------------------------------------------------------------------------------

size_t heapInUse()
{
    // uordblks counts the bytes in use inside the allocator's arenas, hblkhd those in blocks
    // mapped straight from the system. Large blocks, such as a long list's storage, may be of the
    // second kind, so leaving out either would understate the heap.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Heap held per undelivered event, from mallinfo2() over 100,000 page views on this thread.
// range(0): parameters (0 or 5); range(1): 0 when the host passes the same strings and the same map
// each time, 1 when it passes the same strings in a map made for each call, 2 when it makes its
// strings anew for every call (as a host passing literals through QString::fromLatin1 does).
void BM_MemoryPerEvent(benchmark::State &state)
{
    constexpr int eventCount = 100000;
    const bool withParameters = state.range(0) != 0;
    const int freshness = int(state.range(1));
    const QMap<QString, QString> sharedParameters = withParameters ? fiveParameters() : QMap<QString, QString>();
    const QString sharedValue = QStringLiteral("Home");

    double bytesPerEvent = 0;
    for (auto _ : state) {
        KelzoLogger logger(systemPlatform());
        logger.followConnection();
        // Taken after the logger is made and follows the connection, so its fixed cost is not
        // spread over the events.
        const size_t before = heapInUse();
        for (int i = 0; i < eventCount; ++i) {
            if (freshness == 2) {
                QMap<QString, QString> parameters;
                if (withParameters) {
                    // Each key and value goes to Latin-1 and back, which gives it character data
                    // of its own instead of a share in sharedParameters' strings.
                    for (auto it = sharedParameters.cbegin(); it != sharedParameters.cend(); ++it)
                        parameters.insert(QString::fromLatin1(it.key().toLatin1()), QString::fromLatin1(it.value().toLatin1()));
                }
                logger.logNamedEvent(QString::fromLatin1("KZO_APP_PAGEVIEW"), QString::fromLatin1("Home"),
                                     QString(), std::move(parameters));
            } else if (freshness == 1) {
                // The map and its nodes are new for each call, while the copied keys and values
                // still share their character data with sharedParameters.
                QMap<QString, QString> parameters;
                for (auto it = sharedParameters.cbegin(); it != sharedParameters.cend(); ++it)
                    parameters.insert(it.key(), it.value());
                logger.logNamedEvent(pageViewName, sharedValue, QString(), std::move(parameters));
            } else {
                logger.logNamedEvent(pageViewName, sharedValue, QString(), sharedParameters);
            }
        }
        const size_t after = heapInUse();
        // The difference is taken in signed arithmetic, so a heap that shrank gives a negative
        // figure instead of a huge one. A growth of 10,000,000 bytes over the 100,000 events comes
        // to 100 B each. Each iteration overwrites the last figure, and the benchmark is
        // registered with one iteration.
        bytesPerEvent = double(qint64(after) - qint64(before)) / eventCount;
        if (logger.recordedCount() != eventCount
            || logger.eventSnapshot().last()->EventParameters.size() != sharedParameters.size())
            state.SkipWithError("events were lost");
    }
    state.counters["bytes_per_event"] = bytesPerEvent;
}

// ---- Batch writing: ViewBatch against RapidJSON ----------------------------------------------

// A logger holding `count` undelivered page views with one parameter each, made once per size.
KelzoLogger &loggerWith(int count)
{
    static std::map<int, std::unique_ptr<KelzoLogger>> loggers;
    // operator[] puts in a null pointer for a new count, which the test below then fills.
    // BM_ViewBatch and BM_RapidJsonPrettyWriter thus get the same logger for a size and write the
    // same events. Benchmarks that record must not use it, since the check in BM_ViewBatch counts
    // on exactly `count` events.
    std::unique_ptr<KelzoLogger> &logger = loggers[count];
    if (!logger) {
        logger = std::make_unique<KelzoLogger>(systemPlatform());
        logger->followConnection();
        SampleBatch::recordPageViews(*logger, count);
    }
    return *logger;
}

int eventCountOf(const benchmark::State &state)
{
    return int(state.range(0));
}

// Calls viewBatch() again and again on the same logger, which relies on the call leaving the
// events in place. The check reads the text of the last call, so a batch that had drained the
// logger would show.
void BM_ViewBatch(benchmark::State &state)
{
    const int eventCount = eventCountOf(state);
    KelzoLogger &logger = loggerWith(eventCount);
    QString text;
    for (auto _ : state) {
        text = logger.viewBatch();
        benchmark::DoNotOptimize(text.constData());
    }
    // Event ids start at 0 in each logger, so 1000 events end with id 999. Together with the count
    // of names this shows that the batch reaches the last event and has no gaps or repeats in
    // number.
    const QString lastId = QStringLiteral("\"EventId\" : %1,").arg(eventCount - 1);
    if (!text.contains(lastId) || text.count(QStringLiteral("\"EventName\" : \"KZO_APP_PAGEVIEW\"")) != eventCount)
        state.SkipWithError("the batch does not hold every event");
    state.SetItemsProcessed(qint64(state.iterations()) * eventCount);
    state.counters["text_chars"] = double(text.size());
}

// Recovery of a journal a process left with `range(0)` page views of five parameters: read, checked,
// written as a batch and stored, to compare with ViewBatch() of as many events.
void BM_JournalRecovery(benchmark::State &state)
{
    const int eventCount = int(state.range(0));
    const QMap<QString, QString> parameters = fiveParameters();
    qputenv("KELZO_JOURNAL", "1");
    int recovered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir folder;
        {
            // The logger lives in a block of its own: it has to be destroyed before the recovery
            // starts, so that the journal is one nobody is writing any more. Making and filling it
            // falls in the pause.
            KelzoLogger logger(systemPlatform());
            logger.sessionJournal().sessionStarted(folder.path(), KelzoProfile(), 0, true,
                                                   KelzoDatabase::defaultMaxRowLength);
            for (int i = 0; i < eventCount; ++i)
                logger.logNamedEvent(pageViewName, QStringLiteral("Home"), QString(), parameters);
        }
        state.ResumeTiming();
        recovered = JournalRecovery::recoverFolder(folder.path(), 0, KelzoDatabase::defaultMaxRowLength).events;
    }
    // Holds the count of the last iteration; a journal that was never written or could not be read
    // gives a different number and fails the run.
    if (recovered != eventCount)
        state.SkipWithError("the recovery did not store every event");
    state.SetItemsProcessed(qint64(state.iterations()) * eventCount);
}

using RapidWriter = rapidjson::PrettyWriter<rapidjson::StringBuffer, rapidjson::UTF16<char16_t>, rapidjson::ASCII<>>;

// Keys are UTF-16 literals because the writer's source encoding is UTF-16, which lets the Qt
// strings go in without conversion.
void rapidKey(RapidWriter &writer, const char16_t *key)
{
    writer.Key(key, rapidjson::SizeType(std::char_traits<char16_t>::length(key)));
}

void rapidString(RapidWriter &writer, QStringView text)
{
    writer.String(text.utf16(), rapidjson::SizeType(text.size()));
}

void rapidString(RapidWriter &writer, const QString &text)
{
    rapidString(writer, QStringView(text));
}

void rapidString(RapidWriter &writer, const SharedText &text)
{
    rapidString(writer, text.view());
}

// Writes the time through a stack buffer, which spares a QString per timestamp. rapidBatch() uses
// one TimestampWriter for its whole document.
void rapidTimestamp(RapidWriter &writer, EventClock::TimestampWriter &timestamps, qint64 msecs)
{
    char16_t text[EventClock::timestampLength];
    // When the fast writer reports that it did not produce the text, the buffer is left unused and
    // formatTimestamp() supplies the string instead.
    if (!timestamps.write(text, msecs)) {
        rapidString(writer, EventClock::formatTimestamp(msecs));
        return;
    }
    writer.String(text, EventClock::timestampLength);
}

// The batch document of `profile` and `events`, keys in the batch's order, written by RapidJSON's
// PrettyWriter (UTF-16 in, ASCII out, one space per level) into its own buffer.
void rapidBatch(rapidjson::StringBuffer &buffer, const KelzoProfile &profile, const KelzoEventList &events)
{
    // The writer appends to the caller's buffer, which therefore has to be empty at the start and
    // outlive this call. Each StartObject() and StartArray() needs its matching end, or the text
    // is not a complete document.
    RapidWriter writer(buffer);
    writer.SetIndent(' ', 1);
    EventClock::TimestampWriter timestamps;
    writer.StartObject();
    rapidKey(writer, u"ApplicationChannel"); rapidString(writer, profile.ApplicationChannel);
    rapidKey(writer, u"ApplicationId"); rapidString(writer, profile.ApplicationId);
    rapidKey(writer, u"ApplicationType"); rapidString(writer, profile.ApplicationType);
    rapidKey(writer, u"ApplicationVersion"); rapidString(writer, profile.ApplicationVersion);
    rapidKey(writer, u"ConnectionType"); rapidString(writer, KelzoWire::connectionTypeName(profile.ConnectionType));
    rapidKey(writer, u"CountryISO"); rapidString(writer, profile.CountryISO);
    rapidKey(writer, u"DeviceBrand"); rapidString(writer, profile.DeviceBrand);
    // Takes DeviceBrand, like the key before it. The comparison in BM_RapidJsonPrettyWriter
    // requires the agent's own batch to hold the same value under both keys.
    rapidKey(writer, u"DeviceMake"); rapidString(writer, profile.DeviceBrand);
    rapidKey(writer, u"DeviceModel"); rapidString(writer, profile.DeviceModel);
    rapidKey(writer, u"DeviceVersion"); rapidString(writer, profile.DeviceVersion);
    rapidKey(writer, u"Events");
    writer.StartArray();
    for (const KelzoEventPtr &event : events) {
        writer.StartObject();
        rapidKey(writer, u"ConnectionType"); rapidString(writer, KelzoWire::connectionTypeName(event->ConnectionType));
        rapidKey(writer, u"ErrorId"); rapidString(writer, event->ErrorId);
        rapidKey(writer, u"ErrorLevel"); writer.Int(event->ErrorLevel);
        rapidKey(writer, u"EventDetail"); rapidString(writer, event->EventDetail);
        rapidKey(writer, u"EventId"); writer.Int64(event->EventId);
        rapidKey(writer, u"EventLocalTime");
        // The local time is the UTC time shifted by the event's own offset and then formatted in
        // the same way: an offset of 7200 s adds 7,200,000 ms, two hours.
        rapidTimestamp(writer, timestamps, event->utcMsecs + qint64(event->localOffsetSeconds) * 1000);
        rapidKey(writer, u"EventName"); rapidString(writer, event->EventName);
        rapidKey(writer, u"EventParameters");
        writer.StartArray();
        // Parameters are written as an array of Name and Value pairs, not as an object. Arrays
        // compare element by element, so forEach() must visit them in the order the agent writes
        // them for the documents to match.
        event->EventParameters.forEach([&writer](QStringView name, QStringView value) {
            writer.StartObject();
            rapidKey(writer, u"Name"); rapidString(writer, name);
            rapidKey(writer, u"Value"); rapidString(writer, value);
            writer.EndObject();
        });
        writer.EndArray();
        rapidKey(writer, u"EventTime"); rapidTimestamp(writer, timestamps, event->utcMsecs);
        rapidKey(writer, u"EventValue"); rapidString(writer, event->EventValue);
        rapidKey(writer, u"OperatorConnectionType"); rapidString(writer, event->OperatorConnectionType);
        writer.EndObject();
    }
    writer.EndArray();
    rapidKey(writer, u"IsRoaming"); writer.Bool(profile.IsRoaming);
    rapidKey(writer, u"LocationAccuracy"); writer.Double(double(profile.LocationAccuracy));
    rapidKey(writer, u"LocationSource"); rapidString(writer, profile.LocationSource);
    rapidKey(writer, u"LocationX"); writer.Double(profile.LocationX);
    rapidKey(writer, u"LocationY"); writer.Double(profile.LocationY);
    rapidKey(writer, u"LocationZ"); writer.Double(profile.LocationZ);
    rapidKey(writer, u"OperatingSystem"); rapidString(writer, KelzoWire::operatingSystemName());
    rapidKey(writer, u"OperatingSystemVersion"); rapidString(writer, profile.OperatingSystemVersion);
    rapidKey(writer, u"Operator"); rapidString(writer, profile.Operator);
    rapidKey(writer, u"OperatorConnectionType"); rapidString(writer, profile.OperatorConnectionType);
    rapidKey(writer, u"OperatorName"); rapidString(writer, profile.OperatorName);
    rapidKey(writer, u"Product"); rapidString(writer, profile.Product);
    rapidKey(writer, u"SDKType"); writer.Int(profile.SDKType);
    rapidKey(writer, u"SDKVersion"); rapidString(writer, profile.SDKVersion);
    rapidKey(writer, u"SIM"); rapidString(writer, profile.SIM);
    rapidKey(writer, u"SessionRestartTime"); writer.Int(profile.SessionRestartTime);
    rapidKey(writer, u"UserId"); rapidString(writer, profile.UserId);
    writer.EndObject();
}

void BM_RapidJsonPrettyWriter(benchmark::State &state)
{
    const int eventCount = eventCountOf(state);
    KelzoLogger &logger = loggerWith(eventCount);
    // Profile and events are taken once, before the timed loop, so RapidJSON's figure is for the
    // writing alone, while each viewBatch() call starts from the logger.
    const KelzoProfile profile = logger.profile().copy();
    const KelzoEventList events = logger.eventSnapshot();

    // Checked once: RapidJSON's text holds the same document as the agent's.
    {
        rapidjson::StringBuffer buffer;
        rapidBatch(buffer, profile, events);
        const QJsonDocument theirs = QJsonDocument::fromJson(QByteArray(buffer.GetString(), int(buffer.GetSize())));
        const QJsonDocument ours = QJsonDocument::fromJson(logger.viewBatch().toLatin1());
        // The null test comes first because two texts that both failed to parse would give two
        // null documents, which compare equal. Qt compares objects by key, so this check does not
        // cover the order of the keys.
        if (theirs.isNull() || theirs != ours)
            state.SkipWithError("RapidJSON's document differs from the agent's");
    }
    size_t size = 0;
    for (auto _ : state) {
        // A fresh buffer for each pass, so its growth is timed as well, just as viewBatch() hands
        // back a new text each time.
        rapidjson::StringBuffer buffer;
        rapidBatch(buffer, profile, events);
        size = buffer.GetSize();
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetItemsProcessed(qint64(state.iterations()) * eventCount);
    state.counters["text_chars"] = double(size);
}

// ---- Recording latency while ViewBatch runs -------------------------------------------------

// Single recording calls, one about every 10 µs, while another thread runs ViewBatch() in a loop
// over `range(0)` undelivered events; reports the maximum and the 99.9th percentile (the medians
// over three runs, as one preemption of the recording thread by the machine's other work sets a
// run's maximum).
void BM_RecordingLatencyDuringViewBatch(benchmark::State &state)
{
    const int eventCount = int(state.range(0));
    const int calls = smokeRun ? 5000 : 200000;
    // A logger of its own, not one from loggerWith(): the calls below add events, which would
    // spoil the counts the batch benchmarks check.
    KelzoLogger logger(systemPlatform());
    logger.followConnection();
    const QString value = QStringLiteral("Home");
    const QMap<QString, QString> parameters = SampleBatch::sectionParameter();
    for (int i = 0; i < eventCount; ++i)
        logger.logNamedEvent(pageViewName, value, QString(), parameters);

    std::vector<double> latencies;
    // Room for every sample up front, so that storing one does not reallocate in the middle of the
    // measured stretch.
    latencies.reserve(size_t(calls));
    std::atomic<bool> stop{false};
    std::atomic<int> batches{0};
    // The recording loop waits for this flag, so that it does not run its first calls before the
    // viewer thread has even started. Neither this flag nor stop is reset, so the benchmark has to
    // be registered with a single iteration.
    std::atomic<bool> batchStarted{false};
    for (auto _ : state) {
        std::thread viewer([&] {
            while (!stop.load()) {
                batchStarted.store(true);
                const QString text = logger.viewBatch();
                // An empty batch ends the viewer. If that happens at the first one, batches stays
                // 0 and the check after the loop reports it.
                if (text.isEmpty())
                    break;
                ++batches;
            }
        });
        while (!batchStarted.load())
            std::this_thread::yield();
        for (int i = 0; i < calls; ++i) {
            const auto before = std::chrono::steady_clock::now();
            logger.logNamedEvent(pageViewName, value, QString(), parameters);
            const auto after = std::chrono::steady_clock::now();
            latencies.push_back(std::chrono::duration<double, std::micro>(after - before).count());
            // The next call is due 10 µs after the end of this one, so a slow call delays the rest
            // instead of causing a burst. The thread spins rather than sleeps, as a sleep could
            // last far longer than 10 µs. A full run of 200,000 calls thus takes at least 2 s.
            const auto next = after + std::chrono::microseconds(10);
            while (std::chrono::steady_clock::now() < next) {
            }
        }
        // The flag has to be set before join(), or the viewer would loop for ever. It finishes the
        // batch it is writing and then leaves, so the logger is no longer in use by another thread
        // at the check.
        stop.store(true);
        viewer.join();
    }
    if (logger.recordedCount() != qint64(eventCount) + calls || batches.load() == 0)
        state.SkipWithError("the recording calls did not overlap a ViewBatch, or events were lost");
    std::sort(latencies.begin(), latencies.end());
    state.counters["max_us"] = latencies.back();
    // Index into the sorted samples: 200,000 of them give 199,999 × 0.999, cut to 199,799, which
    // leaves 200 slower calls above it. The smoke run's 5000 samples give index 4994.
    state.counters["p999_us"] = latencies[size_t(double(latencies.size() - 1) * 0.999)];
    state.counters["median_us"] = latencies[latencies.size() / 2];
    state.counters["view_batches"] = batches.load();
}

// ---- Registration and the ratios --------------------------------------------------------------

const int threadCounts[] = {1, 8, 15};

// Has to run after main() has settled smokeRun. The arguments and their names become part of each
// benchmark's reported name, which RecordingGoals searches for.
void registerBenchmarks()
{
    const int repetitions = smokeRun ? 1 : 5;
    for (int parameters : {0, 5}) {
        for (int threads : threadCounts) {
            // A fixed number of calls per run keeps the lists, which only grow, to a bounded size.
            const int iterations = (smokeRun ? 2000 : (threads == 1 ? 200000 : 40000));
            // Floor, Agent and Journal get their settings from this one place, so that each ratio
            // compares runs with the same parameters, threads and number of calls.
            const auto shape = [&](benchmark::internal::Benchmark *b) {
                b->Arg(parameters)->ArgName("parameters")->Threads(threads)->UseRealTime()
                    ->Iterations(iterations)->Repetitions(repetitions);
            };
            shape(benchmark::RegisterBenchmark("Floor", BM_FloorRecord));
            shape(benchmark::RegisterBenchmark("Agent", BM_AgentRecord));
            shape(benchmark::RegisterBenchmark("Journal", BM_AgentRecordJournal));
        }
    }
    // The fixed iteration count shows up in the reported name as "/iterations:1", and the memory
    // table in printRatios() spells these names out in full. Changing the arguments or the count
    // here means changing them there.
    benchmark::RegisterBenchmark("MemoryPerEvent", BM_MemoryPerEvent)
        ->ArgNames({"parameters", "fresh"})
        ->Args({0, 0})->Args({5, 0})->Args({5, 1})->Args({0, 2})->Args({5, 2})
        ->Iterations(1)->Unit(benchmark::kMillisecond);

    // Each size is ten times the one before, which the growth goal of 11 depends on. The smoke run
    // has no size of 10,000, so the goal against RapidJSON is not judged there.
    const std::vector<int64_t> sizes = smokeRun ? std::vector<int64_t>{100, 1000}
                                                : std::vector<int64_t>{1000, 10000, 100000};
    for (int64_t size : sizes) {
        benchmark::RegisterBenchmark("ViewBatch", BM_ViewBatch)->Arg(size)->Unit(benchmark::kMillisecond)
            ->Repetitions(repetitions);
        benchmark::RegisterBenchmark("RapidJsonPrettyWriter", BM_RapidJsonPrettyWriter)->Arg(size)
            ->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
    }
    benchmark::RegisterBenchmark("JournalRecovery", BM_JournalRecovery)->Arg(smokeRun ? 1000 : 100000)
        ->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(repetitions);
    // The two sizes in each mode are the ones printRatios() passes to findLatency(); they have to
    // change together.
    benchmark::RegisterBenchmark("RecordingLatencyDuringViewBatch", BM_RecordingLatencyDuringViewBatch)
        ->Arg(smokeRun ? 1000 : 10000)->Arg(smokeRun ? 10000 : 1000000)->Iterations(1)
        ->Repetitions(smokeRun ? 1 : 3)->Unit(benchmark::kMillisecond);
}

// The goals, checked against the figures of the run: per benchmark the median over its repetitions
// (the single run without them) of the real time and of every counter.
class RecordingGoals
{
public:
    // Keeps a reference to the reporter's results, so the reporter has to outlive this object and
    // the benchmarks must have run before printRatios() is called.
    explicit RecordingGoals(const FiguresReporter &reporter) : results(reporter.results()) {}

    // Prints one section per group of goals and returns whether all the goals it could judge were
    // met. A figure that is absent, as after a run with a filter, is passed over and does not
    // count as a miss.
    bool printRatios() const
    {
        std::printf("\nCores on this machine: %u\n", std::thread::hardware_concurrency());
        std::printf("\nRecording a page view: agent / floor (goal: at most 1.5 for each; journal on: 2.0 at 1 thread)\n");
        std::printf("%-10s %-7s %-8s %12s %12s %12s %12s %9s %9s\n", "variant", "params", "threads",
                    "floor ns/ev", "agent ns/ev", "floor ns/call", "agent ns/call", "ev ratio", "call ratio");
        bool met = true;
        for (const char *agent : {"Agent", "Journal"}) {
            for (int parameters : {0, 5}) {
                for (int threads : threadCounts) {
                    const Figures *floor = find("Floor", parameters, threads);
                    const Figures *ours = find(agent, parameters, threads);
                    if (!floor || !ours)
                        continue;
                    // The journal's goal: 2.0 at one thread, 1.5 at more.
                    const double goal = std::strcmp(agent, "Journal") == 0 && threads == 1 ? 2.0 : 1.5;
                    // Two views of the same runs: the benchmark's real time per iteration, and
                    // each thread's own time per call. Both have to stay within the goal. With a
                    // goal of 1.5, a floor of 100 ns allows the agent 150 ns.
                    const double eventRatio = ours->realNs / floor->realNs;
                    const double callRatio = ours->counter("ns_per_call") / floor->counter("ns_per_call");
                    std::printf("%-10s %-7d %-8d %12.1f %12.1f %12.1f %12.1f %9.2f %9.2f%s\n",
                                agent, parameters, threads, floor->realNs, ours->realNs,
                                floor->counter("ns_per_call"), ours->counter("ns_per_call"), eventRatio,
                                callRatio, (eventRatio <= goal && callRatio <= goal) ? "" : "  (above goal)");
                    met = met && eventRatio <= goal && callRatio <= goal;
                }
            }
        }

        std::printf("\nHeap per undelivered event (goal: at most 100 B without parameters, 200 B with five)\n");
        // Names have to match the reported ones to the letter, as they are looked up whole. A goal
        // of 0 means that the row is printed for information and cannot fail.
        const struct { const char *name; const char *what; double goal; } memory[] = {
            {"MemoryPerEvent/parameters:0/fresh:0/iterations:1", "no parameters, shared strings", 100},
            {"MemoryPerEvent/parameters:5/fresh:0/iterations:1", "five parameters, the host's map", 200},
            {"MemoryPerEvent/parameters:5/fresh:1/iterations:1", "five parameters, a map per call, shared strings", 200},
            {"MemoryPerEvent/parameters:0/fresh:2/iterations:1", "no parameters, strings made per call", 0},
            {"MemoryPerEvent/parameters:5/fresh:2/iterations:1", "five parameters, strings made per call", 0},
        };
        for (const auto &row : memory) {
            const auto it = results.find(row.name);
            if (it == results.end())
                continue;
            const double bytes = it->second.counter("bytes_per_event");
            std::printf("  %-50s %7.1f B%s\n", row.what, bytes,
                        row.goal == 0 ? "  (no goal)" : (bytes <= row.goal ? "" : "  (above goal)"));
            met = met && (row.goal == 0 || bytes <= row.goal);
        }

        std::printf("\nViewBatch / RapidJSON PrettyWriter, same document from the same events (goal at 10,000: at most 1.0)\n");
        double previous = 0;
        int64_t previousSize = 0;
        // Sizes come in rising order, so that each one is compared with the next smaller size that
        // has a ViewBatch figure.
        for (const auto &entry : sizesSeen()) {
            const Figures *ours = findSized("ViewBatch", entry);
            const Figures *rapid = findSized("RapidJsonPrettyWriter", entry);
            if (!ours)
                continue;
            std::printf("  %7lld events: ViewBatch %9.3f ms", static_cast<long long>(entry), ours->realNs / 1e6);
            if (rapid) {
                const double ratio = ours->realNs / rapid->realNs;
                std::printf(", RapidJSON %9.3f ms, ratio %.2f", rapid->realNs / 1e6, ratio);
                if (entry == 10000) {
                    std::printf(ratio <= 1.0 ? "" : "  (above goal)");
                    met = met && ratio <= 1.0;
                }
            }
            if (previous > 0) {
                // Linear growth would give 10 for ten times the events, so the goal leaves a tenth
                // for overhead. For example, 2 ms at 1000 events and 21 ms at 10,000 give 10.5,
                // which passes.
                const double step = ours->realNs / previous;
                std::printf("; x%.1f over %lld events (goal: at most 11)%s", step,
                            static_cast<long long>(previousSize), step <= 11.0 ? "" : "  (above goal)");
                met = met && step <= 11.0;
            }
            std::printf("\n");
            previous = ours->realNs;
            previousSize = entry;
        }

        std::printf("\nSingle recording calls while another thread runs ViewBatch() in a loop\n");
        double smallMax = 0;
        for (const auto &entry : results) {
            // rfind() with position 0 can match at the very start only, which makes it a test for
            // the prefix.
            if (entry.first.rfind("RecordingLatencyDuringViewBatch/", 0) != 0)
                continue;
            const Figures &f = entry.second;
            std::printf("  %-45s max %8.1f us, 99.9th percentile %6.2f us, median %5.2f us, %g batches\n",
                        entry.first.c_str(), f.counter("max_us"), f.counter("p999_us"), f.counter("median_us"),
                        f.counter("view_batches"));
        }
        const Figures *small = findLatency(smokeRun ? 1000 : 10000);
        const Figures *large = findLatency(smokeRun ? 10000 : 1000000);
        if (small && large) {
            smallMax = small->counter("max_us");
            const double ratio = large->counter("max_us") / smallMax;
            // Both limits count: a small maximum of 300 us with a large one of 1200 us gives 4 and
            // passes, while 1800 us gives 6 and misses although it is under 2 ms.
            const bool ok = ratio <= 5.0 && large->counter("max_us") < 2000.0;
            std::printf("  large max / small max = %.2f (goal: at most 5, and the large max under 2 ms)%s\n", ratio,
                        ok ? "" : "  (above goal)");
            met = met && ok;
        }
        std::printf("\n%s\n", met ? "Every goal met." : "Some goals not met (marked above).");
        return met;
    }

private:
    using Figures = FiguresReporter::Figures;

    const Figures *find(const char *name, int parameters, int threads) const
    {
        // The iteration and repetition counts stand between these two parts of the name, so the
        // search does not depend on them. For "Floor" with 5 parameters and 8 threads it looks for
        // "Floor/parameters:5/" at the start and "/threads:8" at the end.
        const std::string prefix = std::string(name) + "/parameters:" + std::to_string(parameters) + "/";
        const std::string suffix = "/threads:" + std::to_string(threads);
        for (const auto &entry : results) {
            const std::string &key = entry.first;
            // The size test guards the subtraction in the next condition, which would wrap around
            // for a key shorter than the suffix.
            if (key.rfind(prefix, 0) == 0 && key.size() > suffix.size()
                && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0)
                return &entry.second;
        }
        return nullptr;
    }

    const Figures *findSized(const char *name, int64_t size) const
    {
        const std::string prefix = std::string(name) + "/" + std::to_string(size);
        for (const auto &entry : results) {
            // The number has to be followed by a slash or the end of the name; otherwise a search
            // for size 1000 would also accept "ViewBatch/10000".
            if (entry.first.rfind(prefix, 0) == 0
                && (entry.first.size() == prefix.size() || entry.first[prefix.size()] == '/'))
                return &entry.second;
        }
        return nullptr;
    }

    const Figures *findLatency(int64_t size) const { return findSized("RecordingLatencyDuringViewBatch", size); }

    // Reads the sizes back from the reported names: stoll() stops at the first character that is
    // not a digit, so "1000/repeats:5" gives 1000. Sorting puts them in numeric order, which the
    // order of the names as text does not guarantee.
    std::vector<int64_t> sizesSeen() const
    {
        std::vector<int64_t> sizes;
        for (const auto &entry : results) {
            if (entry.first.rfind("ViewBatch/", 0) == 0)
                sizes.push_back(std::stoll(entry.first.substr(std::strlen("ViewBatch/"))));
        }
        std::sort(sizes.begin(), sizes.end());
        sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
        return sizes;
    }

    const std::map<std::string, Figures> &results;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // Repetitions of the floor and of the agent run in random order, so that both meet the same
    // changes in the machine's load; a flag given on the command line wins.
    std::vector<char *> arguments(argv, argv + argc);
    // A writable array, since the argument list holds plain char pointers and does not accept a
    // string literal.
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.begin() + 1, interleave);
    // Count and pointer are taken after the insertion, which may have moved the vector's storage.
    int benchmarkArgc = int(arguments.size());
    char **benchmarkArgv = arguments.data();
    // Looks at the flag before Initialize(), which takes the flags it knows out of the list.
    // atof() stops at a unit, so "0.01s" reads as 0.01 and makes a smoke run; without the flag the
    // run is a full one.
    for (int i = 1; i < benchmarkArgc; ++i) {
        static const char flag[] = "--benchmark_min_time=";
        if (std::strncmp(benchmarkArgv[i], flag, sizeof(flag) - 1) == 0
            && std::atof(benchmarkArgv[i] + sizeof(flag) - 1) < 0.1)
            smokeRun = true;
    }
    // Following the platform's connection starts at the first session start (milliseconds); a host
    // pays that once, not per event, and not per logger here.
    ConnectionMonitor followedFromTheStart;
    // Lives until main returns, so the platform's connection stays followed while the benchmarks
    // make and drop their loggers.
    followedFromTheStart.start(systemPlatform());

    benchmark::Initialize(&benchmarkArgc, benchmarkArgv);
    if (benchmark::ReportUnrecognizedArguments(benchmarkArgc, benchmarkArgv))
        return 1;
    registerBenchmarks();
    FiguresReporter reporter("median");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The result goes unused here: a missed goal shows in the printed text, and the exit status is
    // 0 all the same.
    RecordingGoals(reporter).printRatios();
    benchmark::Shutdown();
    return 0;
}
