/*
 * Pins, byte for byte, what JsonWriter makes of a QVariant tree: layout, escapes, key order,
 * number forms and the null result of a failed walk. Most tests are a pair of slots: the one
 * ending in _data fills a table of values, and Qt Test runs its partner once per row. Values reach
 * the writer through write(), which makes a new writer for each call, so no row depends on the one
 * before. The two failure tests also hold a CriticalCounter around the call, because sending a
 * message, or staying silent, is part of what they check.
 */
#include "jsonwriter.h"

#include <QDate>
#include <QDateTime>
#include <QSize>
#include <QStringList>
#include <QTest>
#include <QUrl>

#include <limits>

#include <nlohmann/json.hpp>

namespace {

// A type that QVariant can hold but converts neither to an integer nor to a string.
struct Opaque
{
    int value = 0;
};

// Serves both to announce the message to QTest::ignoreMessage and to compare the recorded one, so
// it must match the writer's text character for character.
const char nonFiniteMessage[] = "Attempt to write NaN or infinity, which is not supported by json";

// The level is the depth at which the caller's own text already stands. A failed walk comes back
// as a null QByteArray and is passed on as it is; the failure tests check isNull, which an empty
// but non-null result would not pass.
QByteArray write(const QVariant &value, int mode, int level = 0)
{
    JsonWriter writer;
    writer.setIndentationMode(mode);
    return writer.writeValue(value, level);
}

// Appends one UTF-16 code unit at a time, with no decoding in between. That lets a test build
// strings that a conversion from UTF-8 could not give, such as a lone surrogate, and strings that
// go on after U+0000.
QString fromUnits(std::initializer_list<char16_t> units)
{
    QString text;
    for (char16_t unit : units)
        text.append(QChar(unit));
    return text;
}

// Counts the critical messages sent while it lives and passes every message on, so that
// QTest::ignoreMessage still sees them.
class CriticalCounter
{
public:
    // Clears what an earlier counter left in the statics before the handler goes in, so each loop
    // pass in the failure tests counts from zero. Only one counter may live at a time: a second
    // would store handle() itself as s_previous, and handle() would then call itself without end.
    CriticalCounter()
    {
        s_count = 0;
        s_messages.clear();
        s_previous = qInstallMessageHandler(&CriticalCounter::handle);
    }
    ~CriticalCounter() { qInstallMessageHandler(s_previous); }

    int count() const { return s_count; }
    QStringList messages() const { return s_messages; }

private:
    // Static because qInstallMessageHandler takes a plain function pointer, which cannot carry an
    // object; the count and the messages are static for the same reason.
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (type == QtCriticalMsg) {
            ++s_count;
            s_messages.append(message);
        }
        if (s_previous)
            s_previous(type, context, message);
    }

    static inline QtMessageHandler s_previous = nullptr;
    static inline int s_count = 0;
    static inline QStringList s_messages;
};

} // namespace

// QVariant::fromValue needs the type declared as a metatype. The macro specialises a Qt template,
// so it stands at global scope, outside the anonymous namespace. No converter is registered for
// the type, which keeps it unconvertible.
Q_DECLARE_METATYPE(Opaque)

class TestJsonWriter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void workedExample();
    void layout_data();
    void layout();
    void strings_data();
    void strings();
    void surrogatesReadStrictly_data();
    void surrogatesReadStrictly();
    void keys_data();
    void keys();
    void numbers_data();
    void numbers();
    void otherKinds_data();
    void otherKinds();
    void nonFiniteNumberFails_data();
    void nonFiniteNumberFails();
    void unconvertibleValueFailsSilently_data();
    void unconvertibleValueFailsSilently();
    void megabyteString();
    void thousandsOfEntries();
};

