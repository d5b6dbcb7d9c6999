#ifndef KELZO_BATCHTEXT_H
#define KELZO_BATCHTEXT_H

#include "batchformat.h"
#include "eventclock.h"
#include "memoryadvice.h"
#include "sharedtext.h"

#include <QString>
#include <QStringView>
#include <QtGlobal>

#include <cstring>
#include <limits>

/// A fixed piece of text (the layout between two values), made at compile time.
template<int N>
struct TextPiece
{
    char16_t units[N];
};

/**
 * The UTF-16 text of a batch, written once from start to end into memory sized ahead.
 *
 * The text is sized for the case that no string needs escaping (`plainLength`, exact for most
 * batches). `m_slack` is the room beyond what the rest of the batch needs in that case; only a
 * piece that comes out longer than counted uses it up, and only then can the text have to grow.
 * Small pieces are gathered in a buffer that stays in the cache and streamed into the text from
 * there, past the caches where the processor allows it; a long string goes into the text directly.
 *
 * A part (the second constructor) writes into a range of another BatchText's text whose length was
 * counted for the plain case: it has no slack, and a piece longer than counted makes it stop with
 * `overran()` set, the range left unfinished.
 *
 * Strings are quoted as JsonWriter quotes them: a string of plain units (BatchFormat::isPlain) is
 * copied as it is, any other goes through JsonWriter::quotedString().
 */
class BatchText
{
public:
    /// The longest text a batch may have: what Qt 5 can hold in one QString, on either Qt version.
    static constexpr qint64 maxLength = (qint64(std::numeric_limits<int>::max()) - 64) / 2;

    explicit BatchText(qint64 plainLength);
    BatchText(char16_t *range, qint64 length) : m_data(range), m_capacity(length), m_part(true) {}
    BatchText(const BatchText &) = delete;
    BatchText &operator=(const BatchText &) = delete;

    /// Where a part of `length` units at `offset` of this text begins.
    char16_t *range(qint64 offset, qint64 length)
    {
        Q_ASSERT(offset + length <= m_capacity);
        (void)length;
        return m_data + offset;
    }

    qint64 written() const { return m_size + m_staged; }
    bool overran() const { return m_overran; }

    /// Counts `length` units written at the current position by parts as written here.
    void skip(qint64 length)
    {
        flush();
        Q_ASSERT(m_size + length <= m_capacity);
        m_size += length;
    }

    /// A part's end: its text is in the range, visible to whoever joins the thread that wrote it.
    void finishPart();

    /// Room in the gathering buffer for the fixed pieces of one event or parameter.
    void beginPieces()
    {
        if (m_staged > stageSize - pieceRoom)
            flush();
    }

    template<int N>
    void put(const TextPiece<N> &piece)
    {
        std::memcpy(m_stage + m_staged, piece.units, size_t(N) * sizeof(char16_t));
        m_staged += N;
    }

    /// A short piece (at most a few dozen units) that is fixed but known only at run time.
    void put(const char16_t *units, int count)
    {
        std::memcpy(m_stage + m_staged, units, size_t(count) * sizeof(char16_t));
        m_staged += count;
    }

    /// Text of plain units that was counted as it is (the batch's frame around the events).
    void putUnits(QStringView units)
    {
        flush();
        if (!units.isEmpty())
            std::memcpy(m_data + m_size, units.utf16(), size_t(units.size()) * sizeof(char16_t));
        m_size += units.size();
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
            out[0] = BatchFormat::quote;
            if (length > 0) // a view of a null string has no data at all
                std::memcpy(out + 1, units, size_t(length) * sizeof(char16_t));
            out[length + 1] = BatchFormat::quote;
            return true;
        }
        return putQuoted(text);
    }

    /// The timestamp's digits, without quotes.
    bool putTimestamp(qint64 msecs)
    {
        if (m_timestamps.write(m_stage + m_staged, msecs)) {
            m_staged += EventClock::timestampLength;
            return true;
        }
        return putLongTimestamp(msecs);
    }

    QString take();

private:
    static constexpr int stageSize = 4096;
    // More than the fixed pieces, numbers and timestamps between two strings of an event take.
    static constexpr int pieceRoom = 512;
    static constexpr int longString = 1024;

    static bool isPlain(const char16_t *units, int length)
    {
        unsigned special = 0;
        for (int i = 0; i < length; ++i)
            special |= BatchFormat::needsEscape(units[i]);
        return special == 0;
    }

    bool putQuoted(QStringView text);
    bool putLongTimestamp(qint64 msecs);
    void flush();
    bool useSlack(qint64 extra);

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

#endif
