// libFuzzer target for JsonWriter. The input bytes are decoded into a tree of variants (strings,
// keys, numbers, nesting); the tree is written in every layout mode and each text is checked three
// ways:
//  - byte for byte against a plain reference writer below, which builds every list and map from
//    parts and escapes strings by successive replacements, the slow and obvious way;
//  - a text is written exactly when the tree holds no NaN or infinity, and a failure sends exactly
//    one critical message;
//  - nlohmann::json's strict parser accepts the text, and every string, key and number reads back
//    as what was written.
// Strings are arbitrary UTF-16, lone surrogates included: the writer puts U+FFFD in the place of a
// lone surrogate, so the strict parse holds for every input, and a string reads back as itself with
// each lone surrogate replaced.

#include "jsonwriter.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// countMessages compares the writer's message with this text for exact equality, so a change of
// wording in the writer has to be made here too; otherwise each expected failure counts as an
// unexpected message and ends the run.
constexpr char nonFiniteMessage[] = "Attempt to write NaN or infinity, which is not supported by json";
// Lists and maps at this depth come out empty. That bounds the recursion in makeValue and in the
// functions that later walk the tree.
constexpr int maxDepth = 12;

// Plain globals, because a Qt message handler receives no context pointer. They describe one
// writeValue call and are reset before each.
int criticalCount = 0;
bool unexpectedMessage = false;

// Only records what arrived; the verdict falls after writeValue has returned. Any other message, a
// debug line included, sets the flag.
void countMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtCriticalMsg && message == QLatin1String(nonFiniteMessage))
        ++criticalCount;
    else
        unexpectedMessage = true;
}

// The abort is what libFuzzer notices as a crash, upon which it keeps the input. A null text
// prints as an empty line, since constData() still points at a terminator.
[[noreturn]] void fail(const char *what, const QByteArray &text = QByteArray())
{
    std::fprintf(stderr, "fuzz_jsonwriter: %s\n%s\n", what, text.constData());
    std::abort();
}

// A cursor over bytes it does not own. Past the end it yields zeros instead of failing, so every
// input, the empty one included, decodes to some tree, and the same input decodes to the same
// tree.
class Input
{
public:
    Input(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}

