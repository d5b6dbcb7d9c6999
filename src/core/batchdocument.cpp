#include "batchdocument.h"

#include "eventclock.h"
#include "memoryadvice.h"
#include "jsonwriter.h"
#include "wireformat.h"

#include <QVariantList>

#include <cstring>
#include <limits>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

QVariantMap profileToMap(const KelzoProfile &profile)
{
    QVariantMap map;
    map.insert(QStringLiteral("ApplicationChannel"), profile.ApplicationChannel);
    map.insert(QStringLiteral("ApplicationId"), profile.ApplicationId);
    map.insert(QStringLiteral("ApplicationType"), profile.ApplicationType);
    map.insert(QStringLiteral("ApplicationVersion"), profile.ApplicationVersion);
    map.insert(QStringLiteral("ConnectionType"), KelzoWire::connectionTypeName(profile.ConnectionType));
    map.insert(QStringLiteral("CountryISO"), profile.CountryISO);
    map.insert(QStringLiteral("DeviceBrand"), profile.DeviceBrand);
    map.insert(QStringLiteral("DeviceMake"), profile.DeviceBrand);
    map.insert(QStringLiteral("DeviceModel"), profile.DeviceModel);
    map.insert(QStringLiteral("DeviceVersion"), profile.DeviceVersion);
    map.insert(QStringLiteral("IsRoaming"), profile.IsRoaming);
    map.insert(QStringLiteral("LocationAccuracy"), QVariant::fromValue<float>(profile.LocationAccuracy));
    map.insert(QStringLiteral("LocationSource"), profile.LocationSource);
    map.insert(QStringLiteral("LocationX"), profile.LocationX);
    map.insert(QStringLiteral("LocationY"), profile.LocationY);
    map.insert(QStringLiteral("LocationZ"), profile.LocationZ);
    map.insert(QStringLiteral("OperatingSystem"), KelzoWire::operatingSystemName());
    map.insert(QStringLiteral("OperatingSystemVersion"), profile.OperatingSystemVersion);
    map.insert(QStringLiteral("Operator"), profile.Operator);
    map.insert(QStringLiteral("OperatorConnectionType"), profile.OperatorConnectionType);
    map.insert(QStringLiteral("OperatorName"), profile.OperatorName);
    map.insert(QStringLiteral("Product"), profile.Product);
    map.insert(QStringLiteral("SDKType"), profile.SDKType);
    map.insert(QStringLiteral("SDKVersion"), profile.SDKVersion);
    map.insert(QStringLiteral("SIM"), profile.SIM);
    map.insert(QStringLiteral("SessionRestartTime"), profile.SessionRestartTime);
    map.insert(QStringLiteral("UserId"), profile.UserId);
    return map;
}

QVariantMap parameterToMap(const EventParameter &parameter)
{
    QVariantMap map;
    map.insert(QStringLiteral("Name"), parameter.Name);
    map.insert(QStringLiteral("Value"), parameter.Value);
    return map;
}

QVariantMap eventToMap(const KelzoEvent &event)
{
    QVariantList parameters;
    parameters.reserve(event.EventParameters.size());
    for (const EventParameter &parameter : event.EventParameters.toVector())
        parameters.append(QVariant(parameterToMap(parameter)));

    QVariantMap map;
    map.insert(QStringLiteral("ConnectionType"), KelzoWire::connectionTypeName(event.ConnectionType));
    map.insert(QStringLiteral("ErrorId"), event.ErrorId.toString());
    map.insert(QStringLiteral("ErrorLevel"), event.ErrorLevel);
    map.insert(QStringLiteral("EventDetail"), event.EventDetail.toString());
    // An int while it fits, as the document has always carried it; the same digits beyond.
    if (event.EventId <= std::numeric_limits<int>::max())
        map.insert(QStringLiteral("EventId"), int(event.EventId));
    else
        map.insert(QStringLiteral("EventId"), event.EventId);
    map.insert(QStringLiteral("EventLocalTime"), event.EventLocalTime());
    map.insert(QStringLiteral("EventName"), event.EventName.toString());
    map.insert(QStringLiteral("EventParameters"), parameters);
    map.insert(QStringLiteral("EventTime"), event.EventTime());
    map.insert(QStringLiteral("EventValue"), event.EventValue.toString());
    map.insert(QStringLiteral("OperatorConnectionType"), event.OperatorConnectionType.toString());
    return map;
}

