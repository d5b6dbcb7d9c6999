#include "jsonwriter.h"

#include "batchformat.h"

#include <QtNumeric>

#include <array>
#include <cstring>
#include <limits>
#include <string_view>

namespace {

// The escaped form of every ASCII code unit, so that the string loop does one table look-up
// per character instead of a chain of replacements. `bytes` has room for eight so that an entry
// can be copied with one fixed-size store; only `length` bytes of it count.
struct Escape
{
    char bytes[7];
    quint8 length;
};

constexpr char lowerHex[] = "0123456789abcdef";

constexpr int asciiUnits = BatchFormat::plainEnd;

constexpr std::array<Escape, asciiUnits> makeEscapeTable()
{
    std::array<Escape, asciiUnits> table{};
    for (int c = 0; c < asciiUnits; ++c) {
        Escape &e = table[c];
        char shortForm = 0;
        switch (c) {
        case BatchFormat::quote: shortForm = BatchFormat::quote; break;
        case BatchFormat::backslash: shortForm = BatchFormat::backslash; break;
        case '\b': shortForm = 'b'; break;
        case '\f': shortForm = 'f'; break;
        case '\n': shortForm = 'n'; break;
        case '\r': shortForm = 'r'; break;
        case '\t': shortForm = 't'; break;
        default: break;
        }
        if (shortForm != 0) {
            e.bytes[0] = BatchFormat::backslash;
            e.bytes[1] = shortForm;
            e.length = 2;
        } else if (c < BatchFormat::plainBegin) {
            // A raw control character would make the text invalid JSON, U+0000 included.
            e.bytes[0] = BatchFormat::backslash;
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

constexpr std::array<Escape, asciiUnits> escapeTable = makeEscapeTable();
static_assert(sizeof(Escape) == 8, "an escape entry is copied as eight bytes");

// BatchWriter copies the units that BatchFormat::isPlain() accepts as they are: exactly those that
// this table leaves alone.
constexpr bool plainUnitsStayAsTheyAre()
{
    for (int c = 0; c < asciiUnits; ++c) {
        const bool unchanged = escapeTable[c].length == 1 && escapeTable[c].bytes[0] == char(c);
        if (unchanged != BatchFormat::isPlain(char16_t(c)))
            return false;
    }
    return true;
}
static_assert(plainUnitsStayAsTheyAre(), "the batch writer's plain units are the ones left unescaped");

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

    void put(std::string_view text) { put(text.data(), int(text.size())); }

    void indent(int level)
    {
        if (level <= 0)
            return;
        std::memset(reserve(level), BatchFormat::indentUnit, size_t(level));
        m_size += level;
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
    put(BatchFormat::quote);
    for (int start = 0; start < length; start += stringChunk) {
        const int end = qMin(length, start + stringChunk);
        // Two bytes more than the longest escapes need, for the eight-byte copy of the last one.
        char *const begin = reserve((end - start) * maxEscapeLength + 2);
        char *p = begin;
        for (int i = start; i < end; ++i) {
            const char16_t c = units[i];
            if (c < BatchFormat::plainEnd) {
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
                p[0] = BatchFormat::backslash;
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
    put(BatchFormat::quote);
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
        out.put(value.toBool() ? BatchFormat::trueText : BatchFormat::falseText);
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
        out.put(BatchFormat::listOpen);
    else
        out.putLiteral("[ ");
    bool first = true;
    for (const QVariant &element : list) {
        if (!first) {
            if (multiLine)
                out.put(BatchFormat::entrySeparator);
            else
                out.putLiteral(", ");
        }
        first = false;
        if (!writeInto(out, element, level + 1))
            return false;
    }
    if (multiLine) {
        out.put(BatchFormat::closeBreak);
        out.indent(mode == 1 ? level - 1 : level);
        out.put(BatchFormat::listClose);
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
        out.indent(level);
        out.putLiteral("{ ");
        break;
    case 2:
    case 3:
        out.indent(level);
        out.put(BatchFormat::objectOpen);
        out.indent(level + 1);
        break;
    default:
        out.putLiteral("{ ");
        break;
    }
    bool first = true;
    for (auto it = map.cbegin(), end = map.cend(); it != end; ++it) {
        if (!first) {
            if (mode == 3) {
                out.put(BatchFormat::entrySeparator);
                out.indent(level + 1);
            } else {
                out.putLiteral(", ");
            }
        }
        first = false;
        out.putString(it.key());
        out.put(BatchFormat::nameSeparator);
        if (!writeInto(out, it.value(), level + 1))
            return false;
    }
    switch (mode) {
    case 2:
    case 3:
        out.put(BatchFormat::closeBreak);
        out.indent(level);
        out.put(BatchFormat::objectClose);
        break;
    default:
        out.putLiteral(" }");
        break;
    }
    return true;
}

bool JsonWriter::writeDouble(Output &out, double value) const
{
    if (!qIsFinite(value) && allowNonFiniteNumbers) {
        if (qIsNaN(value))
            out.putLiteral("NaN");
        else if (value < 0)
            out.putLiteral("-Infinity");
        else
            out.putLiteral("Infinity");
        return true;
    }
    const QByteArray text = numberText(value);
    if (text.isNull())
        return false;
    out.put(text.constData(), text.size());
    return true;
}

QByteArray JsonWriter::numberText(double value)
{
    if (!qIsFinite(value)) {
        qCritical("Attempt to write NaN or infinity, which is not supported by json");
        return QByteArray();
    }
    QByteArray text = QByteArray::number(value, 'g', 6);
    // A number typed as floating point keeps a fraction or exponent, so it never reads back as an
    // integer.
    if (!text.contains('.') && !text.contains('e'))
        text.append(".0", 2);
    return text;
}

QByteArray JsonWriter::quotedString(const QString &text)
{
    Output out;
    out.putString(text);
    return out.take();
}
