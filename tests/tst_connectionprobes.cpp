#include "kelzologger.h"
#include "bearer.h"
#include "connectionmonitor.h"
#include "connectioncodes.h"
#include "wireformat.h"
#include "systemplatform.h"
#include "testplatform.h"

#include <QNetworkInterface>
#include <QtTest>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

namespace {

bool isValidCode(int code)
{
    return code == KelzoWire::ConnectionWifi || code == KelzoWire::ConnectionOperator || code == KelzoWire::ConnectionOther;
}

// Texts the real probe may give: the fixed names, or on 2G whatever Qt names the bearer.
bool isValidOperatorText(const QString &text)
{
    static const QStringList fixed = {QStringLiteral("OTHER"), QStringLiteral("CDMA"),
                                      QStringLiteral("UMTS"), QStringLiteral("HSPA")};
    return fixed.contains(text) || text == QLatin1String("2G") || text.isEmpty();
}

// The first start of the system's watch starts Qt's bearer plugins (a D-Bus connection thread, the bearer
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
    void initTestCase();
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
    void bearerOfInterfaces();
    void nextEventShowsTheNewConnection();
    void eventsReadThePublishedAnswer();
    void recordingNeverStartsTheWatch();
    void startAsksWhereItCannotFollow();
    void monitorsFollowTheirOwnPlatform();

private:
    void bearerTable();

    TestPlatform platform;
    ConnectionMonitor scripted; // follows `platform`
};

void tst_ConnectionProbes::initTestCase()
{
    scripted.start(platform);
}

void tst_ConnectionProbes::cleanup()
{
    platform.forgetConnection();
    platform.setConnectionFollowable(true);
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

    platform.setConnection(bearerType, bearerName);
    QCOMPARE(::connectionType(scripted), expectedCode);
}

void tst_ConnectionProbes::operatorConnectionType()
{
    QFETCH(int, bearerType);
    QFETCH(QString, bearerName);
    QFETCH(QString, expectedOperator);

    platform.setConnection(bearerType, bearerName);
    QCOMPARE(::operatorConnectionType(scripted), expectedOperator);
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

    QCOMPARE(KelzoWire::connectionTypeName(code), expected);
}

void tst_ConnectionProbes::operatingSystemName()
{
    QCOMPARE(KelzoWire::operatingSystemName(), QStringLiteral("Unknown"));
}

void tst_ConnectionProbes::realProbeFromShortLivedThreads()
{
    SKIP_REAL_PROBE_UNDER_TSAN();
    // A host may start its session on a thread that then ends, while other host threads record
    // and end at any moment; the watch must neither race nor leave anything behind that needs
    // the thread it was started on. The start runs alone on a thread that then ends, the
    // recording threads in parallel afterwards, each with a second start racing them.
    ConnectionMonitor monitor;
    std::atomic<int> invalid{0};
    std::thread first([&monitor, &invalid] {
        monitor.start(systemPlatform());
        if (!isValidCode(::connectionType(monitor)))
            invalid.fetch_add(1, std::memory_order_relaxed);
    });
    first.join();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&monitor, &invalid] {
            monitor.start(systemPlatform());
            for (int i = 0; i < 200; ++i) {
                const KelzoConnectionState &state = monitor.current();
                if (!isValidCode(connectionCodeFor(state.bearerType)) || !isValidOperatorText(operatorConnectionTypeFor(state)))
                    invalid.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(invalid.load(), 0);

    // Whatever the watch left queued for this thread is delivered without harm.
    QCoreApplication::processEvents();
    QVERIFY(isValidCode(::connectionType(monitor)));
}

void tst_ConnectionProbes::realProbe()
{
    SKIP_REAL_PROBE_UNDER_TSAN();
    ConnectionMonitor monitor;
    monitor.start(systemPlatform());
    const int code = ::connectionType(monitor);
    QVERIFY2(isValidCode(code), qPrintable(QString::number(code)));
    const QString text = ::operatorConnectionType(monitor);
    QVERIFY2(isValidOperatorText(text), qPrintable(text));
    // A second monitor is handed what the process-wide watch already knows.
    ConnectionMonitor second;
    second.start(systemPlatform());
    QVERIFY(isValidCode(::connectionType(second)));
}

void tst_ConnectionProbes::bearerOfInterfaces()
{
    // Where Qt 6's back-end cannot tell the medium, the interfaces answer: only one that is up,
    // running, not a loopback and addressed counts, and only for a medium it names.
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    QList<QNetworkInterface> loopbacks, idle, usableEthernet;
    for (const QNetworkInterface &interface : all) {
        const auto flags = interface.flags();
        if (flags & QNetworkInterface::IsLoopBack)
            loopbacks << interface;
        else if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::IsRunning))
            idle << interface;
        else if (interface.type() == QNetworkInterface::Ethernet && !interface.addressEntries().isEmpty())
            usableEthernet << interface;
    }
    QCOMPARE(::bearerOfInterfaces({}).type, int(BearerUnknown));
    QCOMPARE(::bearerOfInterfaces(loopbacks).type, int(BearerUnknown));
    QCOMPARE(::bearerOfInterfaces(idle).type, int(BearerUnknown));
    if (usableEthernet.isEmpty())
        QSKIP("no Ethernet interface is up on this machine");
    QCOMPARE(::bearerOfInterfaces(loopbacks + idle + usableEthernet).type, int(BearerEthernet));
}

