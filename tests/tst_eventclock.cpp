/*
 * Checks the clock's timestamp text and local UTC offsets against Qt's own conversion, backed by
 * literal values where the answer is known for sure. The reference helpers and the code under test
 * both depend on the process-wide TZ setting, so the zone is set before each test and the original
 * environment is put back at the end. Local text is built in two steps: the offset for an instant
 * is looked up, then added to the instant before formatting. Further tests cover the offset cache
 * across zone and quarter-hour changes, the stamp of the system's zone configuration, a
 * replaceable clock and concurrent readers.
 */
#include "eventclock.h"
#include "localzone.h"
#include "systemplatform.h"
#include "testplatform.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <climits>
#include <ctime>
#include <thread>
#include <vector>

namespace {

const QString timeFormat = QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz");

// The fields are read as UTC, so the result does not depend on the zone a test has set.
qint64 utcMsecs(int year, int month, int day, int hour, int minute, int second, int msec)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, msec), Qt::UTC)
        .toMSecsSinceEpoch();
}

QString qtUtcText(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC).toString(timeFormat);
}

// The local zone is the one last given to setZone(), so the reference text changes with it.
QString qtLocalText(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC).toLocalTime().toString(timeFormat);
}

// Seconds east of UTC: 3600 during British Summer Time, 0 in a London winter.
qint32 qtOffset(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC).toLocalTime().offsetFromUtc();
}

void setZone(const QByteArray &zone)
{
    qputenv("TZ", zone);
    // Changing the variable alone is not enough; tzset() makes the C library read it again.
    tzset();
}

// Marks rows whose offset is whatever Qt's own conversion gives (Qt 5 applies no daylight time
// before 1970 and extrapolates the rules after 2037).
constexpr int qtDecides = INT_MIN;

// fixedClock() takes no arguments, so a test hands it the instant to report through this variable.
qint64 fixedInstant = 0;
qint64 fixedClock()
{
    return fixedInstant;
}

} // namespace

class tst_EventClock : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void utcText_data();
    void utcText();
    void localText_data();
    void localText();
    void cacheFollowsQuarterHours();
    void zoneChangeDropsTheCache();
    void systemZoneStamp_data();
    void systemZoneStamp();
    void seamClock();
    void systemClock();
    void concurrentReadersAcrossChange();

private:
    TestPlatform platform;
    QByteArray savedTz;
    // An unset TZ and an empty one both read back as an empty array, yet mean different things to
    // the C library. This flag keeps them apart for the restore.
    bool hadTz = false;
};

void tst_EventClock::initTestCase()
{
    hadTz = qEnvironmentVariableIsSet("TZ");
    savedTz = qgetenv("TZ");
    setZone("Europe/London");
    // Without the zone data every offset would be 0 and the local rows would prove nothing.
    QCOMPARE(qtOffset(utcMsecs(2011, 6, 1, 12, 0, 0, 0)), 3600);
}

void tst_EventClock::cleanupTestCase()
{
    // The platform must not keep a pointer to a test's clock function, even if a test ended early.
    platform.setClock(nullptr);
    if (hadTz)
        qputenv("TZ", savedTz);
    else
        qunsetenv("TZ");
    tzset();
}

// Runs before each test function and each data row, so a test may leave another zone or no TZ at
// all behind.
void tst_EventClock::init()
{
    setZone("Europe/London");
}