// Puts the layout and value rules of mode 3 into one document, so that rules which hold alone are
// also seen side by side. The tables further down take them one at a time.
void TestJsonWriter::workedExample()
{
    QVariantMap inner;
    inner.insert(QStringLiteral("Key"), QStringLiteral("v"));
    QVariantMap rowA;
    rowA.insert(QStringLiteral("A"), 1);
    QVariantMap rowB;
    rowB.insert(QStringLiteral("B"), 2);

    // Inserted out of order on purpose: the text is sorted by key whatever the insertion order.
    QVariantMap document;
    document.insert(QStringLiteral("Text"), QString(QStringLiteral("Tab\tback\\slash, caf") + QChar(0xe9)));
    document.insert(QStringLiteral("Count"), 3);
    document.insert(QStringLiteral("Ratio"), 0.5);
    document.insert(QStringLiteral("Whole"), 100.0);
    document.insert(QStringLiteral("Rounded"), 123456.7);
    document.insert(QStringLiteral("Large"), 1234567.0);
    document.insert(QStringLiteral("Small"), 0.00001);
    document.insert(QStringLiteral("Latitude"), 51.507351);
    document.insert(QStringLiteral("Flag"), true);
    document.insert(QStringLiteral("Nothing"), QVariant());
    document.insert(QStringLiteral("List"), QVariantList{QStringLiteral("a"), 2});
    document.insert(QStringLiteral("Empty"), QVariantList());
    document.insert(QStringLiteral("Inner"), inner);
    document.insert(QStringLiteral("Rows"), QVariantList{rowA, rowB});

    // Indentation is one space per level. A map indents its own opening brace, hence the two
    // spaces after the colon of "Inner": one belongs to the separator, one to level 1. Plain list
    // elements start in the first column, while the maps in "Rows" stand at level 2. 123456.7 is
    // cut to six digits, 123457, and gets ".0" so that it still reads as a fraction type.
    const QByteArray expected =
        "{\n"
        " \"Count\" : 3,\n"
        " \"Empty\" : [\n"
        "\n"
        " ],\n"
        " \"Flag\" : true,\n"
        " \"Inner\" :  {\n"
        "  \"Key\" : \"v\"\n"
        " },\n"
        " \"Large\" : 1.23457e+06,\n"
        " \"Latitude\" : 51.5074,\n"
        " \"List\" : [\n"
        "\"a\",\n"
        "2\n"
        " ],\n"
        " \"Nothing\" : null,\n"
        " \"Ratio\" : 0.5,\n"
        " \"Rounded\" : 123457.0,\n"
        " \"Rows\" : [\n"
        "  {\n"
        "   \"A\" : 1\n"
        "  },\n"
        "  {\n"
        "   \"B\" : 2\n"
        "  }\n"
        " ],\n"
        " \"Small\" : 1e-05,\n"
        " \"Text\" : \"Tab\\tback\\\\slash, caf\\u00e9\",\n"
        " \"Whole\" : 100.0\n"
        "}";
    QCOMPARE(write(document, 3), expected);
}