    bool atEnd() const { return m_pos >= m_size; }

    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }

    // Takes the bytes one at a time so that a value may straddle the end of the input: with two
    // bytes left, an int32_t gets those two and two zeros. The memcpy avoids misaligned access,
    // and needs T to be trivially copyable.
    template<typename T>
    T raw()
    {
        T value{};
        unsigned char bytes[sizeof(T)] = {};
        for (unsigned char &b : bytes)
            b = byte();
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

QString makeString(Input &in)
{
    const uint8_t head = in.byte();
    // The low five bits give a length of 0 to 31, and the top bit stretches it with a second byte:
    // 0x82 then 0x05 gives 2 * 64 + 5 = 133. The largest is 31 * 64 + 255 = 2239. It counts rounds
    // of the loop, not code units, as a round may append a surrogate pair.
    int length = head & 0x1f;
    if (head & 0x80)
        length = length * 64 + in.byte();
    QString text;
    // Without the atEnd() test a long length on a short input would be padded with U+0000, which
    // is what zero bytes decode to.
    for (int i = 0; i < length && !in.atEnd(); ++i) {
        const uint8_t kind = in.byte();
        char32_t codePoint = 0;
        switch (kind % 6) {
        case 0:
        case 1:
            codePoint = in.byte() & 0x7f; // ASCII, control characters and U+0000 included
            break;
        case 2: {
            static const char special[] = {'"', '\\', '/', 'u', '\b', '\f', '\n', '\r', '\t', 0x7f, 0, 0x1f};
            codePoint = char32_t(static_cast<unsigned char>(special[in.byte() % sizeof(special)]));
            break;
        }
        case 3:
            codePoint = 0x80 + in.byte(); // Latin-1 range and just above
            break;
        case 4: {
            // Any code unit, a lone half of a surrogate pair included, and now and then a surrogate
            // on purpose, so that pairs form, break and reverse.
            const uint16_t unit = in.raw<uint16_t>();
            // An odd unit is taken as it is. An even one is shifted to 0..0x7ff and lands in
            // 0xd800..0xdfff: 0x8000 becomes 0xd800 + 0x400 = 0xdc00, the first low surrogate. It
            // is appended directly, past the fromUcs4 call below, because half a pair is no code
            // point.
            text.append(QChar(unit & 1 ? unit : 0xd800 + (unit >> 5)));
            continue;
        }
        default:
            // Gives 0x10000 to 0x10ffff, the code points that UTF-16 stores as a surrogate pair.
            codePoint = 0x10000 + (in.raw<uint32_t>() % 0x100000);
            break;
        }
        text.append(QString::fromUcs4(&codePoint, 1));
    }
    return text;
}

double makeDouble(Input &in)
{
    if (in.byte() & 1)
        return in.raw<double>(); // any bit pattern: NaN, infinities, subnormals
    // Decimal values near the boundaries of the six-digit form.
    const double mantissa = double(in.raw<int32_t>());
    // Ranges from -24 to 23. With mantissa 1234567, byte 24 gives exponent 0 and the text
    // 1.23457e+06, while byte 23 gives 123456.7, which rounds to 123457 and needs ".0" added.
    const int exponent = int(in.byte() % 48) - 24;
    return mantissa * std::pow(10.0, exponent);
}

// Builds the tree depth first, consuming input as it goes. Once the input is used up the kind is
// 0, a null, and the loops below stop, so the recursion ends even before maxDepth. Doubles and
// strings have two kinds each and so come up more often.
QVariant makeValue(Input &in, int depth)
{
    const uint8_t kind = in.byte() % 14;
    switch (kind) {
    case 0:
        return QVariant();
    case 1:
        return QVariant(bool(in.byte() & 1));
    case 2:
        return QVariant(in.raw<int32_t>());
    case 3:
        return QVariant(qint64(in.raw<int64_t>()));
    case 4:
        return QVariant(quint64(in.raw<uint64_t>()));
    case 5:
    case 6:
        return QVariant(makeDouble(in));
    case 7:
        return QVariant(in.raw<float>());
    case 8:
    case 9:
        return QVariant(makeString(in));
    case 10:
        return QVariant(makeString(in).toUtf8());
    case 11: {
        QStringList list;
        const int count = in.byte() % 6;
        for (int i = 0; i < count && !in.atEnd(); ++i)
            list.append(makeString(in));
        return QVariant(list);
    }
    case 12: {
        QVariantList list;
        const int count = depth < maxDepth ? in.byte() % 8 : 0;
        for (int i = 0; i < count && !in.atEnd(); ++i)
            list.append(makeValue(in, depth + 1));
        return QVariant(list);
    }
    default: {
        QVariantMap map;
        const int count = depth < maxDepth ? in.byte() % 8 : 0;
        for (int i = 0; i < count && !in.atEnd(); ++i) {
            // Read into a local first: as two arguments of one call, key and value could be
            // decoded in either order, and one input could give different trees under different
            // compilers.
            const QString key = makeString(in);
            // A repeated key replaces the earlier value, so the map may end up with fewer than
            // count entries.
            map.insert(key, makeValue(in, depth + 1));
        }
        return QVariant(map);
    }
    }
}

// Decides beforehand whether the writer has to fail, independently of both writers. String lists
// fall to the default, as they hold no numbers.
bool holdsNonFinite(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Double:
    case QMetaType::Float:
        return !std::isfinite(value.toDouble());
    case QMetaType::QVariantList: {
        const QVariantList list = value.toList();
        for (const QVariant &element : list) {
            if (holdsNonFinite(element))
                return true;
        }
        return false;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        for (const QVariant &element : map) {
            if (holdsNonFinite(element))
                return true;
        }
        return false;
    }
    default:
        return false;
    }
}

// --- Reference writer: parts, joins and replacements, following the layout table line by line.

QByteArray refIndent(int count)
{
    // Mode 1 asks for level - 1, which is -1 for a list at the root.
    return count <= 0 ? QByteArray() : QByteArray(count, ' ');
}

QByteArray refJoin(const QList<QByteArray> &parts, const QByteArray &separator)
{
    QByteArray result;
    for (const QByteArray &part : parts) {
        // The separator depends on what has been joined so far, not on an index, so an empty first
        // part would lose its separator. No part is empty here: each value gives at least one
        // character.
        if (!result.isEmpty())
            result += separator;
        result += part;
    }
    return result;
}

// The text with every lone surrogate replaced by U+FFFD: what a string reads back as.
QString withoutLoneSurrogates(QString text)
{
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A proper pair is stepped over as a whole. In D83D D83D DE00 the first unit has no low
        // half after it and becomes U+FFFD, while the other two stay as a pair.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        if (c.isSurrogate())
            text[i] = QChar(0xfffd);
    }
    return text;
}

