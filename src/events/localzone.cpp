#include "localzone.h"

#include <atomic>
#include <limits>
#include <mutex>

namespace {

constexpr qint64 comparisonIntervalMsecs = 1000;
constexpr qint64 neverCompared = std::numeric_limits<qint64>::min();

// The instant from which the next event compares the configuration; the one thread whose
// exchange moves it on does the comparison.
std::atomic<qint64> nextComparisonMsecs{neverCompared};
std::atomic<quint32> configurationGeneration{0};

std::mutex stampMutex; // guards lastStamp and haveStamp; taken alone, by at most one thread a second
QByteArray lastStamp;
bool haveStamp = false;

} // namespace

void LocalZone::compareConfiguration()
{
    // The library's state is part of the stamp: a TZ set back to the value of the last comparison
    // while a tzset() in between has brought another zone into the library is a change as well.
    const Key state = libraryState();
    QByteArray stamp = configurationStamp(systemZoneFile());
    stamp.append(reinterpret_cast<const char *>(&state), int(sizeof(state)));
    std::lock_guard<std::mutex> lock(stampMutex);
    // The first comparison only learns the configuration: nothing can have been cached before it.
    if (haveStamp && stamp != lastStamp)
        configurationGeneration.fetch_add(1, std::memory_order_relaxed);
    lastStamp = stamp;
    haveStamp = true;
}

LocalZone::Key LocalZone::current(qint64 utcMsecs)
{
    qint64 due = nextComparisonMsecs.load(std::memory_order_relaxed);
    if ((due == neverCompared || utcMsecs >= due || utcMsecs < due - comparisonIntervalMsecs)
        && nextComparisonMsecs.compare_exchange_strong(due, utcMsecs + comparisonIntervalMsecs,
                                                       std::memory_order_relaxed)) {
        compareConfiguration();
    }
    Key key = libraryState();
    key.rules |= quint64(configurationGeneration.load(std::memory_order_relaxed)) << 32;
    return key;
}