void tst_ConnectionProbes::nextEventShowsTheNewConnection()
{
    // The platform's change notification, as the platform seam delivers it, reaches the very next
    // event; nothing is polled.
    KelzoLogger logger(platform);
    logger.followConnection();
    platform.setConnection(BearerEthernet);
    logger.logNamedEvent(QStringLiteral("wired"), QString(), QString(), {});
    platform.setConnection(BearerWCDMA);
    logger.logNamedEvent(QStringLiteral("cellular"), QString(), QString(), {});
    platform.setConnection(Bearer2G, QStringLiteral("GPRS"));
    logger.logNamedEvent(QStringLiteral("2G"), QString(), QString(), {});
    platform.setConnection(BearerLTE);
    logger.logNamedEvent(QStringLiteral("LTE"), QString(), QString(), {});

    const KelzoEventList events = logger.eventSnapshot();
    QCOMPARE(events.size(), 4);
    QCOMPARE(events.at(0)->ConnectionType, int(KelzoWire::ConnectionWifi));
    QCOMPARE(events.at(0)->OperatorConnectionType, QStringLiteral("OTHER"));
    QCOMPARE(events.at(1)->ConnectionType, int(KelzoWire::ConnectionOperator));
    QCOMPARE(events.at(1)->OperatorConnectionType, QStringLiteral("UMTS"));
    QCOMPARE(events.at(2)->ConnectionType, int(KelzoWire::ConnectionOperator));
    QCOMPARE(events.at(2)->OperatorConnectionType, QStringLiteral("GPRS"));
    QCOMPARE(events.at(3)->ConnectionType, int(KelzoWire::ConnectionOther));
    QCOMPARE(events.at(3)->OperatorConnectionType, QStringLiteral("OTHER"));
}

void tst_ConnectionProbes::eventsReadThePublishedAnswer()
{
    // Recording threads read the last published answer while the platform keeps publishing new
    // ones: no event waits for the platform or asks it anything, and each sees a whole answer.
    KelzoLogger logger(platform);
    logger.followConnection();
    platform.setConnection(BearerEthernet);
    const int startsBefore = platform.connectionWatchStarts();
    const int queriesBefore = platform.connectionQueries();
    constexpr int threadCount = 8;
    constexpr int eventsPerThread = 2000;
    std::atomic<bool> stop{false};
    std::thread publisher([this, &stop] {
        const BearerAnswer answers[] = {{BearerHSPA, QString()}, {BearerWLAN, QString()},
                                        {Bearer2G, QStringLiteral("2G")}, {BearerEthernet, QString()}};
        for (int i = 0; !stop.load(); ++i)
            platform.setConnection(answers[i % 4]);
    });
    std::vector<std::thread> recorders;
    for (int t = 0; t < threadCount; ++t) {
        recorders.emplace_back([&logger] {
            for (int i = 0; i < eventsPerThread; ++i)
                logger.logNamedEvent(QStringLiteral("e"), QString(), QString(), {});
        });
    }
    for (std::thread &thread : recorders)
        thread.join();
    stop = true;
    publisher.join();
    platform.setConnection(BearerWCDMA);
    logger.logNamedEvent(QStringLiteral("last"), QString(), QString(), {});

    QCOMPARE(platform.connectionWatchStarts(), startsBefore);
    QCOMPARE(platform.connectionQueries(), queriesBefore);
    const KelzoEventList events = logger.eventSnapshot();
    QCOMPARE(events.size(), threadCount * eventsPerThread + 1);
    int invalid = 0;
    for (const KelzoEventPtr &event : events) {
        if (!isValidCode(event->ConnectionType) || !isValidOperatorText(event->OperatorConnectionType.toString()))
            ++invalid;
    }
    QCOMPARE(invalid, 0);
    QCOMPARE(events.last()->ConnectionType, int(KelzoWire::ConnectionOperator));
    QCOMPARE(events.last()->OperatorConnectionType, QStringLiteral("UMTS"));
}

