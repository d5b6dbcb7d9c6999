#include "batchparts.h"

#include "batchtext.h"
#include "memoryadvice.h"

#include <thread>

// One writer while the text fits a core's own cache, where a thread costs more than it saves; two
// beyond that; four from the size at which every text arrives as fresh memory from the system,
// which then has to be faulted in as well. Never more than the machine has cores.
int BatchParts::writersFor(std::size_t bytes)
{
    constexpr std::size_t severalWritersBytes = std::size_t(4) << 20;
    if (bytes < severalWritersBytes)
        return 1;
    int writers = bytes < BufferPrefault::minimumSize ? 2 : maxParts;
    static const unsigned cores = std::thread::hardware_concurrency();
    if (cores != 0 && unsigned(writers) > cores)
        writers = cores >= 2 ? 2 : 1;
    return writers;
}

bool BatchParts::write(BatchText &text, qint64 count, qint64 eventsLength, const WriteEvents &writeEvents) const
{
    const int parts = writersFor(std::size_t(eventsLength) * sizeof(char16_t));
    if (parts < 2)
        return false;
    // Parts by quarter: two parts split at the middle, four at every quarter.
    const int step = maxParts / parts;

    struct Part
    {
        qint64 from = 0, to = 0;
        char16_t *range = nullptr;
        qint64 length = 0;
        bool ok = false;
    };
    Part part[maxParts];
    const qint64 at = text.written();
    for (int k = 0; k < parts; ++k) {
        const int quarter = k * step;
        const int nextQuarter = quarter + step;
        part[k].from = boundary(count, quarter);
        part[k].to = nextQuarter < maxParts ? boundary(count, nextQuarter) : count;
        if (part[k].to <= part[k].from)
            return false; // too few events to share out
        const qint64 begin = quarter == 0 ? 0 : m_offsetAt[quarter];
        const qint64 end = nextQuarter < maxParts ? m_offsetAt[nextQuarter] : eventsLength;
        part[k].range = text.range(at + begin, end - begin);
        part[k].length = end - begin;
    }

    const auto write = [&writeEvents](Part &p, bool leadingSeparator) {
        // What could throw here (memory for quoting a string) must not end the process: the
        // caller's own writing meets the same case again and reports it as it always does.
        try {
            BatchText range(p.range, p.length);
            p.ok = writeEvents(range, p.from, p.to, leadingSeparator) && range.written() == p.length;
        } catch (...) {
            p.ok = false;
        }
    };
    std::thread writer[maxParts];
    int started = 1;
    try {
        for (; started < parts; ++started)
            writer[started] = std::thread(write, std::ref(part[started]), true);
    } catch (...) {
        // Fewer threads than parts: the text is written by the caller alone, after those started.
    }
    if (started == parts)
        write(part[0], false);
    bool ok = started == parts;
    for (int k = 1; k < started; ++k) {
        writer[k].join();
        ok = ok && part[k].ok;
    }
    if (ok && part[0].ok)
        text.skip(eventsLength);
    return ok && part[0].ok;
}