// The modes differ in where lines break. Mode 3 gives each map entry its own line; mode 2 keeps
// the braces on their own lines but joins the entries; mode 1 breaks lines only inside lists; mode
// 0, like the out-of-range values 7 and -1, breaks none.
void TestJsonWriter::layout_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("level");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QByteArray>("expected");

    QVariantMap inner;
    inner.insert(QStringLiteral("b"), QStringLiteral("x"));
    // {"a": [1, {"b": "x"}], "c": {}}: a list holding a map, and an empty map, under a map.
    QVariantMap nested;
    nested.insert(QStringLiteral("a"), QVariantList{1, inner});
    nested.insert(QStringLiteral("c"), QVariantMap());

    QVariantMap withEmptyList;
    withEmptyList.insert(QStringLiteral("E"), QVariantList());
    QVariantMap outer;
    outer.insert(QStringLiteral("Outer"), inner);
    QVariantMap one;
    one.insert(QStringLiteral("A"), 1);

    // An empty map still gets the indentation of the entry it does not have, one space at level 0.
    // An empty list gets a bare empty line, because list elements are not indented.
    QTest::newRow("mode 3: empty map at level 0") << 3 << 0 << QVariant(QVariantMap()) << QByteArray("{\n \n}");
    QTest::newRow("mode 3: empty list at level 0") << 3 << 0 << QVariant(QVariantList()) << QByteArray("[\n\n]");
    QTest::newRow("mode 3: empty list as a top-level value")
        << 3 << 0 << QVariant(withEmptyList) << QByteArray("{\n \"E\" : [\n\n ]\n}");
    QTest::newRow("mode 3: map after a colon gets two spaces")
        << 3 << 0 << QVariant(outer) << QByteArray("{\n \"Outer\" :  {\n  \"b\" : \"x\"\n }\n}");
    QTest::newRow("mode 3: list elements start their lines, maps indent themselves")
        << 3 << 0 << QVariant(QVariantList{QStringLiteral("a"), 1, true, QVariant(), one})
        << QByteArray("[\n\"a\",\n1,\ntrue,\nnull,\n {\n  \"A\" : 1\n }\n]");
    // The level shifts the whole map, its first line included: two spaces before each brace and
    // three before the key.
    QTest::newRow("mode 3: caller's level indents the top map")
        << 3 << 2 << QVariant(one) << QByteArray("  {\n   \"A\" : 1\n  }");
    // Traced by level: the list under "a" belongs to level 1 and closes after one space, the map
    // inside it stands at level 2 with its key after three, and the empty map under "c" shows the
    // two spaces of its missing entry.
    QTest::newRow("mode 3: nested")
        << 3 << 0 << QVariant(nested)
        << QByteArray("{\n \"a\" : [\n1,\n  {\n   \"b\" : \"x\"\n  }\n ],\n \"c\" :  {\n  \n }\n}");

    QTest::newRow("mode 2: nested, entries on one line")
        << 2 << 0 << QVariant(nested)
        << QByteArray("{\n \"a\" : [\n1,\n  {\n   \"b\" : \"x\"\n  }\n ], \"c\" :  {\n  \n }\n}");
    // The closing bracket of the list under "a" stands in the first column here, where mode 3 puts
    // one space before it. The map inside the list keeps its two spaces.
    QTest::newRow("mode 1: nested, lists close one level out")
        << 1 << 0 << QVariant(nested)
        << QByteArray("{ \"a\" : [\n1,\n  { \"b\" : \"x\" }\n], \"c\" :  {  } }");
    // Closing one level out from level 0 must stop at the first column; there is no negative
    // indentation.
    QTest::newRow("mode 1: list at level 0") << 1 << 0 << QVariant(QVariantList{1}) << QByteArray("[\n1\n]");

    // Shared by four rows, which makes them prove the same layout. A map after a colon has one
    // space here, not two, and an empty map keeps both the space after its opening brace and the
    // one before its closing brace.
    const QByteArray oneLine("{ \"a\" : [ 1, { \"b\" : \"x\" } ], \"c\" : {  } }");
    QTest::newRow("mode 0: nested") << 0 << 0 << QVariant(nested) << oneLine;
    QTest::newRow("mode 0: level does not indent") << 0 << 4 << QVariant(nested) << oneLine;
    QTest::newRow("mode 7 lays out like 0") << 7 << 0 << QVariant(nested) << oneLine;
    QTest::newRow("mode -1 lays out like 0") << -1 << 0 << QVariant(nested) << oneLine;
    QTest::newRow("mode 0: empty list") << 0 << 0 << QVariant(QVariantList()) << QByteArray("[  ]");

    // An invalid variant is a value to be written, not a failure: the walk goes on to the elements
    // after it.
    QTest::newRow("invalid variant in a list is null")
        << 0 << 0 << QVariant(QVariantList{1, QVariant(), QStringLiteral("x")})
        << QByteArray("[ 1, null, \"x\" ]");
    QTest::newRow("invalid variant alone is null") << 3 << 0 << QVariant() << QByteArray("null");
    QTest::newRow("string list is a list")
        << 0 << 0 << QVariant(QStringList{QStringLiteral("a"), QStringLiteral("b")})
        << QByteArray("[ \"a\", \"b\" ]");
}

void TestJsonWriter::layout()
{
    QFETCH(int, mode);
    QFETCH(int, level);
    QFETCH(QVariant, value);
    QFETCH(QByteArray, expected);
    QCOMPARE(write(value, mode, level), expected);
}