void tst_EventClock::utcText_data()
{
    QTest::addColumn<qint64>("msecs");
    QTest::addColumn<QString>("expected"); // empty: Qt's text is the reference

    QTest::newRow("documented example") << utcMsecs(2011, 5, 4, 9, 15, 2, 123)
                                        << QStringLiteral("2011-05-04T09:15:02.123");
    QTest::newRow("epoch") << qint64(0) << QStringLiteral("1970-01-01T00:00:00.000");
    // Negative instants must round down to the previous day; cutting towards zero would land on
    // 1970-01-01.
    QTest::newRow("last msec before epoch") << qint64(-1) << QStringLiteral("1969-12-31T23:59:59.999");
    QTest::newRow("last msec of 2010") << utcMsecs(2010, 12, 31, 23, 59, 59, 999) << QString();
    QTest::newRow("first msec of 2011") << utcMsecs(2011, 1, 1, 0, 0, 0, 0) << QString();
    QTest::newRow("leap day 2012") << utcMsecs(2012, 2, 29, 12, 34, 56, 789) << QString();
    QTest::newRow("day after leap day 2000") << utcMsecs(2000, 3, 1, 0, 0, 0, 1) << QString();
    // 1900 is divisible by 100 but not by 400, so 1 March follows 28 February; 2000 in the row
    // above does have a 29th.
    QTest::newRow("1900 has no leap day") << utcMsecs(1900, 3, 1, 0, 0, 0, 0) << QString();
    QTest::newRow("1899 new year") << utcMsecs(1899, 12, 31, 23, 59, 59, 999) << QString();
    // This is second 2147483648, one more than a signed 32-bit time_t can hold.
    QTest::newRow("2038 time_t edge") << utcMsecs(2038, 1, 19, 3, 14, 8, 0) << QString();
    QTest::newRow("year 1") << utcMsecs(1, 1, 1, 0, 0, 0, 0) << QStringLiteral("0001-01-01T00:00:00.000");
    QTest::newRow("year 9999") << utcMsecs(9999, 12, 31, 23, 59, 59, 999)
                               << QStringLiteral("9999-12-31T23:59:59.999");
    QTest::newRow("year 10000, Qt's text") << utcMsecs(9999, 12, 31, 23, 59, 59, 999) + 1 << QString();
    QTest::newRow("before year 1, Qt's text") << utcMsecs(1, 1, 1, 0, 0, 0, 0) - 1 << QString();
}

void tst_EventClock::utcText()
{
    QFETCH(qint64, msecs);
    QFETCH(QString, expected);

    const QString text = EventClock::formatTimestamp(msecs);
    // Each row is held against Qt; the literal texts also guard against an error that both sides
    // might share.
    QCOMPARE(text, qtUtcText(msecs));
    if (!expected.isEmpty())
        QCOMPARE(text, expected);
}

void tst_EventClock::localText_data()
{
    QTest::addColumn<qint64>("msecs");
    QTest::addColumn<int>("expectedOffset");

    // Europe/London changes at 01:00 UTC on the last Sundays of March and October.
    QTest::newRow("2011 spring, last GMT msec") << utcMsecs(2011, 3, 27, 0, 59, 59, 999) << 0;
    QTest::newRow("2011 spring, first BST msec") << utcMsecs(2011, 3, 27, 1, 0, 0, 0) << 3600;
    QTest::newRow("2011 autumn, last BST msec") << utcMsecs(2011, 10, 30, 0, 59, 59, 999) << 3600;
    QTest::newRow("2011 autumn, first GMT msec") << utcMsecs(2011, 10, 30, 1, 0, 0, 0) << 0;
    QTest::newRow("1996 spring, last GMT msec") << utcMsecs(1996, 3, 31, 0, 59, 59, 999) << 0;
    QTest::newRow("1996 spring, first BST msec") << utcMsecs(1996, 3, 31, 1, 0, 0, 0) << 3600;
    QTest::newRow("2024 autumn, last BST msec") << utcMsecs(2024, 10, 27, 0, 59, 59, 999) << 3600;
    QTest::newRow("2024 autumn, first GMT msec") << utcMsecs(2024, 10, 27, 1, 0, 0, 0) << 0;
    QTest::newRow("worked example") << utcMsecs(2011, 6, 1, 8, 30, 0, 250) << 3600;
    QTest::newRow("new year's eve, local") << utcMsecs(2010, 12, 31, 23, 59, 59, 999) << 0;
    // 23:30 UTC on 31 July is 00:30 on 1 August in London, so the offset has to carry into day and
    // month.
    QTest::newRow("BST crosses midnight") << utcMsecs(2011, 7, 31, 23, 30, 0, 0) << 3600;
    QTest::newRow("BST crosses month end") << utcMsecs(2012, 4, 30, 23, 0, 0, 0) << 3600;
    QTest::newRow("leap day") << utcMsecs(2012, 2, 29, 23, 59, 59, 999) << 0;
    // 1968-1971 kept British Standard Time (+1) all year.
    QTest::newRow("epoch") << qint64(0) << 3600;
    QTest::newRow("before epoch") << qint64(-1) << qtDecides;
    QTest::newRow("1950 summer") << utcMsecs(1950, 7, 1, 12, 0, 0, 0) << qtDecides;
    QTest::newRow("2037 autumn") << utcMsecs(2037, 10, 25, 1, 0, 0, 0) << 0;
    QTest::newRow("2040 summer") << utcMsecs(2040, 7, 1, 22, 30, 0, 0) << qtDecides;
    QTest::newRow("2100 new year") << utcMsecs(2100, 1, 1, 0, 0, 0, 0) << qtDecides;
}

