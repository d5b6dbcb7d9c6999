/*
 * Checks that BatchWriter::write() produces exactly the text that BatchOracle::text() produces for
 * the same profile and events. The event tests fill an EventLog, take a snapshot of it and hand
 * that one snapshot to both sides, so a difference can only come from the writing. Separate tests
 * vary a single event, the profile's fields, the number of events and the size of the whole text.
 * Profiles holding NaN or infinity are the exception: there the result has to be empty and no
 * oracle is asked.
 */
#include "batchoracle.h"
#include "batchwriter.h"
#include "eventlog.h"
#include "samplebatch.h"

#include <QtTest>

#include <limits>

using Parameters = QMap<QString, QString>;
// The alias is what lets the map type pass through this macro: the comma in QMap<QString, QString>
// would be taken as a separator between two macro arguments.
Q_DECLARE_METATYPE(Parameters)

namespace {

// Builds a string from raw UTF-16 code units without checking that surrogates pair up, so rows can
// hold text that a literal cannot spell. For example, {0xd83d, u'x', 0xde00} becomes three
// characters, two of them surrogates without a partner.
QString units(std::initializer_list<char16_t> codeUnits)
{
    QString text;
    for (char16_t unit : codeUnits)
        text.append(QChar(unit));
    return text;
}

} // namespace

class tst_BatchDocument : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs a slot ending in _data first, then runs the slot of the same name once per row.
    // A test without such a slot, like manyEventsInOneBatch, runs once.
    void eventTextEqualsWriterText_data();
    void eventTextEqualsWriterText();
    void profileTextEqualsWriterText_data();
    void profileTextEqualsWriterText();
    void nonFiniteProfileNumberGivesEmptyBatch_data();
    void nonFiniteProfileNumberGivesEmptyBatch();
    void manyEventsInOneBatch();
    void largeBatchWrittenBySeveralWriters_data();
    void largeBatchWrittenBySeveralWriters();
};

