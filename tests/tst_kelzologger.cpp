/*
 * Tests how events are recorded and how a batch of them is written as JSON text. A typical test
 * builds its own logger on one shared test platform, records events, then checks either the event
 * snapshot or the text from viewBatch, which is parsed back. Time comes from clock functions
 * installed on that platform, and the process's TZ is set at the start, so event times can be
 * compared as exact text. Platform, clock and TZ outlive a single test, so a test that changes the
 * clock or the zone has to put it back. The last test feeds sequences of session calls and
 * compares the warnings they log.
 */
#include "batchwriter.h"
#include "wireformat.h"
#include "kelzologger.h"
#include "messagecatcher.h"
#include "samplebatch.h"
#include "testplatform.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <atomic>
#include <ctime>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// The clock is installed as a plain function without arguments, so the time it reports lives at
// namespace scope. A test moves time by assigning milliseconds since the epoch here.
std::atomic<qint64> fixedClock{0};
qint64 readFixedClock()
{
    return fixedClock.load();
}

// Never set back to zero: the check for zero reads holds because a single test installs
// countedClock.
std::atomic<int> clockReads{0};
qint64 countedClock()
{
    ++clockReads;
    return 0;
}

// The conversion to Latin-1 loses nothing as long as the batch is pure ASCII, which
// profileNumbersAndText and badInputStillValidJson check. Text that does not parse gives a warning
// and an empty object, so the caller's own comparisons fail afterwards.
QJsonObject parse(const QString &text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toLatin1(), &error);
    if (error.error != QJsonParseError::NoError)
        qWarning("batch does not parse: %s", qPrintable(error.errorString()));
    return document.object();
}

// Ids come back in batch order. toInt gives 0 for a number outside the int range, so this suits
// small ids only; the test with ids past 32 bits reads them as doubles.
QList<int> eventIds(const QString &batch)
{
    QList<int> ids;
    const QJsonArray events = parse(batch).value(QStringLiteral("Events")).toArray();
    for (const QJsonValue &event : events)
        ids.append(event.toObject().value(QStringLiteral("EventId")).toInt());
    return ids;
}

} // namespace

// Qt Test runs the private slots on one object, so the platform member carries its state from one
// test to the next.
class tst_KelzoLogger : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // London is on UTC in winter and one hour ahead in summer, so a summer time shows whether
        // local and UTC texts are kept apart. sameMillisecondSameTexts relies on this zone.
        qputenv("TZ", "Europe/London");
        tzset();
        // recordingCountsFromZero expects the connection values that belong to this bearer.
        platform.setConnection(BearerEthernet);
    }
    void cleanupTestCase()
    {
        // A failing QCOMPARE returns from its test at once, possibly before that test's own reset
        // of the clock.
        platform.setClock(nullptr);
    }

    void recordingCountsFromZero();
    void disabledRecordingTouchesNothing();
    void variantsFillNameLevelAndErrorId_data();
    void variantsFillNameLevelAndErrorId();
    void parametersInAscendingNameOrder();
    void sameMillisecondSameTexts();
    void nextEventAfterZoneChange_data();
    void nextEventAfterZoneChange();
    void concurrentRecordingGivesEveryIdOnce();
    void batchSkipsDeliveredEvents();
    void eventIdsGoOnPast32Bits();
    void batchTooLongForOneStringIsEmpty();
    void emptyBatchStillHasEvents();
    void viewBatchChangesNothing();
    void profileNumbersAndText();
    void nonFiniteLocationGivesEmptyBatch();
    void badInputStillValidJson();
    void sessionMisuseWarnedOncePerKind_data();
    void sessionMisuseWarnedOncePerKind();

private:
    // Shared by the whole run. Its query and watch counters therefore go on from earlier tests and
    // are only meaningful as differences.
    TestPlatform platform;
};

void tst_KelzoLogger::recordingCountsFromZero()
{
    KelzoLogger logger(platform);
    logger.followConnection(); // as a session start does: the events carry the platform's answer
    // The result is a running count, one more than the EventId: the first event returns 1 and has
    // id 0.
    QCOMPARE(logger.logNamedEvent(KelzoWire::pageView(), QString(), QString(), {}), 1);
    QCOMPARE(logger.logNamedEvent(KelzoWire::search(), QString(), QString(), {}), 2);
    const KelzoEventList events = logger.eventSnapshot();
    QCOMPARE(events.size(), 2);
    QCOMPARE(events.at(0)->EventId, 0);
    QCOMPARE(events.at(1)->EventId, 1);
    QCOMPARE(events.at(1)->EventName, QStringLiteral("KZO_APP_SEARCH"));
    // These are the values recorded for the Ethernet bearer set in initTestCase.
    QCOMPARE(events.at(0)->ConnectionType, -999);
    QCOMPARE(events.at(0)->OperatorConnectionType, QStringLiteral("OTHER"));
}