// Expected texts are C++ literals of JSON text, so a backslash in the output appears twice here
// and a doubled one four times.
void TestJsonWriter::strings_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("empty") << QVariant(QStringLiteral("")) << QByteArray("\"\"");
    // The variant is valid although the string in it is null, so the result is an empty JSON
    // string and not the null that an invalid variant gives.
    QTest::newRow("null string is still a string") << QVariant(QString()) << QByteArray("\"\"");
    QTest::newRow("double quote") << QVariant(QStringLiteral("say \"hi\"")) << QByteArray("\"say \\\"hi\\\"\"");
    QTest::newRow("backslash doubled") << QVariant(QStringLiteral("a\\b")) << QByteArray("\"a\\\\b\"");
    // The input is six characters beginning with a real backslash. Without the doubling a parser
    // would read the output as one character, U+00E9.
    QTest::newRow("backslash-u cannot read back as an escape")
        << QVariant(QStringLiteral("\\u00e9")) << QByteArray("\"\\\\u00e9\"");
    QTest::newRow("forward slash kept") << QVariant(QStringLiteral("a/b")) << QByteArray("\"a/b\"");
    QTest::newRow("short escapes")
        << QVariant(QStringLiteral("\b\f\n\r\t")) << QByteArray("\"\\b\\f\\n\\r\\t\"");
    // These are control characters for which JSON has no short escape; the five that have one are
    // in the row before.
    QTest::newRow("other control characters as \\u00XX")
        << QVariant(fromUnits({0x01, 0x07, 0x0b, 0x0e, 0x1b, 0x1f}))
        << QByteArray("\"\\u0001\\u0007\\u000b\\u000e\\u001b\\u001f\"");
    QTest::newRow("U+0000 does not cut the string")
        << QVariant(fromUnits({'a', 0x00, 'b', 0x00}))
        << QByteArray("\"a\\u0000b\\u0000\"");
    // The literal is split after \x7f because a hex escape takes all hex digits that follow it,
    // and the letter b is one.
    QTest::newRow("U+007F raw") << QVariant(fromUnits({'a', 0x7f, 'b'})) << QByteArray("\"a\x7f" "b\"");
    QTest::newRow("printable ASCII raw")
        << QVariant(QStringLiteral(" !#$%&'()*+,-.0123456789:;<=>?@AZ[]^_`az{|}~"))
        << QByteArray("\" !#$%&'()*+,-.0123456789:;<=>?@AZ[]^_`az{|}~\"");
    // The first code unit that is escaped for being outside ASCII; U+007F in the row above is
    // still written raw.
    QTest::newRow("U+0080") << QVariant(fromUnits({0x80})) << QByteArray("\"\\u0080\"");
    QTest::newRow("e acute") << QVariant(fromUnits({'c', 'a', 'f', 0xe9})) << QByteArray("\"caf\\u00e9\"");
    QTest::newRow("euro sign lower-case hex") << QVariant(fromUnits({0x20ac})) << QByteArray("\"\\u20ac\"");
    QTest::newRow("U+FFFF") << QVariant(fromUnits({0xffff})) << QByteArray("\"\\uffff\"");
    // The code point less 0x10000 is 0xF600. Its upper ten bits, 0x3D, added to 0xD800 give d83d,
    // and its lower ten, 0x200, added to 0xDC00 give de00.
    QTest::newRow("surrogate pair as two escapes")
        << QVariant(QString::fromUcs4(U"\U0001F600")) << QByteArray("\"\\ud83d\\ude00\"");
    // A lone surrogate is no character: it is written as U+FFFD, which every parser reads.
    QTest::newRow("lone high surrogate")
        << QVariant(fromUnits({'a', 0xd83d, 'b'})) << QByteArray("\"a\\ufffdb\"");
    QTest::newRow("lone low surrogate at the end")
        << QVariant(fromUnits({'a', 0xdfff})) << QByteArray("\"a\\ufffd\"");
    QTest::newRow("surrogates in reverse order")
        << QVariant(fromUnits({0xde00, 0xd83d})) << QByteArray("\"\\ufffd\\ufffd\"");
    // The first high surrogate must be replaced alone, without using up the unit after it, because
    // that unit begins a valid pair.
    QTest::newRow("two high surrogates, then a low one")
        << QVariant(fromUnits({0xd83d, 0xd83d, 0xde00})) << QByteArray("\"\\ufffd\\ud83d\\ude00\"");
    // A pair uses up both of its units, so the third finds no partner and is replaced.
    QTest::newRow("pair, then a second low surrogate")
        << QVariant(fromUnits({0xd83d, 0xde00, 0xde00})) << QByteArray("\"\\ud83d\\ude00\\ufffd\"");
    QTest::newRow("byte array read as UTF-8")
        << QVariant(QByteArray("caf\xc3\xa9\t")) << QByteArray("\"caf\\u00e9\\t\"");
}

void TestJsonWriter::strings()
{
    QFETCH(QVariant, value);
    QFETCH(QByteArray, expected);
    QCOMPARE(write(value, 0), expected);
    // Strings look the same in every layout, as list elements too.
    QCOMPARE(write(QVariantList{value}, 3), QByteArray("[\n" + expected + "\n]"));
}