QString refQuote(QString text)
{
    text = withoutLoneSurrogates(text);
    // Backslashes have to be doubled before any escape is added; done later, this would also
    // double the backslashes of the escapes themselves.
    text.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    QString walked;
    for (const QChar c : qAsConst(text)) {
        if (c.unicode() < 0x80)
            walked += c;
        else
            walked += QLatin1String("\\u") + QString::number(c.unicode(), 16).rightJustified(4, QLatin1Char('0'));
    }
    walked.replace(QLatin1String("\""), QLatin1String("\\\""));
    walked.replace(QLatin1String("\b"), QLatin1String("\\b"));
    walked.replace(QLatin1String("\f"), QLatin1String("\\f"));
    walked.replace(QLatin1String("\n"), QLatin1String("\\n"));
    walked.replace(QLatin1String("\r"), QLatin1String("\\r"));
    walked.replace(QLatin1String("\t"), QLatin1String("\\t"));
    QString result = QLatin1String("\"");
    for (const QChar c : qAsConst(walked)) {
        if (c.unicode() < 0x20)
            result += QLatin1String("\\u") + QString::number(c.unicode(), 16).rightJustified(4, QLatin1Char('0'));
        else
            result += c;
    }
    result += QLatin1String("\"");
    return result;
}

// A null QByteArray means failure and is handed up through every enclosing list and map, so one
// non-finite number voids the whole text. An invalid variant is no failure: it gives the four
// letters null.
QByteArray refWrite(const QVariant &value, int level, int mode)
{
    if (!value.isValid())
        return "null";
    const int type = value.userType();
    if (type == QMetaType::QVariantList || type == QMetaType::QStringList) {
        QList<QByteArray> parts;
        const QVariantList list = value.toList();
        for (const QVariant &element : list) {
            const QByteArray text = refWrite(element, level + 1, mode);
            if (text.isNull())
                return QByteArray();
            parts.append(text);
        }
        // A map indents its own opening brace in this mode, so a map in a root list stands one
        // space in, and the closing bracket returns to column 0.
        if (mode == 1)
            return "[\n" + refJoin(parts, ",\n") + "\n" + refIndent(level - 1) + "]";
        if (mode == 2 || mode == 3)
            return "[\n" + refJoin(parts, ",\n") + "\n" + refIndent(level) + "]";
        // An empty list gives two spaces between the brackets, as the join is empty.
        return "[ " + refJoin(parts, ", ") + " ]";
    }
    if (type == QMetaType::QVariantMap) {
        QList<QByteArray> parts;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            const QByteArray text = refWrite(it.value(), level + 1, mode);
            if (text.isNull())
                return QByteArray();
            parts.append(refQuote(it.key()).toUtf8() + " : " + text);
        }
        if (mode == 1)
            return refIndent(level) + "{ " + refJoin(parts, ", ") + " }";
        if (mode == 2)
            return refIndent(level) + "{\n" + refIndent(level + 1) + refJoin(parts, ", ") + "\n" + refIndent(level) + "}";
        if (mode == 3)
            return refIndent(level) + "{\n" + refIndent(level + 1) + refJoin(parts, ",\n" + refIndent(level + 1)) + "\n"
                + refIndent(level) + "}";
        return "{ " + refJoin(parts, ", ") + " }";
    }
    if (type == QMetaType::QString || type == QMetaType::QByteArray)
        return refQuote(value.toString()).toUtf8();
    if (type == QMetaType::Double || type == QMetaType::Float) {
        const double d = value.toDouble();
        if (!std::isfinite(d))
            return QByteArray();
        QByteArray text = QByteArray::number(d, 'g', 6);
        // Keeps a whole number recognisable as floating point: 1.0 formats as 1 and becomes 1.0,
        // while 1e+06 stays. compareParsed relies on it when it demands a float.
        if (!text.contains('.') && !text.contains('e'))
            text += ".0";
        return text;
    }
    // Has to precede the integer conversion below, which a bool would also pass, coming out as 1
    // or 0.
    if (type == QMetaType::Bool)
        return value.toBool() ? "true" : "false";
    // Through toLongLong the values above 2^63 - 1 would turn negative; the largest would read -1.
    if (type == QMetaType::ULongLong)
        return QByteArray::number(value.toULongLong());
    if (value.canConvert(QMetaType::LongLong))
        return QByteArray::number(value.toLongLong());
    if (value.canConvert(QMetaType::QString))
        return refQuote(value.toString()).toUtf8();
    return QByteArray();
}

// --- Read-back check against the strict parser.

