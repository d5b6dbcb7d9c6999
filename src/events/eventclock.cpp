#include "eventclock.h"

#include "localzone.h"

#include <QDateTime>

#include <atomic>
#include <cstring>
#include <limits>

namespace EventClock {

namespace {

constexpr qint64 msecsPerDay = 86400000;
constexpr qint64 msecsPerQuarterHour = 900000;

// The cached offset and the quarter hour it belongs to, packed into one word so that a reader
// checks it without a division: the quarter's first second (plus a bias that keeps it positive) in
// the high 46 bits, the offset in seconds plus 2^17 in the low 18 bits. A zero offset field marks
// the empty cache; no offset cached is that far from UTC.
constexpr int offsetBits = 18;
constexpr qint64 offsetBias = qint64(1) << (offsetBits - 1);
constexpr quint64 offsetMask = (quint64(1) << offsetBits) - 1;
constexpr qint64 secondsBias = qint64(1) << 44;

// The word and the zone it was worked out in, under a sequence count so that a reader never pairs
// a word with another entry's zone: odd while an entry is written, and a reader that sees it
// change between its first and last load takes the slow path. Every field is atomic, so a torn
// read is only ever discarded, never a race.
struct OffsetCache
{
    std::atomic<quint32> sequence{0};
    std::atomic<quint64> word{0};
    std::atomic<quintptr> standardName{0};
    std::atomic<quintptr> daylightName{0};
    std::atomic<quint64> rules{0};
};
OffsetCache offsetCache;

qint64 floorDiv(qint64 value, qint64 divisor)
{
    const qint64 quotient = value / divisor;
    return (value % divisor < 0) ? quotient - 1 : quotient;
}

qint32 offsetFromQt(qint64 utcMsecs)
{
    return QDateTime::fromMSecsSinceEpoch(utcMsecs, Qt::UTC).toLocalTime().offsetFromUtc();
}

// Proleptic Gregorian year, month and day of a day count since 1970-01-01 (H. Hinnant's
// civil_from_days): exact over the whole range a timestamp can take.
struct CivilDate
{
    qint64 year;
    int month;
    int day;
};

CivilDate civilFromDays(qint64 days)
{
    days += 719468; // from 1970-01-01 to 0000-03-01
    const qint64 era = (days >= 0 ? days : days - 146096) / 146097;
    const qint64 dayOfEra = days - era * 146097;                                            // [0, 146096]
    const qint64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365; // [0, 399]
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);  // [0, 365]
    const qint64 monthIndex = (5 * dayOfYear + 2) / 153;                                     // March = 0
    const int day = int(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    const int month = int(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

inline void putDigits(char16_t *out, int value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        out[i] = char16_t(u'0' + value % 10);
        value /= 10;
    }
}

} // namespace

Reading at(qint64 utcMsecs)
{
    Reading reading;
    reading.utcMsecs = utcMsecs;
    reading.localOffsetSeconds = localOffsetSeconds(utcMsecs);
    return reading;
}

qint32 localOffsetSeconds(qint64 utcMsecs)
{
    const LocalZone::Key zone = LocalZone::current(utcMsecs);
    const quint32 sequence = offsetCache.sequence.load(std::memory_order_acquire);
    if ((sequence & 1) == 0) {
        const quint64 cached = offsetCache.word.load(std::memory_order_relaxed);
        LocalZone::Key cachedZone;
        cachedZone.standardName = offsetCache.standardName.load(std::memory_order_relaxed);
        cachedZone.daylightName = offsetCache.daylightName.load(std::memory_order_relaxed);
        cachedZone.rules = offsetCache.rules.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        const quint64 offsetField = cached & offsetMask;
        if (offsetCache.sequence.load(std::memory_order_relaxed) == sequence && offsetField != 0
            && cachedZone == zone) {
            const qint64 startMsecs = (qint64(cached >> offsetBits) - secondsBias) * 1000;
            if (quint64(utcMsecs) - quint64(startMsecs) < quint64(msecsPerQuarterHour))
                return qint32(qint64(offsetField) - offsetBias);
        }
    }

    const qint32 offset = offsetFromQt(utcMsecs);
    // Qt's conversion runs tzset(), which may bring in a zone set since the key was read: the
    // offset is kept only when the zone was the same on both sides of it.
    if (LocalZone::current(utcMsecs) != zone)
        return offset;
    const qint64 startSeconds = floorDiv(utcMsecs, msecsPerQuarterHour) * (msecsPerQuarterHour / 1000);
    // Instants or offsets that do not fit the packed word are too far off to be worth caching.
    if (startSeconds < -secondsBias || startSeconds >= secondsBias || offset <= -offsetBias || offset >= offsetBias)
        return offset;
    // One writer at a time; a thread that finds the entry being written leaves it to the other,
    // whose value is as good.
    quint32 expected = offsetCache.sequence.load(std::memory_order_relaxed);
    if ((expected & 1) == 0
        && offsetCache.sequence.compare_exchange_strong(expected, expected + 1, std::memory_order_relaxed)) {
        std::atomic_thread_fence(std::memory_order_release);
        offsetCache.word.store(quint64(startSeconds + secondsBias) << offsetBits | quint64(offset + offsetBias),
                               std::memory_order_relaxed);
        offsetCache.standardName.store(zone.standardName, std::memory_order_relaxed);
        offsetCache.daylightName.store(zone.daylightName, std::memory_order_relaxed);
        offsetCache.rules.store(zone.rules, std::memory_order_relaxed);
        offsetCache.sequence.store(expected + 2, std::memory_order_release);
    }
    return offset;
}

bool TimestampWriter::write(char16_t *out, qint64 msecs)
{
    const qint64 days = floorDiv(msecs, msecsPerDay);
    if (days != m_day) {
        const CivilDate date = civilFromDays(days);
        // Qt numbers the years before 1 differently (no year 0) and widens the year field past 9999.
        if (date.year < 1 || date.year > 9999)
            return false;
        putDigits(m_date, int(date.year), 4);
        m_date[4] = u'-';
        putDigits(m_date + 5, date.month, 2);
        m_date[7] = u'-';
        putDigits(m_date + 8, date.day, 2);
        m_day = days;
    }

    int msecOfDay = int(msecs - days * msecsPerDay);
    const int millisecond = msecOfDay % 1000;
    msecOfDay /= 1000;
    const int second = msecOfDay % 60;
    msecOfDay /= 60;
    const int minute = msecOfDay % 60;
    const int hour = msecOfDay / 60;

    std::memcpy(out, m_date, sizeof(m_date));
    out[10] = u'T';
    putDigits(out + 11, hour, 2);
    out[13] = u':';
    putDigits(out + 14, minute, 2);
    out[16] = u':';
    putDigits(out + 17, second, 2);
    out[19] = u'.';
    putDigits(out + 20, millisecond, 3);
    return true;
}

bool writeTimestamp(char16_t *out, qint64 msecs)
{
    TimestampWriter writer;
    return writer.write(out, msecs);
}

QString formatTimestamp(qint64 msecs)
{
    QString text(timestampLength, Qt::Uninitialized);
    if (writeTimestamp(reinterpret_cast<char16_t *>(text.data()), msecs))
        return text;
    // Such instants are left to Qt so that the text is always the one Qt would write.
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz"));
}

} // namespace EventClock