// The second column holds the text as a parser should return it, not the JSON. 0xdbff is the last
// high surrogate and 0xdc00 the first low one, so the rows also cover the inner edges of the two
// ranges.
void TestJsonWriter::surrogatesReadStrictly_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("readBack");

    const QString pair = QString::fromUcs4(U"\U0001F600");
    const QString replacement(QChar(0xfffd));
    QTest::newRow("lone high") << fromUnits({'a', 0xd83d, 'b'}) << QStringLiteral("a") + replacement + QStringLiteral("b");
    QTest::newRow("lone high at the end") << fromUnits({'a', 0xdbff}) << QStringLiteral("a") + replacement;
    QTest::newRow("lone low at the start") << fromUnits({0xdc00, 'z'}) << replacement + QStringLiteral("z");
    QTest::newRow("reversed pair") << fromUnits({0xde00, 0xd83d}) << replacement + replacement;
    QTest::newRow("high, then a pair") << fromUnits({0xd83d, 0xd83d, 0xde00}) << replacement + pair;
    QTest::newRow("pair, then a low") << fromUnits({0xd83d, 0xde00, 0xde00}) << pair + replacement;
    QTest::newRow("valid pair unchanged") << pair << pair;
}

// A strict parser (nlohmann) reads the whole batch, the text with a lone surrogate in a key and
// in a value included, and gets U+FFFD where the lone surrogate was.
void TestJsonWriter::surrogatesReadStrictly()
{
    QFETCH(QString, text);
    QFETCH(QString, readBack);
    QVariantMap event;
    event.insert(QStringLiteral("EventValue"), text);
    // The same text serves as a key, since keys pass through escaping too and a bad one would make
    // the whole batch unreadable.
    event.insert(text, QStringLiteral("key"));
    QVariantMap batch;
    batch.insert(QStringLiteral("Events"), QVariantList{event});
    batch.insert(QStringLiteral("UserId"), QStringLiteral("u"));
    const QByteArray json = write(batch, 3);
    // With exceptions turned off, a syntax error gives a discarded value instead of a throw, so
    // the check below can fail with the offending JSON as its message.
    const nlohmann::json parsed = nlohmann::json::parse(json.constData(), json.constData() + json.size(), nullptr,
                                                        /*allow_exceptions=*/false);
    QVERIFY2(!parsed.is_discarded(), json.constData());
    const nlohmann::json &first = parsed.at("Events").at(0);
    // The parser keeps keys as UTF-8 in std::string, so the expected key is converted to that form
    // for the lookup.
    const std::string expected = readBack.toUtf8().toStdString();
    QCOMPARE(QString::fromStdString(first.at("EventValue").get<std::string>()), readBack);
    QVERIFY(first.contains(expected));
    QCOMPARE(QString::fromStdString(parsed.at("UserId").get<std::string>()), QStringLiteral("u"));
}

// All values are 0, so the rows differ only in the order and the escaping of their keys.
void TestJsonWriter::keys_data()
{
    QTest::addColumn<QStringList>("insertionOrder");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("upper before lower")
        << QStringList{QStringLiteral("Zeta"), QStringLiteral("alpha"), QStringLiteral("Alpha")}
        << QByteArray("{ \"Alpha\" : 0, \"Zeta\" : 0, \"alpha\" : 0 }");
    QTest::newRow("a key before its extensions")
        << QStringList{QStringLiteral("OperatorName"), QStringLiteral("OperatorConnectionType"),
                       QStringLiteral("Operator")}
        << QByteArray("{ \"Operator\" : 0, \"OperatorConnectionType\" : 0, \"OperatorName\" : 0 }");
    QTest::newRow("digits before letters")
        << QStringList{QStringLiteral("b"), QStringLiteral("B"), QStringLiteral("9")}
        << QByteArray("{ \"9\" : 0, \"B\" : 0, \"b\" : 0 }");
    // Keys are sorted by their raw text and escaped afterwards. Raw, U+00E9 comes after the letter
    // a (0x61); its escaped form begins with a backslash (0x5c) and would have come before it.
    QTest::newRow("keys escaped like values")
        << QStringList{fromUnits({0xe9}), QStringLiteral("a\"b"), QStringLiteral("\\u"),
                       QStringLiteral("\t")}
        << QByteArray("{ \"\\t\" : 0, \"\\\\u\" : 0, \"a\\\"b\" : 0, \"\\u00e9\" : 0 }");
    // Ordered by UTF-16 code unit, not by code point: U+1F600 begins with 0xd83d < 0xe000.
    QTest::newRow("code-unit order, not code-point order")
        << QStringList{fromUnits({0xe000}), QString::fromUcs4(U"\U0001F600")}
        << QByteArray("{ \"\\ud83d\\ude00\" : 0, \"\\ue000\" : 0 }");
}