void tst_KelzoLogger::disabledRecordingTouchesNothing()
{
    KelzoLogger logger(platform);
    // One event recorded beforehand shows later that switching off keeps what is there and that
    // numbering resumes after it.
    logger.logNamedEvent(QStringLiteral("before"), QString(), QString(), {});
    logger.settings().setLogEnabled(false);
    // Installed only after the first event, whose clock reading would otherwise be counted.
    platform.setClock(countedClock);
    const int startsBefore = platform.connectionWatchStarts();
    const int queriesBefore = platform.connectionQueries();
    // Each recording call answers -1 while recording is off, a value no recorded event returns,
    // since counts start at 1.
    QCOMPARE(logger.logEvent(QStringLiteral("x"), 0, QString(), QString(), QString(), {}), -1);
    QCOMPARE(logger.logNamedEvent(QStringLiteral("x"), QString(), QString(), {}), -1);
    QCOMPARE(logger.logSessionStart(QString(), QString(), {}), -1);
    QCOMPARE(logger.logSessionEnd(QString(), QString(), {}), -1);
    QCOMPARE(logger.logError(QString(), QString(), QString(), {}), -1);
    QCOMPARE(logger.logInternalError(std::runtime_error("x")), -1);
    // The clock goes back before the remaining checks, because a failing one would leave the test
    // here.
    platform.setClock(nullptr);
    // No clock reading and no probe either.
    QCOMPARE(clockReads.load(), 0);
    QCOMPARE(platform.connectionWatchStarts(), startsBefore);
    QCOMPARE(platform.connectionQueries(), queriesBefore);
    QCOMPARE(logger.eventSnapshot().size(), 1);
    QCOMPARE(logger.recordedCount(), 1);

    // The six refused calls used up no ids: after id 0 the next event gets id 1 and returns 2.
    logger.settings().setLogEnabled(true);
    QCOMPARE(logger.logNamedEvent(QStringLiteral("after"), QString(), QString(), {}), 2);
    QCOMPARE(logger.eventSnapshot().last()->EventId, 1);
}

void tst_KelzoLogger::variantsFillNameLevelAndErrorId_data()
{
    // Selects the logger call in the switch of the test function; the other columns are the fields
    // expected in the event.
    QTest::addColumn<int>("variant");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("errorId");
    QTest::addColumn<QString>("value");

    QTest::newRow("named") << 0 << QStringLiteral("custom") << 0 << QString() << QStringLiteral("v");
    QTest::newRow("session start") << 1 << QStringLiteral("KZO_APP_SESSION_START") << 0 << QString() << QStringLiteral("v");
    QTest::newRow("session end") << 2 << QStringLiteral("KZO_APP_SESSION_END") << 0 << QString() << QStringLiteral("v");
    QTest::newRow("error") << 3 << QStringLiteral("KZO_APP_ERROR") << 1 << QStringLiteral("E42") << QStringLiteral("v");
    QTest::newRow("error without id") << 4 << QStringLiteral("KZO_APP_ERROR") << 1 << QString() << QStringLiteral("v");
    // An internal error has no name and level -1, while a host's error has level 1. Its value is
    // the text of the exception.
    QTest::newRow("internal error") << 5 << QString() << -1 << QString() << QStringLiteral("boom");
    QTest::newRow("internal error, empty message") << 6 << QString() << -1 << QString() << QString();
}

