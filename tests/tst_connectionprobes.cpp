#include "probes/bearer.h"
#include "probes/connectionprobes.h"

#include <QtTest>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

namespace {

// What the scripted platform reports; set before the probe runs on the test's own thread.
int scriptedType = 0;
QString scriptedName;

BearerAnswer scriptedBearer(bool withName)
{
    BearerAnswer answer;
    answer.type = scriptedType;
    if (withName)
        answer.name = scriptedName;
    return answer;
}

bool isValidCode(int code)
{
    return code == KelzoConnectionWifi || code == KelzoConnectionOperator || code == KelzoConnectionOther;
}

// Texts the real probe may give: the fixed names, or on 2G whatever Qt names the bearer.
bool isValidOperatorText(const QString &text)
{
    static const QStringList fixed = {QStringLiteral("OTHER"), QStringLiteral("CDMA"),
                                      QStringLiteral("UMTS"), QStringLiteral("HSPA")};
    return fixed.contains(text) || text == QLatin1String("2G") || text.isEmpty();
}

// The first platform query starts Qt's bearer plugins (a D-Bus connection thread, the bearer
// thread), which hand data to each other under the distribution Qt's own locks; ThreadSanitizer
// does not see those locks and reports the hand-overs, none of which passes through our code.
#ifdef KELZO_TSAN_BUILD
#define SKIP_REAL_PROBE_UNDER_TSAN() QSKIP("Qt's bearer start-up is not visible to ThreadSanitizer")
#else
#define SKIP_REAL_PROBE_UNDER_TSAN() do { } while (false)
#endif

} // namespace

class tst_ConnectionProbes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup();

    // The real probe first, so that its shared state is first made on a thread that then ends.
    void realProbeFromShortLivedThreads();
    void realProbe();

    void connectionType_data() { bearerTable(); }
    void connectionType();
    void operatorConnectionType_data() { bearerTable(); }
    void operatorConnectionType();
    void connectionTypeName_data();
    void connectionTypeName();
    void operatingSystemName();

private:
    void bearerTable();
};

void tst_ConnectionProbes::cleanup()
{
    setBearerFunctionForTesting(nullptr);
}

void tst_ConnectionProbes::bearerTable()
{
    QTest::addColumn<int>("bearerType");
    QTest::addColumn<QString>("bearerName");
    QTest::addColumn<int>("expectedCode");
    QTest::addColumn<QString>("expectedOperator");

    const QString other = QStringLiteral("OTHER");
    QTest::newRow("Unknown (0)") << 0 << QString() << -1 << other;
    QTest::newRow("Ethernet (1)") << 1 << QStringLiteral("Ethernet") << -999 << other;
    QTest::newRow("WLAN (2)") << 2 << QStringLiteral("WLAN") << -999 << other;
    QTest::newRow("2G (3) named") << 3 << QStringLiteral("GPRS") << 0 << QStringLiteral("GPRS");
    QTest::newRow("2G (3) unnamed") << 3 << QString() << 0 << QString();
    QTest::newRow("CDMA2000 (4)") << 4 << QStringLiteral("CDMA2000") << 0 << QStringLiteral("CDMA");
    QTest::newRow("WCDMA (5)") << 5 << QStringLiteral("WCDMA") << 0 << QStringLiteral("UMTS");
    QTest::newRow("HSPA (6)") << 6 << QStringLiteral("HSPA") << 0 << QStringLiteral("HSPA");
    QTest::newRow("Bluetooth (7)") << 7 << QStringLiteral("Bluetooth") << -999 << other;
    QTest::newRow("WiMAX (8)") << 8 << QStringLiteral("WiMAX") << -999 << other;
    QTest::newRow("EVDO (9)") << 9 << QStringLiteral("EVDO") << -1 << other;
    QTest::newRow("LTE (10)") << 10 << QStringLiteral("LTE") << -1 << other;
    QTest::newRow("3G (11)") << 11 << QStringLiteral("3G") << -1 << other;
    QTest::newRow("4G (12)") << 12 << QStringLiteral("4G") << -1 << other;
    QTest::newRow("negative") << -1 << QString() << -1 << other;
    QTest::newRow("out of range") << 1000 << QString() << -1 << other;
}

void tst_ConnectionProbes::connectionType()
{
    QFETCH(int, bearerType);
    QFETCH(QString, bearerName);
    QFETCH(int, expectedCode);

    scriptedType = bearerType;
    scriptedName = bearerName;
    setBearerFunctionForTesting(&scriptedBearer);
    QCOMPARE(::connectionType(), expectedCode);
}

void tst_ConnectionProbes::operatorConnectionType()
{
    QFETCH(int, bearerType);
    QFETCH(QString, bearerName);
    QFETCH(QString, expectedOperator);

    scriptedType = bearerType;
    scriptedName = bearerName;
    setBearerFunctionForTesting(&scriptedBearer);
    QCOMPARE(::operatorConnectionType(), expectedOperator);
}

void tst_ConnectionProbes::connectionTypeName_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("expected");

    QTest::newRow("-999") << -999 << QStringLiteral("WIFI");
    QTest::newRow("0") << 0 << QStringLiteral("OPERATOR");
    QTest::newRow("-1") << -1 << QStringLiteral("OTHER");
    QTest::newRow("bearer value 1 is not a code") << 1 << QStringLiteral("OTHER");
    QTest::newRow("bearer value 5 is not a code") << 5 << QStringLiteral("OTHER");
    QTest::newRow("-998") << -998 << QStringLiteral("OTHER");
    QTest::newRow("INT_MIN") << INT_MIN << QStringLiteral("OTHER");
    QTest::newRow("INT_MAX") << INT_MAX << QStringLiteral("OTHER");
}

void tst_ConnectionProbes::connectionTypeName()
{
    QFETCH(int, code);
    QFETCH(QString, expected);

    QCOMPARE(::connectionTypeName(code), expected);
}

void tst_ConnectionProbes::operatingSystemName()
{
    QCOMPARE(::operatingSystemName(), QStringLiteral("Unknown"));
}

void tst_ConnectionProbes::realProbeFromShortLivedThreads()
{
    SKIP_REAL_PROBE_UNDER_TSAN();
    // Host threads record at the same time and may end at any moment; the probes must neither
    // race nor leave anything behind that needs the thread they first ran on. The very first
    // probe runs alone on a thread that then ends, the others in parallel.
    std::atomic<int> invalid{0};
    std::thread first([&invalid] {
        if (!isValidCode(::connectionType()))
            invalid.fetch_add(1, std::memory_order_relaxed);
    });
    first.join();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&invalid] {
            for (int i = 0; i < 200; ++i) {
                if (!isValidCode(::connectionType()) || !isValidOperatorText(::operatorConnectionType()))
                    invalid.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(invalid.load(), 0);

    // Whatever the probes left queued for this thread is delivered without harm.
    QCoreApplication::processEvents();
    QVERIFY(isValidCode(::connectionType()));
}

void tst_ConnectionProbes::realProbe()
{
    SKIP_REAL_PROBE_UNDER_TSAN();
    const int code = ::connectionType();
    QVERIFY2(isValidCode(code), qPrintable(QString::number(code)));
    const QString text = ::operatorConnectionType();
    QVERIFY2(isValidOperatorText(text), qPrintable(text));
    QVERIFY(isValidCode(::connectionType()));
}

QTEST_GUILESS_MAIN(tst_ConnectionProbes)
#include "tst_connectionprobes.moc"
