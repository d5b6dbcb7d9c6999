#include "jsonwriter.h"

#include <QtNumeric>

#include <array>
#include <cstring>
#include <limits>

namespace {

// The escaped form of every code unit below 0x80, so that the string loop does one table look-up
// per character instead of a chain of replacements. `bytes` has room for eight so that an entry
// can be copied with one fixed-size store; only `length` bytes of it count.
struct Escape
{
    char bytes[7];
    quint8 length;
};

constexpr char lowerHex[] = "0123456789abcdef";

constexpr std::array<Escape, 128> makeEscapeTable()
{
    std::array<Escape, 128> table{};
    for (int c = 0; c < 128; ++c) {
        Escape &e = table[c];
        char shortForm = 0;
        switch (c) {
        case '"': shortForm = '"'; break;
        case '\\': shortForm = '\\'; break;
        case '\b': shortForm = 'b'; break;
        case '\f': shortForm = 'f'; break;
        case '\n': shortForm = 'n'; break;
        case '\r': shortForm = 'r'; break;
        case '\t': shortForm = 't'; break;
        default: break;
        }
        if (shortForm != 0) {
            e.bytes[0] = '\\';
            e.bytes[1] = shortForm;
            e.length = 2;
        } else if (c < 0x20) {
            // A raw control character would make the text invalid JSON, U+0000 included.
            e.bytes[0] = '\\';
            e.bytes[1] = 'u';
            e.bytes[2] = '0';
            e.bytes[3] = '0';
            e.bytes[4] = lowerHex[c >> 4];
            e.bytes[5] = lowerHex[c & 0xf];
            e.length = 6;
        } else {
            // U+007F is valid in JSON text and stays as it is.
            e.bytes[0] = char(c);
            e.length = 1;
        }
    }
    return table;
}

constexpr std::array<Escape, 128> escapeTable = makeEscapeTable();
static_assert(sizeof(Escape) == 8, "an escape entry is copied as eight bytes");

// Longest escape of one code unit: \uXXXX.
constexpr int maxEscapeLength = 6;
// Code units escaped per reservation, so that a long string does not reserve six times its
// length at once.
constexpr int stringChunk = 4096;

} // namespace

// One growing byte buffer for the whole document. It is sized ahead and written through a raw
// pointer, since the document is built from many small pieces.
class JsonWriter::Output
{
public:
    Output()
    {
        m_buffer.resize(initialCapacity);
        m_data = m_buffer.data();
    }

    // Room for `count` more bytes; write them at the returned pointer, then commit().
    char *reserve(int count)
    {
        if (count > m_buffer.size() - m_size)
            grow(count);
        return m_data + m_size;
    }

    void commit(int count) { m_size += count; }

    void put(char c) { *reserve(1) = c; ++m_size; }

    void put(const char *text, int length)
    {
        std::memcpy(reserve(length), text, size_t(length));
        m_size += length;
    }

    template<int N>
    void putLiteral(const char (&text)[N])
    {
        put(text, N - 1);
    }

    void spaces(int count)
    {
        if (count <= 0)
            return;
        std::memset(reserve(count), ' ', size_t(count));
        m_size += count;
    }

    void putString(const QString &text);
    void putUnsigned(quint64 value, bool negative);
    void putSigned(qint64 value);

    QByteArray take()
    {
        m_buffer.resize(m_size);
        m_buffer.squeeze();
        return std::move(m_buffer);
    }

private:
    static constexpr int initialCapacity = 1024;

    void grow(int count)
    {
        const qint64 needed = qint64(m_size) + count;
        qint64 capacity = qMax<qint64>(qint64(m_buffer.size()) * 2, needed);
        // QByteArray holds at most an int's worth of bytes, less its header.
        constexpr qint64 limit = std::numeric_limits<int>::max() - 64;
        if (needed > limit)
            qBadAlloc();
        capacity = qMin(capacity, limit);
        m_buffer.resize(int(capacity));
        m_data = m_buffer.data();
    }

    QByteArray m_buffer;
    char *m_data = nullptr;
    int m_size = 0;
};

void JsonWriter::setIndentationMode(int mode)
{
    indentationMode = mode;
}

QByteArray JsonWriter::writeValue(const QVariant &value, int level)
{
    Output out;
    if (!writeInto(out, value, level))
        return QByteArray();
    return out.take();
}

void JsonWriter::Output::putString(const QString &text)
{
    const char16_t *units = reinterpret_cast<const char16_t *>(text.constData());
    const int length = text.size();
    put('"');
    for (int start = 0; start < length; start += stringChunk) {
        const int end = qMin(length, start + stringChunk);
        // Two bytes more than the longest escapes need, for the eight-byte copy of the last one.
        char *const begin = reserve((end - start) * maxEscapeLength + 2);
        char *p = begin;
        for (int i = start; i < end; ++i) {
            const char16_t c = units[i];
            if (c < 0x80) {
                const Escape &e = escapeTable[c];
                std::memcpy(p, &e, sizeof(Escape));
                p += e.length;
            } else {
                // Every unit on its own, so a surrogate pair gives two escapes. A lone surrogate
                // is no character, and strict parsers refuse the whole document for its escape:
                // it is written as U+FFFD.
                char16_t unit = c;
                if ((c & 0xf800) == 0xd800) {
                    const bool paired = c < 0xdc00 ? i + 1 < length && (units[i + 1] & 0xfc00) == 0xdc00
                                                   : i > 0 && (units[i - 1] & 0xfc00) == 0xd800;
                    if (!paired)
                        unit = 0xfffd;
                }
                p[0] = '\\';
                p[1] = 'u';
                p[2] = lowerHex[(unit >> 12) & 0xf];
                p[3] = lowerHex[(unit >> 8) & 0xf];
                p[4] = lowerHex[(unit >> 4) & 0xf];
                p[5] = lowerHex[unit & 0xf];
                p += maxEscapeLength;
            }
        }
        commit(int(p - begin));
    }
    put('"');
}