void tst_KelzoLogger::variantsFillNameLevelAndErrorId()
{
    QFETCH(int, variant);
    QFETCH(QString, name);
    QFETCH(int, level);
    QFETCH(QString, errorId);
    QFETCH(QString, value);

    KelzoLogger logger(platform);
    const QMap<QString, QString> parameters{{QStringLiteral("k"), QStringLiteral("p")}};
    const QString detail = QStringLiteral("d");
    // Cases 3 and 4 make the same call and differ only in the error id from the row, filled or
    // empty.
    switch (variant) {
    case 0: logger.logNamedEvent(name, value, detail, parameters); break;
    case 1: logger.logSessionStart(value, detail, parameters); break;
    case 2: logger.logSessionEnd(value, detail, parameters); break;
    case 3:
    case 4: logger.logError(errorId, value, detail, parameters); break;
    case 5: logger.logInternalError(std::runtime_error("boom")); break;
    case 6: logger.logInternalError(std::runtime_error("")); break;
    }
    const KelzoEventList events = logger.eventSnapshot();
    QCOMPARE(events.size(), 1);
    const KelzoEvent &event = *events.first();
    QCOMPARE(event.EventName, name);
    QCOMPARE(event.ErrorLevel, level);
    QCOMPARE(event.ErrorId, errorId);
    QCOMPARE(event.EventValue, value);
    // logInternalError takes nothing but the exception, so detail and parameters must stay empty
    // even though the other variants pass them.
    const bool internal = variant >= 5;
    QCOMPARE(event.EventDetail, internal ? QString() : detail);
    QCOMPARE(event.EventParameters.size(), internal ? 0 : 1);
}

void tst_KelzoLogger::parametersInAscendingNameOrder()
{
    KelzoLogger logger(platform);
    // QMap sorts its keys by UTF-16 code unit, whatever the order of insertion: the empty name
    // first, then \"B\" (66), \"a\" (97) and \"b\" (98). The recorded list has to keep that order.
    QMap<QString, QString> parameters;
    parameters.insert(QStringLiteral("b"), QStringLiteral("2"));
    parameters.insert(QStringLiteral("a"), QStringLiteral("1"));
    parameters.insert(QStringLiteral("B"), QString());
    parameters.insert(QString(), QStringLiteral("unnamed"));
    logger.logNamedEvent(QStringLiteral("x"), QString(), QString(), parameters);

    const QVector<EventParameter> recorded = logger.eventSnapshot().first()->EventParameters.toVector();
    QStringList names;
    for (const EventParameter &parameter : recorded)
        names.append(parameter.Name);
    // Upper case before lower case shows that the order is by code unit and not by a locale's
    // alphabet.
    QCOMPARE(names, (QStringList{QString(), QStringLiteral("B"), QStringLiteral("a"), QStringLiteral("b")}));
    QCOMPARE(recorded.at(0).Value, QStringLiteral("unnamed"));
    QCOMPARE(recorded.at(2).Value, QStringLiteral("1"));
}

void tst_KelzoLogger::sameMillisecondSameTexts()
{
    // 1 June 2011 08:30:00.250 UTC; London is one hour ahead in summer.
    fixedClock = QDateTime(QDate(2011, 6, 1), QTime(8, 30, 0, 250), Qt::UTC).toMSecsSinceEpoch();
    // Both events read the same fixed instant, so only their ids can tell them apart.
    platform.setClock(readFixedClock);
    KelzoLogger logger(platform);
    logger.logNamedEvent(QStringLiteral("a"), QString(), QString(), {});
    logger.logNamedEvent(QStringLiteral("b"), QString(), QString(), {});
    platform.setClock(nullptr);

    const KelzoEventList events = logger.eventSnapshot();
    QCOMPARE(events.at(0)->EventTime(), QStringLiteral("2011-06-01T08:30:00.250"));
    // 08:30 UTC plus the summer hour gives 09:30, with the milliseconds unchanged.
    QCOMPARE(events.at(0)->EventLocalTime(), QStringLiteral("2011-06-01T09:30:00.250"));
    QCOMPARE(events.at(1)->EventTime(), events.at(0)->EventTime());
    QCOMPARE(events.at(1)->EventLocalTime(), events.at(0)->EventLocalTime());
    QCOMPARE(events.at(1)->EventId, events.at(0)->EventId + 1);
}

void tst_KelzoLogger::nextEventAfterZoneChange_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<bool>("withTzset");
    QTest::addColumn<int>("laterMsecs");
    // Minutes east of UTC. For 825, which is 13 h 45 min, 12:05 UTC becomes 01:50 on the following
    // day, so that row also covers a change of date.
    QTest::addColumn<int>("offsetMinutes");

    // Offsets at 21 December 2026, 12:05 UTC: Newfoundland's winter, the Chatham Islands' summer.
    QTest::newRow("Asia/Kolkata") << QByteArray("Asia/Kolkata") << true << 0 << 330;
    QTest::newRow("America/St_Johns") << QByteArray("America/St_Johns") << true << 0 << -210;
    QTest::newRow("Pacific/Chatham") << QByteArray("Pacific/Chatham") << true << 0 << 825;
    // A host that sets TZ and leaves tzset() to the conversions: its zone is in the events a
    // second on.
    QTest::newRow("Pacific/Chatham, no tzset(), a second later")
        << QByteArray("Pacific/Chatham") << false << 1000 << 825;
}