// The order comes from QVariantMap, which keeps its keys sorted by QString comparison, so the
// insertion order is gone before the writer sees the map.
void TestJsonWriter::keys()
{
    QFETCH(QStringList, insertionOrder);
    QFETCH(QByteArray, expected);
    QVariantMap map;
    for (const QString &key : insertionOrder)
        map.insert(key, 0);
    QCOMPARE(write(map, 0), expected);
}

// Floating-point values get six significant digits, in plain or exponent form, and ".0" when the
// result has neither a point nor an exponent. Integers keep all their digits and get no point.
void TestJsonWriter::numbers_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("100.0") << QVariant(100.0) << QByteArray("100.0");
    QTest::newRow("123456.7 rounds to six digits") << QVariant(123456.7) << QByteArray("123457.0");
    QTest::newRow("123456.0") << QVariant(123456.0) << QByteArray("123456.0");
    QTest::newRow("1234567.0 in exponent form") << QVariant(1234567.0) << QByteArray("1.23457e+06");
    // The form is chosen after rounding. Six digits of 999999.5 round up to 1000000, which needs a
    // seventh place and so goes to exponent form.
    QTest::newRow("999999.5 rounds up to the exponent form") << QVariant(999999.5) << QByteArray("1e+06");
    QTest::newRow("0.0") << QVariant(0.0) << QByteArray("0.0");
    // The sign of a negative zero is dropped, so both zeros give the same text.
    QTest::newRow("-0.0") << QVariant(-0.0) << QByteArray("0.0");
    QTest::newRow("0.5") << QVariant(0.5) << QByteArray("0.5");
    QTest::newRow("51.507351") << QVariant(51.507351) << QByteArray("51.5074");
    QTest::newRow("-0.127758") << QVariant(-0.127758) << QByteArray("-0.127758");
    // The smallest power of ten in plain form; the next one down, 0.00001, is written with an
    // exponent.
    QTest::newRow("0.0001 stays plain") << QVariant(0.0001) << QByteArray("0.0001");
    QTest::newRow("1e-05") << QVariant(0.00001) << QByteArray("1e-05");
    QTest::newRow("1e+100") << QVariant(1e100) << QByteArray("1e+100");
    QTest::newRow("-1.5e-300") << QVariant(-1.5e-300) << QByteArray("-1.5e-300");
    QTest::newRow("largest double") << QVariant(std::numeric_limits<double>::max()) << QByteArray("1.79769e+308");
    QTest::newRow("float 25") << QVariant(25.0f) << QByteArray("25.0");
    // Widened to double the value is about 0.100000001, and rounding to six digits removes the
    // excess.
    QTest::newRow("float 0.1 widened") << QVariant(0.1f) << QByteArray("0.1");
    QTest::newRow("int 3") << QVariant(3) << QByteArray("3");
    QTest::newRow("int -17") << QVariant(-17) << QByteArray("-17");
    QTest::newRow("int 0") << QVariant(0) << QByteArray("0");
    QTest::newRow("smallest int") << QVariant(std::numeric_limits<int>::min()) << QByteArray("-2147483648");
    // A double holds integers exactly only up to 2^53, about 9.007e15, so a detour through double
    // would lose the final 1.
    QTest::newRow("negative int64")
        << QVariant(qint64(-9000000000000000001LL)) << QByteArray("-9000000000000000001");
    // This value has no positive counterpart in 64 bits, so it cannot be written by negating it
    // first.
    QTest::newRow("smallest int64")
        << QVariant(std::numeric_limits<qint64>::min()) << QByteArray("-9223372036854775808");
    QTest::newRow("largest int64")
        << QVariant(std::numeric_limits<qint64>::max()) << QByteArray("9223372036854775807");
    // Beyond the signed range: read as qint64 the same bits would be -1, so unsigned values need
    // their own path.
    QTest::newRow("largest ULongLong")
        << QVariant(std::numeric_limits<quint64>::max()) << QByteArray("18446744073709551615");
    QTest::newRow("largest uint") << QVariant(std::numeric_limits<uint>::max()) << QByteArray("4294967295");
    QTest::newRow("short") << QVariant::fromValue<short>(-7) << QByteArray("-7");
    // The type is a character type in C++, but its value is written as a number.
    QTest::newRow("unsigned char") << QVariant::fromValue<uchar>(200) << QByteArray("200");
    // A bool also converts to an integer, so it has to be recognised first or it would come out as
    // 1.
    QTest::newRow("true") << QVariant(true) << QByteArray("true");
    QTest::newRow("false") << QVariant(false) << QByteArray("false");
}