void compareParsed(const QVariant &value, const nlohmann::json &parsed, const QByteArray &text)
{
    switch (value.userType()) {
    case QMetaType::UnknownType:
        if (!parsed.is_null())
            fail("null did not read back", text);
        return;
    case QMetaType::Bool:
        if (!parsed.is_boolean() || parsed.get<bool>() != value.toBool())
            fail("bool did not read back", text);
        return;
    case QMetaType::Int:
    case QMetaType::LongLong: {
        const qint64 expected = value.toLongLong();
        // nlohmann::json parses non-negative integers as unsigned and negative ones as signed, so
        // the type to ask for depends on the sign.
        const bool ok = expected < 0 ? parsed.is_number_integer() && parsed.get<int64_t>() == expected
                                     : parsed.is_number_unsigned() && parsed.get<uint64_t>() == quint64(expected);
        if (!ok)
            fail("integer did not read back", text);
        return;
    }
    case QMetaType::ULongLong:
        if (!parsed.is_number_unsigned() || parsed.get<uint64_t>() != value.toULongLong())
            fail("unsigned integer did not read back", text);
        return;
    case QMetaType::Double:
    case QMetaType::Float: {
        // Only six digits were written, so the expected value takes the same rounding: 1234567 is
        // compared as 1234570.
        const double expected = QByteArray::number(value.toDouble(), 'g', 6).toDouble();
        if (!parsed.is_number_float() || parsed.get<double>() != expected)
            fail("number did not read back", text);
        return;
    }
    case QMetaType::QString:
    case QMetaType::QByteArray:
        if (!parsed.is_string()
            || parsed.get_ref<const std::string &>() != withoutLoneSurrogates(value.toString()).toUtf8().toStdString())
            fail("string did not read back", text);
        return;
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        const QVariantList list = value.toList();
        // The size has to match before the loop, which indexes parsed without a bounds check.
        if (!parsed.is_array() || parsed.size() != size_t(list.size()))
            fail("list did not read back", text);
        for (int i = 0; i < list.size(); ++i)
            compareParsed(list.at(i), parsed[size_t(i)], text);
        return;
    }
    case QMetaType::QVariantMap: {
        // Keys that differ only in their lone surrogates are written alike; the parser keeps the
        // last of such duplicates, which is the last one in the map's order.
        const QVariantMap map = value.toMap();
        // Collapses such keys as the parser does, the later value overwriting: the one-unit keys
        // D800 and DC00 both become U+FFFD, and the value of DC00 remains. The size is therefore
        // compared with this map, not with the original.
        std::map<std::string, QVariant> readable;
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            readable[withoutLoneSurrogates(it.key()).toUtf8().toStdString()] = it.value();
        if (!parsed.is_object() || parsed.size() != readable.size())
            fail("map did not read back", text);
        for (const auto &entry : readable) {
            const auto found = parsed.find(entry.first);
            if (found == parsed.end())
                fail("key did not read back", text);
            compareParsed(entry.second, *found, text);
        }
        return;
    }
    // Reached when makeValue gains a type that has no branch here.
    default:
        fail("unexpected variant type in the generated tree");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // libFuzzer calls this once before the first input, so the handler stays in place for all of
    // them.
    qInstallMessageHandler(countMessages);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    const QVariant tree = makeValue(in, 0);
    const bool expectFailure = holdsNonFinite(tree);

    for (int mode = 0; mode <= 3; ++mode) {
        JsonWriter writer;
        writer.setIndentationMode(mode);
        criticalCount = 0;
        unexpectedMessage = false;
        const QByteArray text = writer.writeValue(tree, 0);

        if (unexpectedMessage)
            fail("unexpected message");
        if (text.isNull() != expectFailure)
            fail(expectFailure ? "a non-finite number was written" : "writing failed", text);
        if (criticalCount != (expectFailure ? 1 : 0))
            fail("wrong number of critical messages");
        const QByteArray reference = refWrite(tree, 0, mode);
        // QByteArray's comparison treats null and empty as equal, so the null state, which marks
        // failure, is compared separately.
        if (text != reference || text.isNull() != reference.isNull())
            fail("text differs from the reference writer", text + "\n--- reference:\n" + reference);
        if (expectFailure)
            continue;

        if (text.isEmpty())
            fail("empty text");
        for (const char c : text) {
            // Where char is signed, such a byte is negative, and without the cast the test would
            // never hold.
            if (static_cast<unsigned char>(c) >= 0x80)
                fail("non-ASCII byte", text);
        }
        if (mode == 0 && text.contains('\n'))
            fail("line feed in mode 0", text);
        // With exceptions off, a syntax error comes back as a discarded value, so the offending
        // text can be printed by fail.
        const nlohmann::json parsed = nlohmann::json::parse(text.constData(), text.constData() + text.size(),
                                                            nullptr, /*allow_exceptions=*/false);
        if (parsed.is_discarded())
            fail("not valid JSON", text);
        compareParsed(tree, parsed, text);
    }
    return 0;
}