void tst_KelzoLogger::nextEventAfterZoneChange()
{
    QFETCH(QByteArray, zone);
    QFETCH(bool, withTzset);
    QFETCH(int, laterMsecs);
    QFETCH(int, offsetMinutes);

    // The zone belongs to the whole process, so the value set in initTestCase is kept here and put
    // back before the first check that could end the test.
    const QByteArray savedZone = qgetenv("TZ");
    qputenv("TZ", "UTC");
    tzset();
    const qint64 start = QDateTime(QDate(2026, 12, 21), QTime(12, 5, 0, 125), Qt::UTC).toMSecsSinceEpoch();
    fixedClock = start;
    platform.setClock(readFixedClock);
    KelzoLogger logger(platform);
    // The logger has to write one event in UTC first; otherwise the second would not show that a
    // zone change reaches a logger already in use.
    logger.logNamedEvent(QStringLiteral("before"), QString(), QString(), {});

    qputenv("TZ", zone);
    if (withTzset)
        tzset();
    // The clock stands still for the rows with tzset() and moves on by 1000 ms for the row without
    // it.
    fixedClock = start + laterMsecs;
    logger.logNamedEvent(QStringLiteral("after"), QString(), QString(), {});
    platform.setClock(nullptr);

    // A local QDateTime works its offset out when asked, in the zone of that moment.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(start + laterMsecs, Qt::UTC).toLocalTime();
    // Offset and text must both be taken before TZ is restored, or they would describe the old
    // zone.
    const int qtOffset = local.offsetFromUtc();
    const QString qtText = local.toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz"));
    qputenv("TZ", savedZone);
    tzset();

    const KelzoEventList events = logger.eventSnapshot();
    QCOMPARE(events.at(0)->EventLocalTime(), QStringLiteral("2026-12-21T12:05:00.125"));
    // Checks the yardstick itself: if Qt had not followed the zone change either, the comparison
    // of the two texts below could pass with both of them wrong.
    QCOMPARE(qtOffset, offsetMinutes * 60);
    QCOMPARE(events.at(1)->EventLocalTime(), qtText);
}

void tst_KelzoLogger::concurrentRecordingGivesEveryIdOnce()
{
    KelzoLogger logger(platform);
    constexpr int threads = 8;
    constexpr int perThread = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The thread number goes into the event's name and the loop counter into its value, so the
        // checks can tell afterwards who recorded what and in which order. The number is captured
        // by value because the loop variable changes.
        workers.emplace_back([&logger, t] {
            for (int i = 0; i < perThread; ++i)
                logger.logNamedEvent(QString::number(t), QString::number(i), QString(), {});
        });
    }
    // A reader copies the list while the writers append.
    qint64 largestSnapshot = 0;
    for (int i = 0; i < 50; ++i)
        largestSnapshot = qMax(largestSnapshot, logger.eventSnapshot().size());
    for (std::thread &worker : workers)
        worker.join();

    const KelzoEventList events = logger.eventSnapshot();
    QCOMPARE(events.size(), threads * perThread);
    QCOMPARE(logger.recordedCount(), threads * perThread);
    // Starts at -1 so that each thread's first value, 0, already counts as an increase.
    QVector<int> lastValueOfThread(threads, -1);
    for (int i = 0; i < events.size(); ++i) {
        // With 8 threads of 2000 events the ids must run from 0 to 15999 in list order. That holds
        // only if taking an id and appending the event cannot be separated by another thread.
        QCOMPARE(events.at(i)->EventId, i);
        // Each thread's events keep their own order.
        const int t = events.at(i)->EventName.toString().toInt();
        const int value = events.at(i)->EventValue.toString().toInt();
        QVERIFY(value > lastValueOfThread[t]);
        lastValueOfThread[t] = value;
    }
    // Only an upper bound can be checked, since how far the writers have got at each snapshot
    // depends on scheduling.
    QVERIFY(largestSnapshot <= threads * perThread);
}

