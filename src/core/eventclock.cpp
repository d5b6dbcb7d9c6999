#include "eventclock.h"

#include "probes/platform.h"

#include <QDateTime>

#include <atomic>
#include <limits>

namespace EventClock {

namespace {

constexpr qint64 msecsPerDay = 86400000;
constexpr qint64 msecsPerQuarterHour = 900000;

// The cached offset and the quarter hour it belongs to, packed into one word so that a reader
// never pairs an offset with the wrong quarter: quarter index in the high 32 bits, offset in
// seconds in the low 32 bits. No real offset is INT32_MIN, which marks the empty cache.
constexpr quint32 emptyOffsetField = 0x80000000u;
constexpr qint64 emptyCache = qint64(emptyOffsetField);
std::atomic<qint64> offsetCache{emptyCache};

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

inline void putDigits(QChar *out, int value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        out[i] = QChar(ushort('0' + value % 10));
        value /= 10;
    }
}

} // namespace

Reading now()
{
    Reading reading;
    reading.utcMsecs = KelzoPlatform::current().currentMSecsSinceEpoch();
    reading.localOffsetSeconds = localOffsetSeconds(reading.utcMsecs);
    return reading;
}

qint32 localOffsetSeconds(qint64 utcMsecs)
{
    const qint64 quarter = floorDiv(utcMsecs, msecsPerQuarterHour);
    // Instants whose quarter index does not fit the packed word are too far off to be worth
    // caching.
    if (quarter < std::numeric_limits<qint32>::min() || quarter > std::numeric_limits<qint32>::max())
        return offsetFromQt(utcMsecs);

    // Relaxed is enough: the word carries everything a reader needs and publishes nothing else.
    const qint64 cached = offsetCache.load(std::memory_order_relaxed);
    const quint32 cachedOffsetField = quint32(quint64(cached));
    if (cachedOffsetField != emptyOffsetField && (cached >> 32) == quarter)
        return qint32(cachedOffsetField);

    // Two threads missing at once compute the same value; the later store is as good as the first.
    const qint32 offset = offsetFromQt(utcMsecs);
    offsetCache.store(qint64(quint64(quarter) << 32 | quint32(offset)), std::memory_order_relaxed);
    return offset;
}

QString formatTimestamp(qint64 msecs)
{
    const qint64 days = floorDiv(msecs, msecsPerDay);
    const CivilDate date = civilFromDays(days);
    // Qt numbers the years before 1 differently (no year 0) and widens the year field past 9999;
    // such instants are left to Qt so that the text is always the one Qt would write.
    if (date.year < 1 || date.year > 9999) {
        return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC)
            .toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz"));
    }

    int msecOfDay = int(msecs - days * msecsPerDay);
    const int millisecond = msecOfDay % 1000;
    msecOfDay /= 1000;
    const int second = msecOfDay % 60;
    msecOfDay /= 60;
    const int minute = msecOfDay % 60;
    const int hour = msecOfDay / 60;

    QString text(23, Qt::Uninitialized);
    QChar *out = text.data();
    putDigits(out, int(date.year), 4);
    out[4] = QLatin1Char('-');
    putDigits(out + 5, date.month, 2);
    out[7] = QLatin1Char('-');
    putDigits(out + 8, date.day, 2);
    out[10] = QLatin1Char('T');
    putDigits(out + 11, hour, 2);
    out[13] = QLatin1Char(':');
    putDigits(out + 14, minute, 2);
    out[16] = QLatin1Char(':');
    putDigits(out + 17, second, 2);
    out[19] = QLatin1Char('.');
    putDigits(out + 20, millisecond, 3);
    return text;
}

void resetOffsetCache()
{
    offsetCache.store(emptyCache, std::memory_order_relaxed);
}

} // namespace EventClock