// Each number is tried alone and as a map value, to show that its position does not alter its
// form.
void TestJsonWriter::numbers()
{
    QFETCH(QVariant, value);
    QFETCH(QByteArray, expected);
    QCOMPARE(write(value, 3), expected);
    QVariantMap map;
    map.insert(QStringLiteral("n"), value);
    QCOMPARE(write(map, 3), QByteArray("{\n \"n\" : " + expected + "\n}"));
}

void TestJsonWriter::otherKinds_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QByteArray>("expected");

    // Integer-convertible before string-convertible: a character is its code.
    QTest::newRow("QChar as its code") << QVariant(QChar(u'A')) << QByteArray("65");
    QTest::newRow("date as text") << QVariant(QDate(2011, 6, 1)) << QByteArray("\"2011-06-01\"");
    // Milliseconds are kept, and the Z comes from the UTC time specification of the value.
    QTest::newRow("date-time as text")
        << QVariant(QDateTime(QDate(2011, 6, 1), QTime(8, 30, 0, 250), Qt::UTC))
        << QByteArray("\"2011-06-01T08:30:00.250Z\"");
    QTest::newRow("URL as text")
        << QVariant(QUrl(QStringLiteral("http://127.0.0.1/a/b"))) << QByteArray("\"http://127.0.0.1/a/b\"");
}

void TestJsonWriter::otherKinds()
{
    QFETCH(QVariant, value);
    QFETCH(QByteArray, expected);
    QCOMPARE(write(value, 0), expected);
}

// The rows place the bad value where a partial result would be easiest to let through: last, first
// of several, and deep in nested containers.
void TestJsonWriter::nonFiniteNumberFails_data()
{
    QTest::addColumn<QVariant>("value");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    // Keys are visited in sorted order, so "A" and "B" have already been written when the walk
    // meets "Z". The result must still be null, not the text so far.
    QVariantMap lastIsNaN;
    lastIsNaN.insert(QStringLiteral("A"), 1);
    lastIsNaN.insert(QStringLiteral("B"), QStringLiteral("text"));
    lastIsNaN.insert(QStringLiteral("Z"), nan);
    QTest::newRow("NaN as the last map value") << QVariant(lastIsNaN);

    QTest::newRow("NaN alone") << QVariant(nan);
    QTest::newRow("infinity in a list, then more non-finite values")
        << QVariant(QVariantList{1, inf, nan, -inf});
    QTest::newRow("negative infinity as float") << QVariant(-std::numeric_limits<float>::infinity());

    // "Events" sorts before "Later" and "LocationZ" before "Other", so the walk ends at LocationZ
    // with two more NaN values unvisited.
    QVariantMap deep;
    deep.insert(QStringLiteral("LocationZ"), nan);
    deep.insert(QStringLiteral("Other"), QVariantList{nan});
    QVariantMap top;
    top.insert(QStringLiteral("Events"), QVariantList{QVariantMap(), deep});
    top.insert(QStringLiteral("Later"), nan);
    QTest::newRow("NaN deep inside, more after it") << QVariant(top);
}

// Runs through the modes 0 to 3, because failure must not depend on the layout.
void TestJsonWriter::nonFiniteNumberFails()
{
    QFETCH(QVariant, value);
    for (int mode = 0; mode <= 3; ++mode) {
        CriticalCounter counter;
        // Must come before the write. It lets one such message pass, and the test fails if that
        // message is never sent.
        QTest::ignoreMessage(QtCriticalMsg, nonFiniteMessage);
        const QByteArray result = write(value, mode);
        QVERIFY2(result.isNull(), result.constData());
        // One message for the value that ended the walk; nothing after it is visited.
        QCOMPARE(counter.count(), 1);
        QCOMPARE(counter.messages().value(0), QString::fromLatin1(nonFiniteMessage));
    }
}

// None of these values is a NaN or an infinity, so the write fails without the critical message
// that those would cause.
void TestJsonWriter::unconvertibleValueFailsSilently_data()
{
    QTest::addColumn<QVariant>("value");

    const QVariant opaque = QVariant::fromValue(Opaque{1});
    QTest::newRow("custom type alone") << opaque;
    QTest::newRow("size") << QVariant(QSize(1, 2));
    // QVariant itself can convert a hash to a map, but the writer takes only a real QVariantMap as
    // one. A hash has no fixed order, which sorted output would need.
    QTest::newRow("hash is not a map") << QVariant(QVariantHash{{QStringLiteral("a"), 1}});

    QVariantMap inner;
    inner.insert(QStringLiteral("bad"), opaque);
    QVariantMap outer;
    outer.insert(QStringLiteral("a"), QVariantList{1, QStringLiteral("ok"), inner});
    // Three containers surround the bad value, and the failure has to pass up through each of them
    // to the top.
    QTest::newRow("deep inside, enclosing list and maps fail") << QVariant(outer);

    // The walk stops at the first failure, so the NaN behind it sends no message.
    QTest::newRow("stops before a later NaN")
        << QVariant(QVariantList{opaque, std::numeric_limits<double>::quiet_NaN()});
}