void tst_KelzoLogger::batchSkipsDeliveredEvents()
{
    KelzoLogger logger(platform);
    for (int i = 0; i < 5; ++i)
        logger.logNamedEvent(QStringLiteral("e"), QString::number(i), QString(), {});
    KelzoEventList snapshot = logger.eventSnapshot();
    // The snapshot is a copy of the list, but its entries point to the logger's own events. A mark
    // set here is therefore seen by viewBatch, which leaves out events 1 and 3.
    snapshot[1]->posted = true;
    snapshot[3]->posted = true;
    QCOMPARE(eventIds(logger.viewBatch()), (QList<int>{0, 2, 4}));
}

void tst_KelzoLogger::eventIdsGoOnPast32Bits()
{
    // This is 2147483646, so the three events get the last two ids that fit a signed 32-bit
    // integer and the first that does not.
    const qint64 first = qint64(std::numeric_limits<qint32>::max()) - 1;
    KelzoLogger logger(platform, first);
    // The result is EventId + 1 while that fits an int, and the largest int after.
    QCOMPARE(logger.logNamedEvent(QStringLiteral("a"), QString(), QString(), {}), std::numeric_limits<int>::max());
    // EventId + 1 would be 2147483648 here, one more than an int holds, so the result stays at the
    // maximum instead of wrapping to a negative number.
    QCOMPARE(logger.logNamedEvent(QStringLiteral("b"), QString(), QString(), {}), std::numeric_limits<int>::max());
    QCOMPARE(logger.logNamedEvent(QStringLiteral("c"), QString(), QString(), {}), std::numeric_limits<int>::max());
    // The count goes on from the starting id and is not the length of the list, which holds three
    // events.
    QCOMPARE(logger.recordedCount(), first + 3);

    const QString text = logger.viewBatch();
    QVERIFY(text.contains(QStringLiteral("\"EventId\" : 2147483646,")));
    QVERIFY(text.contains(QStringLiteral("\"EventId\" : 2147483647,")));
    QVERIFY(text.contains(QStringLiteral("\"EventId\" : 2147483648,")));
    const QJsonArray events = parse(text).value(QStringLiteral("Events")).toArray();
    QCOMPARE(events.size(), 3);
    // Read as a double because the value is past the int range; a double represents it exactly.
    QCOMPARE(events.at(2).toObject().value(QStringLiteral("EventId")).toDouble(), 2147483648.0);
}

void tst_KelzoLogger::batchTooLongForOneStringIsEmpty()
{
    // One shared value of a million characters in 1,100 events: more text than one string can
    // hold. The batch is empty, as for any batch that cannot be written, and the events stay.
    KelzoLogger logger(platform);
    const QString value(1000000, QLatin1Char('x'));
    // 1,100 times 1,000,000 makes 1.1 thousand million characters for the values alone, before the
    // JSON around them.
    for (int i = 0; i < 1100; ++i)
        logger.logNamedEvent(QStringLiteral("e"), value, QString(), {});
    QVERIFY(logger.viewBatch().isEmpty());
    QCOMPARE(logger.eventSnapshot().size(), 1100);
}

void tst_KelzoLogger::emptyBatchStillHasEvents()
{
    KelzoLogger logger(platform);
    const QString text = logger.viewBatch();
    // The layout is compared character by character: an empty list still has its line feeds, which
    // leaves a blank line between the brackets.
    QVERIFY(text.contains(QStringLiteral("\n \"Events\" : [\n\n ],\n")));
    QVERIFY(text.startsWith(QStringLiteral("{\n \"ApplicationChannel\" : \"\",\n")));
    QVERIFY(text.endsWith(QStringLiteral("\n \"UserId\" : \"\"\n}")));
    // Profile defaults before any session start.
    const QJsonObject batch = parse(text);
    QCOMPARE(batch.size(), 28);
    // The default of -1 tells a missing or non-numeric member from a real 0. The default of true
    // for IsRoaming below does the same for a real false.
    QCOMPARE(batch.value(QStringLiteral("SDKType")).toInt(-1), 0);
    QCOMPARE(batch.value(QStringLiteral("ConnectionType")).toString(), QStringLiteral("OPERATOR"));
    QCOMPARE(batch.value(QStringLiteral("OperatingSystem")).toString(), QStringLiteral("Unknown"));
    QCOMPARE(batch.value(QStringLiteral("IsRoaming")).toBool(true), false);
    QVERIFY(text.contains(QStringLiteral("\"LocationAccuracy\" : 0.0,")));
}