namespace {

// The text of the events is written here directly, straight into the UTF-16 result: the layout of
// an event object is fixed, so the pieces between its values are constants, and a string that
// needs no escaping is copied as it is. Any other string is quoted by JsonWriter, so the text is
// the one JsonWriter writes for the event's variant map (mode 3, level 2).

// The longest text a batch may have: what Qt 5 can hold in one QString, on either Qt version.
constexpr qint64 maxBatchTextLength = (qint64(std::numeric_limits<int>::max()) - 64) / 2;

template<size_t N>
constexpr int pieceLength(const char16_t (&)[N])
{
    return int(N - 1);
}

constexpr char16_t eventOpen[] = u"  {\n   \"ConnectionType\" : ";
constexpr char16_t afterConnectionType[] = u",\n   \"ErrorId\" : ";
constexpr char16_t afterErrorId[] = u",\n   \"ErrorLevel\" : ";
constexpr char16_t afterErrorLevel[] = u",\n   \"EventDetail\" : ";
constexpr char16_t afterEventDetail[] = u",\n   \"EventId\" : ";
constexpr char16_t afterEventId[] = u",\n   \"EventLocalTime\" : \"";
constexpr char16_t afterLocalTime[] = u"\",\n   \"EventName\" : ";
constexpr char16_t afterEventName[] = u",\n   \"EventParameters\" : [\n";
constexpr char16_t parameterOpen[] = u"    {\n     \"Name\" : ";
constexpr char16_t afterParameterName[] = u",\n     \"Value\" : ";
constexpr char16_t parameterClose[] = u"\n    }";
constexpr char16_t separator[] = u",\n";
constexpr char16_t afterParameters[] = u"\n   ],\n   \"EventTime\" : \"";
constexpr char16_t afterEventTime[] = u"\",\n   \"EventValue\" : ";
constexpr char16_t afterEventValue[] = u",\n   \"OperatorConnectionType\" : ";
constexpr char16_t eventClose[] = u"\n  }";

// The six quoted strings of an event (connection name included) and its two timestamps.
constexpr int eventFixedLength = pieceLength(eventOpen) + pieceLength(afterConnectionType)
    + pieceLength(afterErrorId) + pieceLength(afterErrorLevel) + pieceLength(afterEventDetail)
    + pieceLength(afterEventId) + pieceLength(afterLocalTime) + pieceLength(afterEventName)
    + pieceLength(afterParameters) + pieceLength(afterEventTime) + pieceLength(afterEventValue)
    + pieceLength(eventClose) + 6 * 2 + 2 * EventClock::timestampLength;
constexpr int parameterFixedLength = pieceLength(parameterOpen) + pieceLength(afterParameterName)
    + pieceLength(parameterClose) + 2 * 2;

int decimalLength(qint64 value)
{
    quint64 magnitude = value < 0 ? 0 - quint64(value) : quint64(value);
    int length = value < 0 ? 2 : 1;
    while (magnitude >= 10) {
        magnitude /= 10;
        ++length;
    }
    return length;
}

// The length of the event's text when none of its strings needs escaping: a lower bound always,
// and the exact length for most events.
qint64 plainEventLength(const KelzoEvent &event)
{
    qint64 length = eventFixedLength + KelzoWire::connectionTypeName(event.ConnectionType).size()
        + event.ErrorId.size() + decimalLength(event.ErrorLevel) + event.EventDetail.size()
        + decimalLength(event.EventId) + event.EventName.size() + event.EventValue.size()
        + event.OperatorConnectionType.size();
    const int parameterCount = event.EventParameters.size();
    if (parameterCount > 0) {
        length += qint64(parameterCount) * parameterFixedLength + qint64(parameterCount - 1) * pieceLength(separator);
        event.EventParameters.forEach([&length](QStringView name, QStringView value) {
            length += name.size() + value.size();
        });
    }
    return length;
}

// Code units that JSON text carries as they are: printable ASCII but the quote and the backslash.
inline bool isPlain(const char16_t *units, int length)
{
    unsigned special = 0;
    for (int i = 0; i < length; ++i) {
        const unsigned c = units[i];
        special |= unsigned(c - 0x20u >= 0x60u) | unsigned(c == u'"') | unsigned(c == u'\\');
    }
    return special == 0;
}

// Copies `count` units to `to` past the caches where the processor allows it: a batch text of
// megabytes is written once and read later, so caching it on the way only evicts the events being
// read, and fetching each line before overwriting it doubles the memory traffic.
void streamUnits(char16_t *to, const char16_t *from, size_t count)
{
#if defined(__SSE2__)
    while (count > 0 && (reinterpret_cast<quintptr>(to) & 15) != 0) {
        *to++ = *from++;
        --count;
    }
    for (; count >= 8; count -= 8, to += 8, from += 8)
        _mm_stream_si128(reinterpret_cast<__m128i *>(to), _mm_loadu_si128(reinterpret_cast<const __m128i *>(from)));
#endif
    std::memcpy(to, from, count * sizeof(char16_t));
}

void finishStreaming()
{
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// The text is sized ahead for the case that no string needs escaping (`plainLength`, exact for most
// batches). `m_slack` is the room beyond what the rest of the batch needs in that case; only a
// piece that comes out longer than counted uses it up, and only then can the text have to grow.
// Small pieces are gathered in a buffer that stays in the cache and streamed into the text from
// there; a long string goes into the text directly.
//
// A part (the second constructor) writes a run of events into a range of another BatchText's text
// whose length was counted for the plain case: it has no slack, and a piece longer than counted
// makes it stop with `overran()` set, the range left unfinished.
class BatchText
{
public:
    explicit BatchText(qint64 plainLength)
        : m_text(int(plainLength), Qt::Uninitialized)
        , m_data(reinterpret_cast<char16_t *>(m_text.data()))
        , m_capacity(plainLength)
    {
        adviseLargeBuffer(m_data, size_t(plainLength) * sizeof(char16_t));
        m_prefault.start(m_data, size_t(plainLength) * sizeof(char16_t));
    }

    BatchText(char16_t *range, qint64 length) : m_data(range), m_capacity(length), m_part(true) {}

    /// Where a part of `length` units at `offset` of this text begins.
    char16_t *range(qint64 offset, qint64 length)
    {
        Q_ASSERT(offset + length <= m_capacity);
        (void)length;
        return m_data + offset;
    }

    qint64 written() const { return m_size + m_staged; }
    bool overran() const { return m_overran; }

    /// Counts `length` units written at the current position by a part as written here.
    void skip(qint64 length)
    {
        flush();
        Q_ASSERT(m_size + length <= m_capacity);
        m_size += length;
    }

    /// A part's end: its text is in the range, visible to whoever joins the thread that wrote it.
    void finishPart()
    {
        flush();
        finishStreaming();
    }

    // Room in the gathering buffer for the fixed pieces of one event or parameter.
    void beginPieces()
    {
        if (m_staged > stageSize - pieceRoom)
            flush();
    }

    template<size_t N>
    void put(const char16_t (&piece)[N])
    {
        std::memcpy(m_stage + m_staged, piece, (N - 1) * sizeof(char16_t));
        m_staged += int(N - 1);
    }

    void putLatin1(const char *bytes, qint64 count)
    {
        flush();
        char16_t *out = m_data + m_size;
        for (qint64 i = 0; i < count; ++i)
            out[i] = char16_t(uchar(bytes[i]));
        m_size += count;
    }

    void putInteger(qint64 value)
    {
        char16_t digits[21];
        char16_t *const end = digits + 21;
        char16_t *p = end;
        quint64 magnitude = value < 0 ? 0 - quint64(value) : quint64(value);
        do {
            *--p = char16_t(u'0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0)
            *--p = u'-';
        std::memcpy(m_stage + m_staged, p, size_t(end - p) * sizeof(char16_t));
        m_staged += int(end - p);
    }

    bool putString(const SharedText &text) { return putString(text.view()); }

    bool putString(QStringView text)
    {
        const char16_t *units = text.utf16();
        const int length = int(text.size());
        if (isPlain(units, length)) {
            char16_t *out;
            if (length <= longString) {
                if (m_staged > stageSize - pieceRoom - (length + 2))
                    flush();
                out = m_stage + m_staged;
                m_staged += length + 2;
            } else {
                flush();
                out = m_data + m_size;
                m_size += length + 2;
            }
            out[0] = u'"';
            if (length > 0) // a view of a null string has no data at all
                std::memcpy(out + 1, units, size_t(length) * sizeof(char16_t));
            out[length + 1] = u'"';
            return true;
        }
        const QByteArray quoted = JsonWriter::quotedString(text.toString());
        flush();
        if (!useSlack(quoted.size() - (qint64(length) + 2)))
            return false;
        putLatin1(quoted.constData(), quoted.size());
        return true;
    }

    void putConnectionType(int code)
    {
        // The names need no escaping: the plain path takes them, which cannot fail.
        putString(QStringView(KelzoWire::connectionTypeName(code)));
    }

    bool putTimestamp(qint64 msecs)
    {
        if (m_timestamps.write(m_stage + m_staged, msecs)) {
            m_staged += EventClock::timestampLength;
            return true;
        }
        const QString text = EventClock::formatTimestamp(msecs);
        flush();
        if (!useSlack(text.size() - EventClock::timestampLength))
            return false;
        std::memcpy(m_data + m_size, text.constData(), size_t(text.size()) * sizeof(char16_t));
        m_size += text.size();
        return true;
    }

    bool putEvent(const KelzoEvent &event)
    {
        beginPieces();
        put(eventOpen);
        putConnectionType(event.ConnectionType);
        put(afterConnectionType);
        bool ok = putString(event.ErrorId);
        put(afterErrorId);
        putInteger(event.ErrorLevel);
        put(afterErrorLevel);
        ok = ok && putString(event.EventDetail);
        put(afterEventDetail);
        putInteger(event.EventId);
        put(afterEventId);
        ok = ok && putTimestamp(event.utcMsecs + qint64(event.localOffsetSeconds) * 1000);
        put(afterLocalTime);
        ok = ok && putString(event.EventName);
        put(afterEventName);
        bool first = true;
        event.EventParameters.forEach([this, &ok, &first](QStringView name, QStringView value) {
            beginPieces();
            if (!first)
                put(separator);
            first = false;
            put(parameterOpen);
            ok = ok && putString(name);
            put(afterParameterName);
            ok = ok && putString(value);
            put(parameterClose);
        });
        beginPieces();
        put(afterParameters);
        ok = ok && putTimestamp(event.utcMsecs);
        put(afterEventTime);
        ok = ok && putString(event.EventValue);
        put(afterEventValue);
        ok = ok && putString(event.OperatorConnectionType);
        put(eventClose);
        return ok;
    }

    QString take()
    {
        m_prefault.finish();
        flush();
        finishStreaming();
        Q_ASSERT(m_size <= m_capacity);
        m_text.resize(int(m_size));
        return std::move(m_text);
    }

private:
    static constexpr int stageSize = 4096;
    // More than the fixed pieces, numbers and timestamps between two strings of an event take.
    static constexpr int pieceRoom = 512;
    static constexpr int longString = 1024;

    void flush()
    {
        if (m_staged == 0)
            return;
        Q_ASSERT(m_size + m_staged <= m_capacity);
        streamUnits(m_data + m_size, m_stage, size_t(m_staged));
        m_size += m_staged;
        m_staged = 0;
    }

    // A piece `extra` units longer than counted is about to be written at the current position;
    // nothing is gathered at that moment.
    bool useSlack(qint64 extra)
    {
        if (m_part) {
            m_overran = true;
            return false;
        }
        if (extra <= m_slack) {
            m_slack -= extra;
            return true;
        }
        const qint64 needed = m_capacity + (extra - m_slack);
        if (needed > maxBatchTextLength)
            return false;
        const qint64 capacity = qMin(maxBatchTextLength, qMax(needed, m_capacity + m_capacity / 2));
        m_slack += capacity - m_capacity - extra;
        m_capacity = capacity;
        finishStreaming();
        // The text may move: the pages ahead of the old place are no longer wanted.
        m_prefault.finish();
        m_text.resize(int(m_capacity));
        m_data = reinterpret_cast<char16_t *>(m_text.data());
        adviseLargeBuffer(m_data + m_size, size_t(m_capacity - m_size) * sizeof(char16_t));
        return true;
    }

    QString m_text;
    char16_t *m_data;
    qint64 m_capacity;
    qint64 m_size = 0;
    qint64 m_slack = 0;
    int m_staged = 0;
    const bool m_part = false;
    bool m_overran = false;
    EventClock::TimestampWriter m_timestamps;
    BufferPrefault m_prefault;
    alignas(16) char16_t m_stage[stageSize];
};

// Writes `events` from `from` to `to` into `part`, each but the first after a separator (and the
// first too when `leadingSeparator`). False when a piece came out longer than counted.
bool writePart(BatchText &part, const KelzoEventList &events, qint64 from, qint64 to, bool leadingSeparator)
{
    for (qint64 i = from; i < to; ++i) {
        if (i > from || leadingSeparator) {
            part.beginPieces();
            part.put(separator);
        }
        if (!part.putEvent(*events.at(i)))
            return false;
    }
    part.finishPart();
    return !part.overran();
}

// Where the events of a large text are split among several writers: the first event of each
// part after the first, and how far into the events' text that part begins (its leading
// separator included), as the plain count puts it.
struct TextSplit
{
    static constexpr int maxParts = 4;
    // Split points at each quarter of the events; two parts use the middle one.
    static qint64 boundary(qint64 count, int quarter) { return count * quarter / maxParts; }

    qint64 offsetAt[maxParts] = {}; // by quarter, 1 to 3
};

// How many threads write a text of `bytes`: one while the text fits a core's own cache, where
// a thread costs more than it saves; two beyond that; four from the size at which every text
// arrives as fresh memory from the system, which then has to be faulted in as well. Never more
// than the machine has cores.
int writersFor(size_t bytes)
{
    constexpr size_t severalWritersBytes = size_t(4) << 20;
    if (bytes < severalWritersBytes)
        return 1;
    int writers = bytes < BufferPrefault::minimumSize ? 2 : TextSplit::maxParts;
    static const unsigned cores = std::thread::hardware_concurrency();
    if (cores != 0 && unsigned(writers) > cores)
        writers = cores >= 2 ? 2 : 1;
    return writers;
}

// A text of megabytes is written by several threads at once, each part of the events but the
// first by a short-lived thread of its own, starting where the plain count puts it: each part's
// events are read and written by one core, and the system's zeroing of fresh memory is shared
// among them. When a string of any part needs escaping (its text is longer than counted), or a
// thread cannot be had, nothing is kept of it: the caller writes every event itself, which gives
// the same text.
bool writeInParts(BatchText &text, const KelzoEventList &events, const TextSplit &split, qint64 eventsLength)
{
    const qint64 count = events.size();
    const int parts = writersFor(size_t(eventsLength) * sizeof(char16_t));
    if (parts < 2)
        return false;
    // Parts by quarter: two parts split at the middle, four at every quarter.
    const int step = TextSplit::maxParts / parts;

    struct Part
    {
        qint64 from = 0, to = 0;
        char16_t *range = nullptr;
        qint64 length = 0;
        bool ok = false;
    };
    Part part[TextSplit::maxParts];
    const qint64 at = text.written();
    for (int k = 0; k < parts; ++k) {
        const int quarter = k * step;
        const int nextQuarter = quarter + step;
        part[k].from = TextSplit::boundary(count, quarter);
        part[k].to = nextQuarter < TextSplit::maxParts ? TextSplit::boundary(count, nextQuarter) : count;
        if (part[k].to <= part[k].from)
            return false; // too few events to share out
        const qint64 begin = quarter == 0 ? 0 : split.offsetAt[quarter];
        const qint64 end = nextQuarter < TextSplit::maxParts ? split.offsetAt[nextQuarter] : eventsLength;
        part[k].range = text.range(at + begin, end - begin);
        part[k].length = end - begin;
    }

    const auto write = [&events](Part &p, bool leadingSeparator) {
        // What could throw here (memory for quoting a string) must not end the process: the
        // caller's own writing meets the same case again and reports it as it always does.
        try {
            BatchText range(p.range, p.length);
            p.ok = writePart(range, events, p.from, p.to, leadingSeparator) && range.written() == p.length;
        } catch (...) {
            p.ok = false;
        }
    };
    std::thread writer[TextSplit::maxParts];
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
    return ok && part[0].ok;
}

} // namespace

QString writeBatch(const KelzoProfile &profile, const KelzoEventList &events)
{
    JsonWriter writer;
    writer.setIndentationMode(3);

    QVariantMap document = profileToMap(profile);
    document.insert(QStringLiteral("Events"), QVariantList());
    const QByteArray frame = writer.writeValue(QVariant(document), 0);
    if (frame.isNull())
        return QString();

    // The events go into the frame's empty "Events" list: the same text as writing the whole
    // document at once. Strings never hold a raw line feed, so the empty list's text can only be
    // the list itself.
    static const QByteArray emptyList = QByteArrayLiteral("\"Events\" : [\n\n ]");
    const int listAt = frame.indexOf(emptyList);
    Q_ASSERT(listAt > 0);
    const int head = listAt + emptyList.size() - 3; // up to and including "[\n"
    const int tail = head;                          // from the "\n ]" that closes the list

    // Sized in 64 bits: a batch too long for one string is known before anything is written.
    // Where further writers would start is counted on the way.
    const qint64 count = events.size();
    TextSplit split;
    int quarter = 1;
    qint64 nextBoundary = TextSplit::boundary(count, quarter);
    qint64 length = frame.size();
    for (qint64 i = 0; i < count; ++i) {
        while (i == nextBoundary) {
            split.offsetAt[quarter] = length - frame.size() + (i - 1) * pieceLength(separator);
            nextBoundary = ++quarter < TextSplit::maxParts ? TextSplit::boundary(count, quarter) : -1;
        }
        length += plainEventLength(*events.at(i));
    }
    if (count > 0)
        length += (count - 1) * pieceLength(separator);
    if (length > maxBatchTextLength)
        return QString();

    BatchText text(length);
    text.putLatin1(frame.constData(), head);
    if (writeInParts(text, events, split, length - frame.size())) {
        text.skip(length - frame.size());
    } else {
        for (qint64 i = 0; i < count; ++i) {
            if (i > 0) {
                text.beginPieces();
                text.put(separator);
            }
            if (!text.putEvent(*events.at(i)))
                return QString();
        }
    }
    text.putLatin1(frame.constData() + tail, frame.size() - tail);
    return text.take();
}