// The same loop as for non-finite numbers, but with no message announced and a count of zero
// required.
void TestJsonWriter::unconvertibleValueFailsSilently()
{
    QFETCH(QVariant, value);
    for (int mode = 0; mode <= 3; ++mode) {
        CriticalCounter counter;
        const QByteArray result = write(value, mode);
        QVERIFY2(result.isNull(), result.constData());
        QCOMPARE(counter.count(), 0);
    }
}

void TestJsonWriter::megabyteString()
{
    // Escapes of every length, repeated past many internal buffer sizes, with odd offsets so that
    // escapes straddle any chunk boundary.
    const QString piece = QStringLiteral("ab") + QChar(0xe9) + QStringLiteral("\n\"") + QChar(0x01)
        + QChar(0xd83d) + QChar(0xde00) + QStringLiteral("\\");
    // A piece of 9 code units becomes 32 bytes. With the opening quote before it, each multiple of
    // 32 in the output falls between the two backslashes that end a piece, so a power-of-two
    // buffer of 32 bytes or more is cut inside an escape.
    const QByteArray escapedPiece("ab\\u00e9\\n\\\"\\u0001\\ud83d\\ude00\\\\");
    // The division rounds down, so one more piece is added: 1048576 / 9 + 1 = 116509 pieces, or
    // 1048581 code units, just over the limit checked below.
    const int repeats = (1 << 20) / piece.size() + 1;

    QString text;
    QByteArray expected("\"");
    text.reserve(repeats * piece.size());
    expected.reserve(repeats * escapedPiece.size() + 2);
    for (int i = 0; i < repeats; ++i) {
        text += piece;
        expected += escapedPiece;
    }
    expected += '"';
    QVERIFY(text.size() >= 1 << 20);

    const QByteArray result = write(text, 3);
    // The sizes go first because a mismatch there reports two short numbers. The contents are
    // compared with QVERIFY, which does not format megabytes of text into a failure message.
    QCOMPARE(result.size(), expected.size());
    QVERIFY(result == expected);
}

void TestJsonWriter::thousandsOfEntries()
{
    const int count = 5000;
    QVariantMap map;
    QVariantList list;
    // Inserted in descending order; written in ascending key order.
    for (int i = count - 1; i >= 0; --i) {
        // The padding to five digits makes text order equal to number order. Without it "k10"
        // would sort before "k2", and the counting loop that builds the expected text would not
        // match.
        const QString key = QStringLiteral("k%1").arg(i, 5, 10, QLatin1Char('0'));
        map.insert(key, i);
    }
    for (int i = 0; i < count; ++i) {
        QVariantMap element;
        element.insert(QStringLiteral("Id"), i);
        element.insert(QStringLiteral("Name"), QStringLiteral("n%1").arg(i));
        list.append(element);
    }
    QVariantMap document;
    document.insert(QStringLiteral("List"), list);
    document.insert(QStringLiteral("Map"), map);

    // Built by hand from the mode 3 rules, without the writer: "List" sorts before "Map", elements
    // of the list are maps at level 2, and the comma goes before each entry but the first.
    QByteArray expected("{\n \"List\" : [\n");
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            expected += ",\n";
        expected += "  {\n   \"Id\" : " + QByteArray::number(i) + ",\n   \"Name\" : \"n"
            + QByteArray::number(i) + "\"\n  }";
    }
    expected += "\n ],\n \"Map\" :  {\n";
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            expected += ",\n";
        expected += "  \"k" + QByteArray::number(i).rightJustified(5, '0') + "\" : "
            + QByteArray::number(i);
    }
    expected += "\n }\n}";

    const QByteArray result = write(document, 3);
    QCOMPARE(result.size(), expected.size());
    QVERIFY(result == expected);
}

// A core application is enough, as the values used here come from QtCore.
QTEST_GUILESS_MAIN(TestJsonWriter)

#include "tst_jsonwriter.moc"
