#include "batchtext.h"

#include "jsonwriter.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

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

// The streamed stores before it are ordered before whatever follows.
void finishStreaming()
{
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

} // namespace

BatchText::BatchText(qint64 plainLength)
    : m_text(int(plainLength), Qt::Uninitialized)
    , m_data(reinterpret_cast<char16_t *>(m_text.data()))
    , m_capacity(plainLength)
{
    adviseLargeBuffer(m_data, size_t(plainLength) * sizeof(char16_t));
    m_prefault.start(m_data, size_t(plainLength) * sizeof(char16_t));
}

void BatchText::finishPart()
{
    flush();
    finishStreaming();
}

bool BatchText::putQuoted(QStringView text)
{
    const QByteArray quoted = JsonWriter::quotedString(text.toString());
    flush();
    if (!useSlack(quoted.size() - (qint64(text.size()) + 2)))
        return false;
    char16_t *out = m_data + m_size;
    for (int i = 0; i < quoted.size(); ++i)
        out[i] = char16_t(uchar(quoted.at(i)));
    m_size += quoted.size();
    return true;
}

bool BatchText::putLongTimestamp(qint64 msecs)
{
    const QString text = EventClock::formatTimestamp(msecs);
    flush();
    if (!useSlack(text.size() - EventClock::timestampLength))
        return false;
    std::memcpy(m_data + m_size, text.constData(), size_t(text.size()) * sizeof(char16_t));
    m_size += text.size();
    return true;
}

QString BatchText::take()
{
    m_prefault.finish();
    flush();
    finishStreaming();
    Q_ASSERT(m_size <= m_capacity);
    m_text.resize(int(m_size));
    return std::move(m_text);
}

void BatchText::flush()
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
bool BatchText::useSlack(qint64 extra)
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
    if (needed > maxLength)
        return false;
    const qint64 capacity = qMin(maxLength, qMax(needed, m_capacity + m_capacity / 2));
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