void tst_EventClock::localText()
{
    QFETCH(qint64, msecs);
    QFETCH(int, expectedOffset);

    const qint32 offset = EventClock::localOffsetSeconds(msecs);
    QCOMPARE(offset, qtOffset(msecs));
    if (expectedOffset != qtDecides)
        QCOMPARE(offset, expectedOffset);
    // formatTimestamp() knows no zone: it is given the instant already shifted. For 08:30:00.250
    // UTC and an offset of 3600 s it formats 09:30:00.250.
    QCOMPARE(EventClock::formatTimestamp(msecs + qint64(offset) * 1000), qtLocalText(msecs));
}

void tst_EventClock::cacheFollowsQuarterHours()
{
    // Each step is compared with Qt in order, so a cache that served the previous answer across a
    // quarter-hour boundary (or rounded negative instants towards zero) shows up here.
    const qint64 spring = utcMsecs(2011, 3, 27, 1, 0, 0, 0);
    const qint64 autumn = utcMsecs(2011, 10, 30, 1, 0, 0, 0);
    // The order matters. The steps touch the first and last millisecond of the quarter hours
    // around the spring change, then return to the earlier one. Around the epoch, 0 opens one
    // quarter hour, -1 and -900000 are the two ends of the one before, and -900001 belongs to yet
    // another.
    const QVector<qint64> steps = {
        spring - 15 * 60 * 1000, spring - 1, spring, spring + 15 * 60 * 1000 - 1, spring - 1,
        autumn - 1, autumn, autumn - 1, autumn + 1,
        qint64(0), qint64(-1), qint64(0), qint64(-15 * 60 * 1000), qint64(-15 * 60 * 1000 - 1),
    };
    for (qint64 msecs : steps) {
        const qint32 offset = EventClock::localOffsetSeconds(msecs);
        // The steps have no row names, so the message gives the failing instant.
        QVERIFY2(offset == qtOffset(msecs), qPrintable(qtUtcText(msecs)));
        QCOMPARE(EventClock::formatTimestamp(msecs + qint64(offset) * 1000), qtLocalText(msecs));
    }
}

void tst_EventClock::zoneChangeDropsTheCache()
{
    // Nothing but tzset() tells the clock that the zone has changed.
    const qint64 instant = utcMsecs(2011, 6, 1, 8, 30, 0, 250);
    QCOMPARE(EventClock::localOffsetSeconds(instant), 3600);

    setZone("Asia/Kolkata");
    // The same instant is asked about again, so an offset cached for London would still answer
    // 3600 instead of 5 h 30 min.
    QCOMPARE(EventClock::localOffsetSeconds(instant), 19800);
    QCOMPARE(EventClock::formatTimestamp(instant + 19800 * 1000), QStringLiteral("2011-06-01T14:00:00.250"));

    // Lord Howe Island moves by half an hour, at 02:00 local standard time (15:30 UTC).
    setZone("Australia/Lord_Howe");
    const qint64 change = utcMsecs(2011, 10, 1, 15, 30, 0, 0);
    // Going forth and back over the change makes the offset go from 37800 to 39600 and back again.
    for (qint64 msecs : {change - 1, change, change - 1}) {
        const qint32 offset = EventClock::localOffsetSeconds(msecs);
        QCOMPARE(offset, qtOffset(msecs));
        QCOMPARE(EventClock::formatTimestamp(msecs + qint64(offset) * 1000), qtLocalText(msecs));
    }
    QCOMPARE(EventClock::localOffsetSeconds(change), 11 * 3600);
}

void tst_EventClock::systemZoneStamp_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("differs");
    QTest::newRow("untouched") << QString() << false;
    QTest::newRow("link pointed at another zone") << QStringLiteral("relink") << true;
    QTest::newRow("another zone's file copied over it") << QStringLiteral("replace") << true;
    // TZ names the zone the link already points to, so the offsets stay the same; the stamp must
    // differ all the same.
    QTest::newRow("TZ set") << QStringLiteral("tz") << true;
}