void tst_KelzoLogger::viewBatchChangesNothing()
{
    KelzoLogger logger(platform);
    logger.logNamedEvent(QStringLiteral("a"), QString(), QString(), {});
    const QString first = logger.viewBatch();
    // The second text equals the first, so writing a batch for viewing neither marks the event as
    // delivered nor drops it from the next batch.
    QCOMPARE(logger.viewBatch(), first);
    QCOMPARE(eventIds(first), QList<int>{0});
    QVERIFY(!logger.eventSnapshot().first()->posted);
}

void tst_KelzoLogger::profileNumbersAndText()
{
    // Goes straight to the writer with a prepared profile and no events, so no logger or platform
    // plays a part.
    const QString text = BatchWriter::write(SampleBatch::profile(), {});
    QVERIFY(text.contains(QStringLiteral("\"LocationY\" : 51.5074,")));
    QVERIFY(text.contains(QStringLiteral("\"LocationX\" : -0.127758,")));
    // A whole number keeps its decimal point, so the field reads as a floating-point value.
    QVERIFY(text.contains(QStringLiteral("\"LocationAccuracy\" : 25.0,")));
    QVERIFY(text.contains(QStringLiteral("\"UserId\" : \"caf\\u00e9\"")));
    QVERIFY(text.contains(QStringLiteral("\"IsRoaming\" : true,")));
    QVERIFY(text.contains(QStringLiteral("\"ConnectionType\" : \"WIFI\",")));
    const QJsonObject batch = parse(text);
    QCOMPARE(batch.value(QStringLiteral("DeviceMake")), batch.value(QStringLiteral("DeviceBrand")));
    QCOMPARE(batch.value(QStringLiteral("SIM")), batch.value(QStringLiteral("OperatorName")));
    QCOMPARE(batch.value(QStringLiteral("Operator")).toString(), QStringLiteral("01"));
    QCOMPARE(batch.value(QStringLiteral("CountryISO")).toString(), QStringLiteral("262"));
    // Characters outside ASCII have to be written as escapes, as the é in UserId is.
    for (const QChar c : text)
        QVERIFY(c.unicode() < 128);
}

void tst_KelzoLogger::nonFiniteLocationGivesEmptyBatch()
{
    KelzoProfile profile;
    // One coordinate that is not a number is enough to make the whole batch empty; the other three
    // values are ordinary.
    profile.setLocation(std::nan(""), 1.0, 2.0, 3.0f);
    // Has to be announced before the write. Qt Test also fails the test if the message does not
    // appear.
    QTest::ignoreMessage(QtCriticalMsg, "Attempt to write NaN or infinity, which is not supported by json");
    QVERIFY(BatchWriter::write(profile, {}).isEmpty());
}

void tst_KelzoLogger::badInputStillValidJson()
{
    KelzoLogger logger(platform);
    QString hostile;
    hostile.append(QChar(0xD800)); // a lone surrogate
    // The NUL follows the high surrogate directly, so the surrogate has no partner. It also shows
    // that text is not cut at a NUL.
    hostile.append(QChar(0));
    hostile.append(QStringLiteral("\x01\"\\/\x7f\u00e9"));
    const QString huge(1 << 20, QLatin1Char('x'));
    QMap<QString, QString> many;
    // The names p0 to p4999 differ, so the map keeps all 5000 entries, each with the hostile text
    // as its value.
    for (int i = 0; i < 5000; ++i)
        many.insert(QStringLiteral("p%1").arg(i), hostile);
    logger.logNamedEvent(hostile, huge, hostile, many);

    const QString text = logger.viewBatch();
    QVERIFY(!text.isEmpty());
    // The text has no raw control characters, and a strict parser reads the whole batch: the lone
    // surrogate comes back as U+FFFD.
    for (const QChar c : text)
        QVERIFY(c.unicode() < 128 && (c.unicode() >= 0x20 || c == QLatin1Char('\n')));
    const QByteArray bytes = text.toLatin1();
    // With exceptions off, a syntax error gives a discarded value, which the next line turns into
    // an ordinary test failure. The explicit end pointer makes the parser read all the bytes.
    const nlohmann::json strict = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr,
                                                        /*allow_exceptions=*/false);
    QVERIFY(!strict.is_discarded());
    const std::string name = strict.at("Events").at(0).at("EventName").get<std::string>();
    // The replacement character stands in place of the surrogate, and the NUL, the control
    // character and the quote after it come back unchanged.
    QVERIFY(QString::fromStdString(name).startsWith(QChar(0xfffd) + QString(QChar(0)) + QStringLiteral("\x01\"")));
    const QJsonObject event = parse(text).value(QStringLiteral("Events")).toArray().first().toObject();
    QCOMPARE(event.value(QStringLiteral("EventValue")).toString().size(), huge.size());
    QCOMPARE(event.value(QStringLiteral("EventParameters")).toArray().size(), 5000);
}