void tst_ConnectionProbes::recordingNeverStartsTheWatch()
{
    // Starting a watch is platform work (Qt 5 waits for its bearer plug-ins, Qt 6 loads its
    // back-end on the calling thread): events before the first session start carry "no
    // connection known", and only the start follows the platform.
    platform.setConnection(BearerWLAN);
    KelzoLogger logger(platform);
    const int startsBefore = platform.connectionWatchStarts();
    const int queriesBefore = platform.connectionQueries();
    logger.logNamedEvent(QStringLiteral("early"), QString(), QString(), {});
    logger.logError(QStringLiteral("E1"), QString(), QString(), {});
    QCOMPARE(platform.connectionWatchStarts(), startsBefore);
    QCOMPARE(platform.connectionQueries(), queriesBefore);

    logger.followConnection();
    QCOMPARE(platform.connectionWatchStarts(), startsBefore + 1);
    logger.logNamedEvent(QStringLiteral("followed"), QString(), QString(), {});

    const KelzoEventList events = logger.eventSnapshot();
    QCOMPARE(events.size(), 3);
    QCOMPARE(events.at(0)->ConnectionType, int(KelzoWire::ConnectionOther));
    QCOMPARE(events.at(0)->OperatorConnectionType, QStringLiteral("OTHER"));
    QCOMPARE(events.at(1)->ConnectionType, int(KelzoWire::ConnectionOther));
    QCOMPARE(events.at(2)->ConnectionType, int(KelzoWire::ConnectionWifi));
}

void tst_ConnectionProbes::startAsksWhereItCannotFollow()
{
    // Without an application object the platform cannot follow: each start asks once, and tries
    // to follow again the next time; once it follows, further starts leave it be.
    platform.setConnectionFollowable(false);
    platform.setConnection(BearerHSPA);
    const int startsBefore = platform.connectionWatchStarts();
    const int queriesBefore = platform.connectionQueries();
    ConnectionMonitor monitor;
    QCOMPARE(::connectionType(monitor), int(KelzoWire::ConnectionOther));
    monitor.start(platform);
    QCOMPARE(platform.connectionQueries(), queriesBefore + 1);
    QCOMPARE(::connectionType(monitor), int(KelzoWire::ConnectionOperator));
    QCOMPARE(::operatorConnectionType(monitor), QStringLiteral("HSPA"));

    platform.setConnection(BearerEthernet); // not followed: the monitor keeps its answer
    QCOMPARE(::operatorConnectionType(monitor), QStringLiteral("HSPA"));
    monitor.start(platform);
    QCOMPARE(platform.connectionWatchStarts(), startsBefore + 2);
    QCOMPARE(platform.connectionQueries(), queriesBefore + 2);
    QCOMPARE(::connectionType(monitor), int(KelzoWire::ConnectionWifi));

    platform.setConnectionFollowable(true);
    monitor.start(platform);
    monitor.start(platform);
    QCOMPARE(platform.connectionWatchStarts(), startsBefore + 3);
    QCOMPARE(platform.connectionQueries(), queriesBefore + 2);
    platform.setConnection(BearerWCDMA);
    QCOMPARE(::operatorConnectionType(monitor), QStringLiteral("UMTS"));
}

void tst_ConnectionProbes::monitorsFollowTheirOwnPlatform()
{
    // A logger hears only the platform it was handed; handed another, it stops following the
    // first, forgets its answer and follows the new one from the next session start.
    TestPlatform other;
    KelzoLogger logger(platform);
    logger.followConnection();
    const int followers = platform.connectionFollowers();
    platform.setConnection(BearerEthernet);
    other.setConnection(BearerHSPA);
    logger.logNamedEvent(QStringLiteral("first"), QString(), QString(), {});

    logger.usePlatform(other);
    QCOMPARE(platform.connectionFollowers(), followers - 1);
    logger.logNamedEvent(QStringLiteral("handed over"), QString(), QString(), {});
    logger.followConnection();
    QCOMPARE(other.connectionFollowers(), 1);
    platform.setConnection(BearerWLAN);
    logger.logNamedEvent(QStringLiteral("second"), QString(), QString(), {});

    const KelzoEventList events = logger.eventSnapshot();
    QCOMPARE(events.size(), 3);
    QCOMPARE(events.at(0)->ConnectionType, int(KelzoWire::ConnectionWifi));
    QCOMPARE(events.at(1)->ConnectionType, int(KelzoWire::ConnectionOther));
    QCOMPARE(events.at(2)->ConnectionType, int(KelzoWire::ConnectionOperator));
    QCOMPARE(events.at(2)->OperatorConnectionType, QStringLiteral("HSPA"));
}

QTEST_GUILESS_MAIN(tst_ConnectionProbes)
#include "tst_connectionprobes.moc"
