#include "localzone.h"

#include <mutex>

std::atomic<qint64> LocalZone::nextComparisonMsecs{LocalZone::neverCompared};
std::atomic<quint32> LocalZone::configurationGeneration{0};

namespace {

std::mutex stampMutex; // guards lastStamp and haveStamp; taken alone, by at most one thread a second
QByteArray lastStamp;
bool haveStamp = false;

} // namespace

void LocalZone::compareConfiguration()
{
    // The library's state is part of the stamp: a TZ set back to the value of the last comparison
    // while a tzset() in between has brought another zone into the library is a change as well.
    const LocalZoneState state = readLocalZoneState();
    QByteArray stamp = configurationStamp(systemZoneFile());
    stamp += ':' + QByteArray::number(quint64(state.standardName)) + ':'
        + QByteArray::number(quint64(state.daylightName)) + ':' + QByteArray::number(state.rules);
    std::lock_guard<std::mutex> lock(stampMutex);
    // The first comparison only learns the configuration: nothing can have been cached before it.
    if (haveStamp && stamp != lastStamp)
        configurationGeneration.fetch_add(1, std::memory_order_relaxed);
    // The previous stamp is released here, under the lock its readers held: with Qt 5 the string
    // is freed inside Qt Core, whose reference counts ThreadSanitizer cannot see.
    lastStamp.swap(stamp);
    stamp.clear();
    haveStamp = true;
}