// Starts the tests with a QCoreApplication, so no display is needed. The class is declared in a
// .cpp file, so its moc output must be included here.
QTEST_GUILESS_MAIN(tst_KelzoLogger)
#include "tst_kelzologger.moc"

void tst_KelzoLogger::sessionMisuseWarnedOncePerKind_data()
{
    // The steps, as the facade's calls make them: "event" a host event, "start" a session start
    // (profile fill, then its event), "end" a session end's event.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("warnings"); // the start of each "kelzo.session" warning, in order

    QTest::newRow("start, events, end: nothing said")
        << QStringList{"start", "event", "event", "end", "start", "event", "end"} << QStringList();
    // Two events come before the start, yet one warning is expected.
    QTest::newRow("events before the first start: once")
        << QStringList{"event", "event", "start", "event", "end"}
        << QStringList{"an event was recorded before the first onStartSession"};
    // The event follows an end, but a session has been started before, so it does not count as one
    // before the first start.
    QTest::newRow("events after an end are no fault")
        << QStringList{"start", "end", "event", "start", "end"} << QStringList();
    // Both the second and the third start find a session still open; only the first of these is
    // reported.
    QTest::newRow("a second start without an end: once")
        << QStringList{"start", "event", "start", "start", "end"}
        << QStringList{"onStartSession while the previous session has not ended"};
    QTest::newRow("an end twice, and an end without any start: once")
        << QStringList{"start", "end", "end", "end"}
        << QStringList{"onEndSession without a session start since the last end"};
    // The first end has no start, the event comes before any start, and the second start finds a
    // session open: three kinds, in that order. The later end, end and start, start pairs repeat
    // known kinds and stay silent, and the later event follows a start.
    QTest::newRow("every kind, each once")
        << QStringList{"end", "event", "start", "start", "end", "end", "event", "start", "start"}
        << QStringList{"onEndSession without a session start since the last end",
                       "an event was recorded before the first onStartSession",
                       "onStartSession while the previous session has not ended"};
}

// What the session calls do stays as it is (every event is recorded); what looks like a mistake
// is said once per kind under "kelzo.session".
void tst_KelzoLogger::sessionMisuseWarnedOncePerKind()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, warnings);

    // A new logger for each row starts with nothing said. Several rows expect the same warning, so
    // what has been said must not carry over between loggers.
    KelzoLogger logger(platform);
    logger.settings().setFindLocation(false);
    // Has to exist before the first step, since the warnings are logged during the calls; its rule
    // turns on warnings of this category.
    const MessageCatcher catcher(QStringLiteral("kelzo.session.warning=true"));
    int recorded = 0;
    for (const QString &step : steps) {
        if (step == QLatin1String("event")) {
            logger.logNamedEvent(KelzoWire::pageView(), QString(), QString(), {});
        } else if (step == QLatin1String("start")) {
            logger.initializeProfile(QStringLiteral("key"));
            logger.logSessionStart(QString(), QString(), {});
        } else {
            logger.logSessionEnd(QString(), QString(), {});
        }
        ++recorded;
    }
    // Each step records exactly one event, also where the call is reported as misuse.
    QCOMPARE(logger.eventSnapshot().size(), recorded);

    QStringList said;
    for (const QString &message : catcher.messages(QStringLiteral("kelzo.session"))) {
        // Messages with this prefix share the category but are not about misuse, so they are left
        // out of the comparison.
        if (!message.startsWith(QLatin1String("session start:")))
            said.append(message);
    }
    // Comparing the sizes first catches surplus warnings and keeps the index below within range.
    QCOMPARE(said.size(), warnings.size());
    for (int i = 0; i < warnings.size(); ++i)
        QVERIFY2(said.at(i).startsWith(warnings.at(i)), qPrintable(said.at(i)));
}