void JsonWriter::Output::putUnsigned(quint64 value, bool negative)
{
    char digits[21];
    char *end = digits + sizeof(digits);
    char *p = end;
    do {
        *--p = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (negative)
        *--p = '-';
    put(p, int(end - p));
}

void JsonWriter::Output::putSigned(qint64 value)
{
    // Negating in unsigned arithmetic keeps the smallest value exact.
    if (value < 0)
        putUnsigned(0 - quint64(value), true);
    else
        putUnsigned(quint64(value), false);
}

bool JsonWriter::writeInto(Output &out, const QVariant &value, int level) const
{
    switch (value.userType()) {
    case QMetaType::UnknownType:
        out.putLiteral("null");
        return true;
    case QMetaType::QVariantList:
        return writeList(out, *static_cast<const QVariantList *>(value.constData()), level);
    case QMetaType::QStringList:
        return writeList(out, value.toList(), level);
    case QMetaType::QVariantMap:
        return writeMap(out, *static_cast<const QVariantMap *>(value.constData()), level);
    case QMetaType::QString:
        out.putString(*static_cast<const QString *>(value.constData()));
        return true;
    case QMetaType::QByteArray:
        out.putString(value.toString());
        return true;
    case QMetaType::Double:
    case QMetaType::Float:
        return writeDouble(out, value.toDouble());
    case QMetaType::Bool:
        if (value.toBool())
            out.putLiteral("true");
        else
            out.putLiteral("false");
        return true;
    case QMetaType::ULongLong:
        out.putUnsigned(value.toULongLong(), false);
        return true;
    case QMetaType::Int:
        // The common integer, read directly; the general case below gives the same digits.
        out.putSigned(*static_cast<const int *>(value.constData()));
        return true;
    default:
        break;
    }
    if (value.canConvert<qlonglong>()) {
        out.putSigned(value.toLongLong());
        return true;
    }
    if (value.canConvert<QString>()) {
        out.putString(value.toString());
        return true;
    }
    return false;
}

bool JsonWriter::writeList(Output &out, const QVariantList &list, int level) const
{
    const int mode = indentationMode;
    const bool multiLine = mode == 1 || mode == 2 || mode == 3;
    if (multiLine)
        out.putLiteral("[\n");
    else
        out.putLiteral("[ ");
    bool first = true;
    for (const QVariant &element : list) {
        if (!first) {
            if (multiLine)
                out.putLiteral(",\n");
            else
                out.putLiteral(", ");
        }
        first = false;
        if (!writeInto(out, element, level + 1))
            return false;
    }
    if (multiLine) {
        out.put('\n');
        out.spaces(mode == 1 ? level - 1 : level);
        out.put(']');
    } else {
        out.putLiteral(" ]");
    }
    return true;
}

bool JsonWriter::writeMap(Output &out, const QVariantMap &map, int level) const
{
    const int mode = indentationMode;
    switch (mode) {
    case 1:
        out.spaces(level);
        out.putLiteral("{ ");
        break;
    case 2:
    case 3:
        out.spaces(level);
        out.putLiteral("{\n");
        out.spaces(level + 1);
        break;
    default:
        out.putLiteral("{ ");
        break;
    }
    bool first = true;
    for (auto it = map.cbegin(), end = map.cend(); it != end; ++it) {
        if (!first) {
            if (mode == 3) {
                out.putLiteral(",\n");
                out.spaces(level + 1);
            } else {
                out.putLiteral(", ");
            }
        }
        first = false;
        out.putString(it.key());
        out.putLiteral(" : ");
        if (!writeInto(out, it.value(), level + 1))
            return false;
    }
    switch (mode) {
    case 2:
    case 3:
        out.put('\n');
        out.spaces(level);
        out.put('}');
        break;
    default:
        out.putLiteral(" }");
        break;
    }
    return true;
}

bool JsonWriter::writeDouble(Output &out, double value) const
{
    if (!qIsFinite(value)) {
        if (!allowNonFiniteNumbers) {
            qCritical("Attempt to write NaN or infinity, which is not supported by json");
            return false;
        }
        if (qIsNaN(value))
            out.putLiteral("NaN");
        else if (value < 0)
            out.putLiteral("-Infinity");
        else
            out.putLiteral("Infinity");
        return true;
    }
    const QByteArray text = QByteArray::number(value, 'g', 6);
    out.put(text.constData(), text.size());
    // A number typed as floating point keeps a fraction or exponent, so it never reads back as an
    // integer.
    if (!text.contains('.') && !text.contains('e'))
        out.putLiteral(".0");
    return true;
}

QByteArray JsonWriter::quotedString(const QString &text)
{
    Output out;
    out.putString(text);
    return out.take();
}