void tst_EventClock::systemZoneStamp()
{
    QFETCH(QString, change);
    QFETCH(bool, differs);

    // The system's zone file as a package manager or timedatectl changes it: a link to a zone
    // of the zone database, pointed elsewhere or replaced by a file of its own.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString zoneInfo = QStringLiteral("/usr/share/zoneinfo/");
    const QString localtime = dir.filePath(QStringLiteral("localtime"));
    QVERIFY(QFile::link(zoneInfo + QStringLiteral("Europe/London"), localtime));
    const QByteArray path = QFile::encodeName(localtime);

    // init() has set TZ; it is removed so that the first stamp is taken from the zone file with no
    // TZ present.
    qunsetenv("TZ");
    const QByteArray before = LocalZone::configurationStamp(path.constData());
    if (change == QLatin1String("relink")) {
        // QFile::link() fails if the name is taken, so the old link goes first. Removing it leaves
        // the zone database file untouched.
        QVERIFY(QFile::remove(localtime));
        QVERIFY(QFile::link(zoneInfo + QStringLiteral("Asia/Kolkata"), localtime));
    } else if (change == QLatin1String("replace")) {
        const QString copy = dir.filePath(QStringLiteral("copy"));
        QVERIFY(QFile::copy(zoneInfo + QStringLiteral("Asia/Kolkata"), copy));
        // QFile::rename() does not overwrite an existing file either.
        QVERIFY(QFile::remove(localtime));
        QVERIFY(QFile::rename(copy, localtime));
    } else if (change == QLatin1String("tz")) {
        qputenv("TZ", "Europe/London");
    }
    const QByteArray after = LocalZone::configurationStamp(path.constData());
    setZone("Europe/London");

    // Two empty stamps would be equal and let the untouched row pass without proving anything.
    QVERIFY(!before.isEmpty());
    QCOMPARE(after != before, differs);
}

void tst_EventClock::seamClock()
{
    fixedInstant = utcMsecs(2011, 6, 1, 8, 30, 0, 250);
    platform.setClock(&fixedClock);
    const EventClock::Reading reading = EventClock::at(platform.currentMSecsSinceEpoch());
    // Reset before the checks, because a failing QCOMPARE leaves the function at once.
    platform.setClock(nullptr);

    QCOMPARE(reading.utcMsecs, fixedInstant);
    QCOMPARE(reading.localOffsetSeconds, 3600);
    QCOMPARE(EventClock::formatTimestamp(reading.utcMsecs), QStringLiteral("2011-06-01T08:30:00.250"));
    QCOMPARE(EventClock::formatTimestamp(reading.utcMsecs + qint64(reading.localOffsetSeconds) * 1000),
             QStringLiteral("2011-06-01T09:30:00.250"));
}

// The reading must fall between two readings of Qt's clock, which holds as long as the system time
// is not set back meanwhile.
void tst_EventClock::systemClock()
{
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const EventClock::Reading reading = EventClock::at(systemPlatform().currentMSecsSinceEpoch());
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    QVERIFY(reading.utcMsecs >= before);
    QVERIFY(reading.utcMsecs <= after);
    QCOMPARE(reading.localOffsetSeconds, qtOffset(reading.utcMsecs));
}

void tst_EventClock::concurrentReadersAcrossChange()
{
    // Threads alternate between the quarter hours either side of a change, so the shared cache is
    // replaced all the time; every answer must still belong to the instant asked about.
    const qint64 change = utcMsecs(2011, 10, 30, 1, 0, 0, 0);
    // Four instants in four different quarter hours, with offsets 3600, 0, 3600 and 0.
    const qint64 instants[] = {change - 1, change, change - 20 * 60 * 1000, change + 20 * 60 * 1000};
    qint32 expected[4];
    // The reference is worked out before the threads start, so they only read it.
    for (int i = 0; i < 4; ++i)
        expected[i] = qtOffset(instants[i]);
    QCOMPARE(expected[0], 3600);
    QCOMPARE(expected[1], 0);

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                // The start is shifted by the thread number: at i = 0 thread 0 asks for the last
                // summer millisecond and thread 1 for the first winter one.
                const int k = (i + t) % 4;
                // Misses are counted rather than compared here, since a failing QCOMPARE would
                // only return from the lambda.
                if (EventClock::localOffsetSeconds(instants[k]) != expected[k])
                    wrong.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    // Joining makes all counts visible to the final load, so relaxed increments are enough.
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(wrong.load(), 0);
}

QTEST_GUILESS_MAIN(tst_EventClock)
#include "tst_eventclock.moc"