void tst_BatchDocument::eventTextEqualsWriterText_data()
{
    // Rows must stream their values in the order of these columns and with exactly these types,
    // which Qt Test checks at run time. That is why ids and times are written as qint64 while the
    // int columns take plain numbers.
    QTest::addColumn<QString>("text");            // name, value, detail and error id
    QTest::addColumn<Parameters>("parameters");
    QTest::addColumn<qint64>("id");
    QTest::addColumn<int>("errorLevel");
    QTest::addColumn<int>("connection");
    QTest::addColumn<qint64>("utcMsecs");
    QTest::addColumn<int>("offsetSeconds");

    // The quarter second keeps the millisecond part from being zero, so losing it would show in
    // the text.
    const qint64 june2011 = QDateTime(QDate(2011, 6, 1), QTime(8, 30, 0, 250), Qt::UTC).toMSecsSinceEpoch();
    const QMap<QString, QString> none;
    const QMap<QString, QString> one{{QStringLiteral("KZO_VIDEOTYPE"), QStringLiteral("LIVE")}};
    QMap<QString, QString> five;
    for (int i = 0; i < 5; ++i)
        five.insert(QStringLiteral("k%1").arg(i), QStringLiteral("v%1").arg(i));

    QTest::newRow("plain ASCII") << QStringLiteral("Home") << one << qint64(0) << 0 << -999 << june2011 << 3600;
    QTest::newRow("empty strings") << QString() << none << qint64(1) << 0 << 0 << june2011 << 0;
    QTest::newRow("quote, backslash, slash") << QStringLiteral("a\"b\\c/d") << one << qint64(2) << 1 << -1 << june2011 << 0;
    QTest::newRow("tab, line feed, return, backspace, form feed")
        << QStringLiteral("\t\n\r\b\f") << none << qint64(3) << 0 << 0 << june2011 << 0;
    QTest::newRow("other control characters and DEL")
        << units({0x01, 0x1f, 0x7f, u'x'}) << none << qint64(4) << 0 << 5 << june2011 << 0;
    // Code that took the string as zero-terminated would stop after the "a" and lose the "b".
    QTest::newRow("embedded U+0000") << units({u'a', 0x0000, u'b'}) << none << qint64(5) << 0 << 0 << june2011 << 0;
    QTest::newRow("Latin, euro, CJK") << QStringLiteral("caf\u00e9 \u20ac \u4e2d") << one << qint64(6) << 0 << 0 << june2011 << 0;
    // The two units together encode one character, U+1F600; the next row has the same units with
    // an "x" between them, so neither may be treated as half of a pair.
    QTest::newRow("surrogate pair") << units({0xd83d, 0xde00}) << none << qint64(7) << 0 << 0 << june2011 << 0;
    QTest::newRow("lone surrogates") << units({0xd83d, u'x', 0xde00}) << none << qint64(8) << 0 << 0 << june2011 << 0;
    QTest::newRow("five parameters") << QStringLiteral("p") << five << qint64(9) << 0 << 0 << june2011 << 0;
    QTest::newRow("parameters with empty and escaped names")
        << QStringLiteral("p") << Parameters{{QString(), QStringLiteral("\u00e9")}, {QStringLiteral("\"q\""), QString()}}
        << qint64(10) << 0 << 0 << june2011 << 0;
    // The id streamed here is not the one tested: the test body recognises this row by its name
    // and puts 2^31 in its place. Renaming the row in only one of the two places would leave it
    // testing id 1.
    QTest::newRow("EventId past 2^31") << QStringLiteral("big") << none << qint64(1) << 0 << 0 << june2011 << 0;
    QTest::newRow("largest EventId") << QStringLiteral("big") << none << std::numeric_limits<qint64>::max() - 1 << 0 << 0 << june2011 << 0;
    // The smallest int is -2147483648, whose magnitude does not fit an int, so a writer that
    // negated it before producing digits would overflow.
    QTest::newRow("internal error level, smallest level") << QStringLiteral("e") << none << qint64(11)
                                                          << std::numeric_limits<int>::min() << 0 << june2011 << 0;
    // The time is 1969-12-30 23:59:59.999 UTC. Division that truncates towards zero would split
    // -86400001 into -86400 seconds and -1 millisecond, so dates before 1970 need rounding down.
    QTest::newRow("before 1970, negative offset") << QStringLiteral("t") << none << qint64(12) << -1 << 0
                                                  << qint64(-86400001) << -12 * 3600;
    QTest::newRow("last millisecond of 9999") << QStringLiteral("t") << none << qint64(13) << 0 << 0
                                              << QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 999), Qt::UTC).toMSecsSinceEpoch() << 0;
    QTest::newRow("year 10000 (Qt's own text)") << QStringLiteral("t") << none << qint64(14) << 0 << 0
                                                << QDateTime(QDate(10000, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch() << 14 * 3600;
    // QDate has no year 0, so the moment is reached by stepping one millisecond back from the
    // start of year 1.
    QTest::newRow("year 0 (Qt's own text)") << QStringLiteral("t") << none << qint64(15) << 0 << 0
                                            << QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch() - 1 << 0;
}

// One text feeds four string fields, with a suffix on the value and a prefix on the detail: "Home"
// gives "Homev" and "dHome". Escaping is thus tried both at the start and at the end of a string.
void tst_BatchDocument::eventTextEqualsWriterText()
{
    QFETCH(QString, text);
    QFETCH(Parameters, parameters);
    QFETCH(qint64, id);
    QFETCH(int, errorLevel);
    QFETCH(int, connection);
    QFETCH(qint64, utcMsecs);
    QFETCH(int, offsetSeconds);
    // The widening to qint64 comes before the addition, since 2147483647 + 1 would overflow in 32
    // bits; the id becomes 2147483648.
    if (QByteArray(QTest::currentDataTag()) == "EventId past 2^31")
        id = qint64(std::numeric_limits<qint32>::max()) + 1;

    // The id is given to the log's constructor; none is set on the event data below.
    EventLog log(id);
    KelzoEventData data;
    data.EventName = text;
    data.EventValue = text + QStringLiteral("v");
    data.EventDetail = QStringLiteral("d") + text;
    data.ErrorId = text;
    data.ErrorLevel = errorLevel;
    data.ConnectionType = connection;
    data.OperatorConnectionType = QStringLiteral("OTHER");
    data.utcMsecs = utcMsecs;
    data.localOffsetSeconds = offsetSeconds;
    data.EventParameters = EventParameterList(QMap<QString, QString>(parameters));
    log.append(std::move(data));

    const KelzoProfile profile = SampleBatch::profile();
    const KelzoEventList events = log.snapshot();
    const QString expected = BatchOracle::text(profile, events);
    // Without this check, two empty results would compare equal and the row would pass with
    // nothing written.
    QVERIFY(!expected.isEmpty());
    QCOMPARE(BatchWriter::write(profile, events), expected);
}

void tst_BatchDocument::profileTextEqualsWriterText_data()
{
    QTest::addColumn<QString>("text"); // every string field, each with a suffix of its own
    QTest::addColumn<int>("integer");  // connection type, SDK type and session restart time
    QTest::addColumn<bool>("roaming");
    QTest::addColumn<double>("number"); // the three coordinates, each a multiple of it
    QTest::addColumn<float>("accuracy");

    QTest::newRow("defaults") << QString() << 0 << false << 0.0 << 0.0f;
    QTest::newRow("Wi-Fi, roaming, fractions") << QStringLiteral("Acme") << -999 << true << 51.507351 << 25.5f;
    QTest::newRow("other connection, negative numbers") << QStringLiteral("x") << -1 << false << -0.127758 << -1.0f;
    QTest::newRow("unknown connection code, large numbers") << QStringLiteral("x") << 5 << false << 1.0e20 << 3.0e38f;
    QTest::newRow("smallest integer, small numbers") << QStringLiteral("x") << std::numeric_limits<int>::min()
                                                     << false << 1.0e-7 << 1.0e-30f;
    // Six significant digits would turn 1234567 into 1.23457e+06, so this row shows whether the
    // seventh survives.
    QTest::newRow("largest integer, seven digits") << QStringLiteral("x") << std::numeric_limits<int>::max()
                                                   << true << 1234567.0 << 0.1f;
    // X and Y keep the minus sign (-0.0 * 3 is -0.0), while Z is negated and becomes positive
    // zero. In the "defaults" row it is the other way round, and Z alone is negative zero.
    QTest::newRow("negative zero") << QStringLiteral("x") << 0 << false << -0.0 << -0.0f;
    QTest::newRow("quote, backslash, control characters")
        << units({u'"', u'\\', 0x01, u'\n', 0x7f}) << 0 << false << 1.0 << 1.0f;
    QTest::newRow("outside ASCII, lone surrogate") << units({0x00e9, 0x20ac, 0xd83d, u'x'}) << 0 << false << 1.0 << 1.0f;
}

// The profile's keys and values are written by the batch writer itself, around the events.
void tst_BatchDocument::profileTextEqualsWriterText()
{
    QFETCH(QString, text);
    QFETCH(int, integer);
    QFETCH(bool, roaming);
    QFETCH(double, number);
    QFETCH(float, accuracy);

    KelzoProfile profile;
    // Pointers to the fields let one loop fill them all. A string field added to the profile is
    // tested with these texts only once it is listed here.
    QString *const strings[] = {
        &profile.SDKVersion, &profile.ApplicationId, &profile.ApplicationType, &profile.ApplicationChannel,
        &profile.ApplicationVersion, &profile.UserId, &profile.Operator, &profile.OperatorName,
        &profile.CountryISO, &profile.DeviceBrand, &profile.DeviceModel, &profile.DeviceVersion,
        &profile.Product, &profile.OperatingSystemVersion, &profile.OperatorConnectionType, &profile.SIM,
        &profile.LocationSource,
    };
    // The index makes each value distinct, "Acme0" to "Acme16", so two exchanged fields cannot go
    // unnoticed. A null text leaves the fields null instead of giving them bare digits.
    for (int i = 0; i < int(sizeof(strings) / sizeof(strings[0])); ++i)
        *strings[i] = text.isNull() ? QString() : text + QString::number(i);
    profile.ConnectionType = integer;
    profile.SDKType = integer;
    // A third of the integer tells this field from the two above: -999 gives -333, and the
    // smallest int gives -715827882.
    profile.SessionRestartTime = integer / 3;
    profile.IsRoaming = roaming;
    profile.LocationX = number;
    profile.LocationY = number * 3;
    profile.LocationZ = -number / 7;
    profile.LocationAccuracy = accuracy;

    const QString expected = BatchOracle::text(profile, KelzoEventList());
    QVERIFY(!expected.isEmpty());
    QCOMPARE(BatchWriter::write(profile, KelzoEventList()), expected);

    // The same profile is written again with one event, because an empty event list and a filled
    // one need different text between the profile's keys.
    EventLog log;
    log.append(SampleBatch::pageView(QStringLiteral("Home"), text, SampleBatch::sectionParameter(), 0));
    const KelzoEventList events = log.snapshot();
    QCOMPARE(BatchWriter::write(profile, events), BatchOracle::text(profile, events));
}

void tst_BatchDocument::nonFiniteProfileNumberGivesEmptyBatch_data()
{
    QTest::addColumn<int>("field"); // 0: accuracy, 1 to 3: X, Y, Z
    QTest::addColumn<double>("value");
    QTest::newRow("accuracy NaN") << 0 << std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("accuracy infinite") << 0 << std::numeric_limits<double>::infinity();
    QTest::newRow("X NaN") << 1 << std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("Y negative infinity") << 2 << -std::numeric_limits<double>::infinity();
    QTest::newRow("Z infinite") << 3 << std::numeric_limits<double>::infinity();
}

// As JsonWriter does for the same document: no text, and its one critical message.
void tst_BatchDocument::nonFiniteProfileNumberGivesEmptyBatch()
{
    QFETCH(int, field);
    QFETCH(double, value);
    KelzoProfile profile = SampleBatch::profile();
    // Only one field is made non-finite per row, so a check missing for any one of the four
    // numbers makes its row fail.
    switch (field) {
    // NaN and infinity survive the conversion from double to float, so one column type serves all
    // four fields.
    case 0: profile.LocationAccuracy = float(value); break;
    case 1: profile.LocationX = value; break;
    case 2: profile.LocationY = value; break;
    default: profile.LocationZ = value; break;
    }
    EventLog log;
    log.append(SampleBatch::pageView(QStringLiteral("Home"), QString(), {}, 0));
    // This has to be announced before the write. Qt Test fails the test if the message does not
    // arrive, and the text must match exactly.
    QTest::ignoreMessage(QtCriticalMsg, "Attempt to write NaN or infinity, which is not supported by json");
    QVERIFY(BatchWriter::write(profile, log.snapshot()).isEmpty());
}

void tst_BatchDocument::manyEventsInOneBatch()
{
    // Joins between events, and parameters kept as the host's shared map or as the log's own copy.
    EventLog log;
    const QMap<QString, QString> shared{{QStringLiteral("a"), QStringLiteral("1")}, {QStringLiteral("b"), QStringLiteral("2")}};
    for (int i = 0; i < 3 * EventBlock::capacity; ++i) {
        // The copy shares its data with the map above until something is inserted, so
        // even-numbered events keep the shared map and odd-numbered ones get a map of three
        // entries.
        QMap<QString, QString> parameters = shared;
        if (i % 2)
            parameters.insert(QStringLiteral("i"), QString::number(i)); // detached: copied compactly
        // Times advance by 7919 seconds, or 2:11:59, so hours, minutes and seconds all change
        // between events. The product is computed as qint64 because it would pass the int range
        // from i = 272 on.
        log.append(SampleBatch::pageView(QStringLiteral("Page %1 \u00e9").arg(i), QString(), std::move(parameters),
                                         qint64(i) * 7919 * 1000));
    }
    const KelzoProfile profile = SampleBatch::profile();
    const KelzoEventList events = log.snapshot();
    QCOMPARE(BatchWriter::write(profile, events), BatchOracle::text(profile, events));
    QCOMPARE(BatchWriter::write(profile, KelzoEventList()), BatchOracle::text(profile, KelzoEventList()));
}

void tst_BatchDocument::largeBatchWrittenBySeveralWriters_data()
{
    // How many events (each about 4.8 KB of text), and which one (by position, -1 for none) gets a
    // piece longer than its plain count.
    QTest::addColumn<int>("eventCount");
    QTest::addColumn<int>("longerAt");
    // Left empty with a position other than -1, it asks for a late timestamp in that event instead
    // of a different string.
    QTest::addColumn<QString>("what");
    // About 8 MB: two writers, split at event 850.
    QTest::newRow("8 MB, every string plain") << 1700 << -1 << QString();
    // Positions in these rows follow from an even split by event count, 1700 / 2 = 850 and 7000 /
    // 4 = 1750. Changing a count means moving them too, or they no longer fall on the first event
    // of a part.
    QTest::newRow("8 MB, escaped string in the first half") << 1700 << 10 << QStringLiteral("quote \" inside");
    QTest::newRow("8 MB, escaped string first in the second half") << 1700 << 850 << QStringLiteral("caf\u00e9");
    QTest::newRow("8 MB, escaped string in the last event") << 1700 << 1699 << QStringLiteral("tab\t");
    // About 35 MB: four writers where the machine has four cores, split at events 1750, 3500 and
    // 5250; two elsewhere.
    QTest::newRow("35 MB, every string plain") << 7000 << -1 << QString();
    QTest::newRow("35 MB, escaped string in the first quarter") << 7000 << 10 << QStringLiteral("quote \" inside");
    QTest::newRow("35 MB, escaped string first in the second quarter") << 7000 << 1750 << QStringLiteral("caf\u00e9");
    QTest::newRow("35 MB, escaped string first in the second half") << 7000 << 3500 << QStringLiteral("caf\u00e9");
    QTest::newRow("35 MB, escaped string in the third quarter") << 7000 << 4000 << QStringLiteral("caf\u00e9");
    QTest::newRow("35 MB, escaped string in the last event") << 7000 << 6999 << QStringLiteral("tab\t");
    QTest::newRow("35 MB, timestamp beyond the year 9999 in the last quarter") << 7000 << 5250 << QString();
}

// A text of megabytes is written by several threads, each part from where the plain count puts
// it; a piece longer than counted in any part makes the whole text be written again by one. The
// text is the same either way.
void tst_BatchDocument::largeBatchWrittenBySeveralWriters()
{
    QFETCH(int, eventCount);
    QFETCH(int, longerAt);
    QFETCH(QString, what);
    // Long details (written past the gathering buffer) make the text megabytes long.
    const QString detail(2400, QLatin1Char('d'));
    const QMap<QString, QString> parameters = SampleBatch::sectionParameter();
    EventLog log;
    for (int i = 0; i < eventCount; ++i) {
        // The base time lies in March 2011 and events are one second apart, so every timestamp has
        // a four-digit year unless the chosen event replaces it.
        KelzoEventData data = SampleBatch::pageView(QString::number(i), detail, parameters, 1300000000000 + qint64(i) * 1000);
        if (i == longerAt) {
            // 253402300800000 is one millisecond after the last moment of 9999. Otherwise the
            // value gets the row's string; a quote inside it takes two characters in JSON, one
            // more than a plain count allows.
            if (what.isEmpty())
                data.utcMsecs = 253402300800000 + qint64(i); // 10000-01-01 and after
            else
                data.EventValue = what;
        }
        log.append(std::move(data));
    }
    const KelzoProfile profile = SampleBatch::profile();
    const KelzoEventList events = log.snapshot();
    const QString text = BatchWriter::write(profile, events);
    // Guards the test's own premise: if the sample text shrank, the comparison would still pass
    // without several writers at work. Sizes are in bytes, two per UTF-16 unit. For 7000 events
    // the details alone give 7000 * 2400 * 2 = 33600000, just above the required 33554432, so
    // shortening the detail can break this check.
    QVERIFY2(size_t(text.size()) * 2 >= (eventCount > 5000 ? size_t(32) << 20 : size_t(4) << 20),
             "the text is large enough for its writers");
    const QString expected = BatchOracle::text(profile, events);
    // Comparing the lengths first makes a failure report both numbers. The texts then go through
    // QVERIFY, which does not format strings of millions of characters for its message.
    QCOMPARE(text.size(), expected.size());
    QVERIFY(text == expected);
}

// Provides main() with a QCoreApplication and no GUI. The moc output is included below because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_BatchDocument)
#include "tst_batchdocument.moc"
