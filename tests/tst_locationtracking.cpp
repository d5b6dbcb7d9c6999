#include "kelzologger.h"
#include "messagecatcher.h"
#include "positioning.h"
#include "systemplatform.h"
#include "scriptedsystemfacts.h"
#include "testplatform.h"

#include <QBuffer>
#include <QGeoCoordinate>
#include <QNmeaPositionInfoSource>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <cmath>
#include <functional>
#include <memory>
#include <thread>

Q_DECLARE_METATYPE(QGeoPositionInfoSource::PositioningMethods)

namespace {

QByteArray sentence(const QByteArray &body)
{
    quint8 checksum = 0;
    for (const char c : body)
        checksum ^= quint8(c);
    return '$' + body + '*' + QByteArray::number(checksum, 16).toUpper().rightJustified(2, '0') + "\r\n";
}

/// One fix: RMC (simulation needs its date) and GGA (altitude and HDOP) with the same time.
/// An empty altitude gives a fix without altitude.
QByteArray fix(const QByteArray &time, const QByteArray &latitude, const QByteArray &longitude,
               const QByteArray &hdop, const QByteArray &altitude)
{
    return sentence("GPRMC," + time + ",A," + latitude + ',' + longitude + ",022.4,084.4,230324,003.1,W")
        + sentence("GPGGA," + time + ',' + latitude + ',' + longitude + ",1,08," + hdop + ',' + altitude
                   + ",M,46.9,M,,");
}

// Munich: latitude 48.1173, longitude 11.516667, altitude 545.4, HDOP 0.9.
const QByteArray munich = fix("123519.00", "4807.038,N", "01131.000,E", "0.9", "545.4");
// Berlin: latitude 52.5, longitude 13.4, altitude 34.0, HDOP 1.2.
const QByteArray berlin = fix("123519.10", "5230.000,N", "01324.000,E", "1.2", "34.0");
// New York: latitude 40.85, longitude -74.0, altitude 10.0.
const QByteArray newYork = fix("123519.20", "4051.000,N", "07400.000,W", "0.9", "10.0");

/**
 * A real NMEA source in simulation mode that reads what the test feeds it, and counts the calls the
 * logger makes on it.
 */
class FedNmeaSource : public QNmeaPositionInfoSource
{
public:
    FedNmeaSource() : QNmeaPositionInfoSource(SimulationMode), buffer(new QBuffer(this))
    {
        buffer->open(QIODevice::ReadWrite);
        setDevice(buffer);
    }

    /// Appends NMEA text behind what the source has read so far.
    void feed(const QByteArray &nmea)
    {
        const qint64 readPosition = buffer->pos();
        buffer->seek(buffer->size());
        buffer->write(nmea);
        buffer->seek(readPosition);
    }

    void setPreferredPositioningMethods(PositioningMethods methods) override
    {
        requestedMethods = methods;
        QNmeaPositionInfoSource::setPreferredPositioningMethods(methods);
    }
    void startUpdates() override
    {
        ++starts;
        QNmeaPositionInfoSource::startUpdates();
    }
    void stopUpdates() override
    {
        ++stops;
        if (onStop)
            onStop();
        QNmeaPositionInfoSource::stopUpdates();
    }

    int starts = 0;
    int stops = 0;
    PositioningMethods requestedMethods = NoPositioningMethods;
    std::function<void()> onStop;

private:
    QBuffer *buffer;
};

struct Location
{
    double x, y, z;
    float accuracy;
};

Location locationOf(const KelzoLogger &logger)
{
    const KelzoProfile profile = logger.profile().copy();
    return {profile.LocationX, profile.LocationY, profile.LocationZ, profile.LocationAccuracy};
}

} // namespace

class tst_LocationTracking : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void positioningMethodsFor_data();
    void positioningMethodsFor();

    void positionSourceNames_data();
    void positionSourceNames();
    void systemSourceProbesNoSerialPort();
    void findLocationOffCreatesNoSource();
    void missingDefaultSourceIsRetried();
    void startsWithoutSeedWhenNothingIsKnown();
    void seedsFromLastKnownPosition();
    void firstValidUpdateStopsAndReplacesSeed();
    void invalidUpdateIsIgnored();
    void secondStartKeepsTheSource();
    void sessionStartKeepsTheFix();
    void fixWithoutAltitudeOrAccuracy_data();
    void fixWithoutAltitudeOrAccuracy();
    void sessionStartOnAnotherThread();

private:
    /// A source whose last known position is the given fix.
    FedNmeaSource *sourceThatKnows(const QByteArray &nmea, double uere);

    TestPlatform platform;
    bool provideSource = true;
    int factoryCalls = 0;
    FedNmeaSource *nextSource = nullptr;
    QPointer<FedNmeaSource> lastSource;
};

void tst_LocationTracking::initTestCase()
{
    qRegisterMetaType<QGeoPositionInfo>();
    // The fix builder reproduces a known-good sample, checksums included.
    QCOMPARE(munich, QByteArray("$GPRMC,123519.00,A,4807.038,N,01131.000,E,022.4,084.4,230324,003.1,W*4F\r\n"
                                "$GPGGA,123519.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*69\r\n"));
}

void tst_LocationTracking::init()
{
    provideSource = true;
    factoryCalls = 0;
    nextSource = nullptr;
    platform.setPositionSourceFactory([this](QObject *parent) -> QGeoPositionInfoSource * {
        ++factoryCalls;
        if (!provideSource)
            return nullptr;
        FedNmeaSource *source = nextSource ? nextSource : new FedNmeaSource;
        nextSource = nullptr;
        source->setParent(parent);
        lastSource = source;
        return source;
    });
}

void tst_LocationTracking::cleanup()
{
    platform.setPositionSourceFactory(nullptr);
    delete nextSource;
    nextSource = nullptr;
}

FedNmeaSource *tst_LocationTracking::sourceThatKnows(const QByteArray &nmea, double uere)
{
    auto *source = new FedNmeaSource;
    if (uere > 0)
        source->setUserEquivalentRangeError(uere);
    QSignalSpy updates(source, &QGeoPositionInfoSource::positionUpdated);
    source->startUpdates();
    source->feed(nmea);
    if (!updates.wait(5000)) {
        delete source;
        return nullptr;
    }
    source->stopUpdates();
    source->starts = 0;
    source->stops = 0;
    return source;
}

void tst_LocationTracking::positioningMethodsFor_data()
{
    QTest::addColumn<QString>("locationSource");
    QTest::addColumn<QGeoPositionInfoSource::PositioningMethods>("methods");

    const QGeoPositionInfoSource::PositioningMethods satellite = QGeoPositionInfoSource::SatellitePositioningMethods;
    QTest::newRow("AllPositioningMethods") << QStringLiteral("AllPositioningMethods")
                                           << QGeoPositionInfoSource::PositioningMethods(QGeoPositionInfoSource::AllPositioningMethods);
    QTest::newRow("NonSatellitePosition") << QStringLiteral("NonSatellitePosition")
                                          << QGeoPositionInfoSource::PositioningMethods(QGeoPositionInfoSource::NonSatellitePositioningMethods);
    QTest::newRow("default GPS") << QStringLiteral("GPS") << satellite;
    QTest::newRow("empty") << QString() << satellite;
    QTest::newRow("case differs") << QStringLiteral("allpositioningmethods") << satellite;
    QTest::newRow("leading space") << QStringLiteral(" NonSatellitePosition") << satellite;
    QTest::newRow("Qt's enumerator name") << QStringLiteral("NonSatellitePositioningMethods") << satellite;
}

void tst_LocationTracking::positioningMethodsFor()
{
    QFETCH(QString, locationSource);
    QFETCH(QGeoPositionInfoSource::PositioningMethods, methods);
    QCOMPARE(::positioningMethodsFor(locationSource), methods);
}

void tst_LocationTracking::positionSourceNames_data()
{
    QTest::addColumn<QStringList>("available");
    QTest::addColumn<bool>("serialPortNamed");
    QTest::addColumn<QStringList>("tried");

    const QStringList qt5{"serialnmea", "positionpoll", "geoclue", "geoclue2"};
    const QStringList qt6{"nmea", "geoclue2", "positionpoll"};
    QTest::newRow("Qt 5 plug-ins: the system's services first, no serial scan")
        << qt5 << false << QStringList{"geoclue2", "geoclue", "positionpoll"};
    QTest::newRow("Qt 5 plug-ins, a port named: serial NMEA too")
        << qt5 << true << QStringList{"geoclue2", "geoclue", "serialnmea", "positionpoll"};
    QTest::newRow("Qt 6 plug-ins, no serial scan") << qt6 << false << QStringList{"geoclue2", "positionpoll"};
    QTest::newRow("Qt 6 plug-ins, a port named") << qt6 << true << QStringList{"geoclue2", "nmea", "positionpoll"};
    QTest::newRow("only a serial plug-in: none") << QStringList{"serialnmea"} << false << QStringList();
    QTest::newRow("a plug-in of the host's own") << QStringList{"acme", "serialnmea"} << false << QStringList{"acme"};
}

void tst_LocationTracking::positionSourceNames()
{
    QFETCH(QStringList, available);
    QFETCH(bool, serialPortNamed);
    QFETCH(QStringList, tried);
    QCOMPARE(::positionSourceNames(available, serialPortNamed), tried);
}

// Qt 5's own default choice on a desktop is the serial NMEA plug-in, which opens every serial port
// and prints "No known GPS device found" at each session start. The agent's choice leaves it out.
void tst_LocationTracking::systemSourceProbesNoSerialPort()
{
    if (qEnvironmentVariableIsSet("QT_NMEA_SERIAL_PORT"))
        QSKIP("a serial port is named: the serial plug-in is asked for");
    // Under Qt Test, Qt hides the plug-ins that talk to the machine (QT_QTESTLIB_RUNNING); a host
    // sees them all. The list is read at its first use, which is this one.
    const QByteArray underTest = qgetenv("QT_QTESTLIB_RUNNING");
    qunsetenv("QT_QTESTLIB_RUNNING");
    const MessageCatcher catcher;
    std::unique_ptr<QGeoPositionInfoSource> source(systemPlatform().createPositionSource(nullptr));
    qputenv("QT_QTESTLIB_RUNNING", underTest);
    if (source) {
        QVERIFY2(source->sourceName() != QLatin1String("serialnmea") && source->sourceName() != QLatin1String("nmea"),
                 qPrintable(source->sourceName()));
    }
    for (const QString &message : catcher.messages())
        QVERIFY2(!message.contains(QLatin1String("GPS")), qPrintable(message));
}

void tst_LocationTracking::findLocationOffCreatesNoSource()
{
    KelzoLogger logger(platform);
    logger.settings().setFindLocation(false);
    logger.positionTracker().startLocationTracking();
    logger.positionTracker().startLocationTracking();
    QCOMPARE(factoryCalls, 0);
    QVERIFY(!logger.positionTracker().currentPositionSource());

    // Turned on later, the next session start begins tracking.
    logger.settings().setFindLocation(true);
    logger.positionTracker().startLocationTracking();
    QCOMPARE(factoryCalls, 1);
    QVERIFY(lastSource);
    QCOMPARE(logger.positionTracker().currentPositionSource(), lastSource.data());
    QCOMPARE(lastSource->parent(), &logger.positionTracker());
    QCOMPARE(lastSource->starts, 1);

    // Turning it off again does not stop a running source.
    logger.settings().setFindLocation(false);
    logger.positionTracker().startLocationTracking();
    QCOMPARE(lastSource->stops, 0);
    QCOMPARE(logger.positionTracker().currentPositionSource(), lastSource.data());
}

void tst_LocationTracking::missingDefaultSourceIsRetried()
{
    KelzoLogger logger(platform);
    provideSource = false;
    logger.positionTracker().startLocationTracking();
    QVERIFY(!logger.positionTracker().currentPositionSource());
    logger.positionTracker().startLocationTracking();
    QCOMPARE(factoryCalls, 2);

    provideSource = true;
    logger.positionTracker().startLocationTracking();
    QCOMPARE(factoryCalls, 3);
    QVERIFY(logger.positionTracker().currentPositionSource());
}

void tst_LocationTracking::startsWithoutSeedWhenNothingIsKnown()
{
    KelzoLogger logger(platform);
    logger.positionTracker().startLocationTracking();
    QVERIFY(lastSource);
    QVERIFY(!lastSource->lastKnownPosition().isValid());
    const Location location = locationOf(logger);
    QCOMPARE(location.x, 0.0);
    QCOMPARE(location.y, 0.0);
    QCOMPARE(location.z, 0.0);
    QCOMPARE(location.accuracy, 0.0f);
    QCOMPARE(lastSource->starts, 1);
    // The default "GPS" prefers satellites.
    QCOMPARE(lastSource->requestedMethods,
             QGeoPositionInfoSource::PositioningMethods(QGeoPositionInfoSource::SatellitePositioningMethods));
}

void tst_LocationTracking::seedsFromLastKnownPosition()
{
    nextSource = sourceThatKnows(munich, 5.0);
    QVERIFY(nextSource);

    KelzoLogger logger(platform);
    logger.positionTracker().startLocationTracking();

    // Written before any update arrives: longitude to X, latitude to Y, altitude to Z.
    const Location location = locationOf(logger);
    QCOMPARE(location.x, 11.0 + 31.0 / 60.0);
    QCOMPARE(location.y, 48.0 + 7.038 / 60.0);
    QCOMPARE(location.z, 545.4);
    QCOMPARE(location.accuracy, 9.0f);
    QVERIFY(lastSource);
    QCOMPARE(lastSource->starts, 1);
    QCOMPARE(lastSource->stops, 0);
}

void tst_LocationTracking::firstValidUpdateStopsAndReplacesSeed()
{
    nextSource = sourceThatKnows(munich, 5.0);
    QVERIFY(nextSource);
    KelzoLogger logger(platform);
    logger.positionTracker().startLocationTracking();
    QVERIFY(lastSource);

    Location atStop{};
    lastSource->onStop = [&] { atStop = locationOf(logger); };
    lastSource->feed(berlin);
    QTRY_COMPARE_WITH_TIMEOUT(lastSource->stops, 1, 5000);

    // Updates are stopped before the position is written, and all four fields are replaced.
    QCOMPARE(atStop.y, 48.0 + 7.038 / 60.0);
    const Location location = locationOf(logger);
    QCOMPARE(location.x, 13.4);
    QCOMPARE(location.y, 52.5);
    QCOMPARE(location.z, 34.0);
    QCOMPARE(location.accuracy, 12.0f);

    // A stopped source delivers nothing more: a later fix does not reach the profile.
    QSignalSpy more(lastSource.data(), &QGeoPositionInfoSource::positionUpdated);
    lastSource->feed(newYork);
    QVERIFY(!more.wait(500));
    QCOMPARE(locationOf(logger).y, 52.5);
    QCOMPARE(lastSource->starts, 1);
}

void tst_LocationTracking::invalidUpdateIsIgnored()
{
    KelzoLogger logger(platform);
    logger.positionTracker().startLocationTracking();
    QVERIFY(lastSource);

    logger.positionTracker().positionUpdated(QGeoPositionInfo());
    QGeoPositionInfo noCoordinate;
    noCoordinate.setTimestamp(QDateTime::currentDateTimeUtc());
    logger.positionTracker().positionUpdated(noCoordinate);
    QCOMPARE(lastSource->stops, 0);
    QCOMPARE(locationOf(logger).y, 0.0);

    // Updates still run: the next real fix arrives and is written.
    lastSource->setUserEquivalentRangeError(5.0);
    lastSource->feed(munich);
    QTRY_COMPARE_WITH_TIMEOUT(lastSource->stops, 1, 5000);
    QCOMPARE(locationOf(logger).x, 11.0 + 31.0 / 60.0);
}

void tst_LocationTracking::secondStartKeepsTheSource()
{
    KelzoLogger logger(platform);
    logger.positionTracker().startLocationTracking();
    QPointer<FedNmeaSource> first = lastSource;
    QVERIFY(first);

    // While updating.
    logger.positionTracker().startLocationTracking();
    QCOMPARE(factoryCalls, 1);
    QCOMPARE(first->starts, 1);

    // After the first fix.
    first->feed(munich);
    QTRY_COMPARE_WITH_TIMEOUT(first->stops, 1, 5000);
    logger.positionTracker().startLocationTracking();
    QCOMPARE(factoryCalls, 1);
    QCOMPARE(first->starts, 1);
    QCOMPARE(logger.positionTracker().currentPositionSource(), first.data());

    // The tracker owns the source; the guarded reference does not dangle after it is gone.
    delete first.data();
    QVERIFY(!logger.positionTracker().currentPositionSource());
}

void tst_LocationTracking::sessionStartKeepsTheFix()
{
    ScriptedSystemFacts facts(platform);
    platform.setConnection(BearerEthernet);
    KelzoLogger logger(platform);
    logger.initializeProfile(QStringLiteral("key-1"));
    QVERIFY(lastSource);
    lastSource->setUserEquivalentRangeError(5.0);
    lastSource->feed(munich);
    QTRY_COMPARE_WITH_TIMEOUT(lastSource->stops, 1, 5000);

    // The next start fills every other field again; the stopped source sends no fix, so the one
    // the profile has must stay.
    logger.initializeProfile(QStringLiteral("key-2"));
    QCOMPARE(logger.profile().copy().ApplicationId, QStringLiteral("key-2"));
    const Location location = locationOf(logger);
    QCOMPARE(location.x, 11.0 + 31.0 / 60.0);
    QCOMPARE(location.y, 48.0 + 7.038 / 60.0);
    QCOMPARE(location.z, 545.4);
    QCOMPARE(location.accuracy, 9.0f);
    QCOMPARE(factoryCalls, 1);
}

void tst_LocationTracking::fixWithoutAltitudeOrAccuracy_data()
{
    QTest::addColumn<bool>("asSeed");
    QTest::newRow("as update") << false;
    QTest::newRow("as last known position") << true;
}

void tst_LocationTracking::fixWithoutAltitudeOrAccuracy()
{
    QFETCH(bool, asSeed);
    // No altitude field, and no range error set, so Qt reports NaN for altitude and accuracy.
    const QByteArray noAltitude = fix("123519.00", "5230.000,N", "01324.000,E", "1.2", "");

    KelzoLogger logger(platform);
    QGeoPositionInfo reported;
    if (asSeed) {
        nextSource = sourceThatKnows(noAltitude, 0);
        QVERIFY(nextSource);
        reported = nextSource->lastKnownPosition();
        logger.positionTracker().startLocationTracking();
    } else {
        logger.positionTracker().startLocationTracking();
        QVERIFY(lastSource);
        QSignalSpy updates(lastSource.data(), &QGeoPositionInfoSource::positionUpdated);
        lastSource->feed(noAltitude);
        QVERIFY(updates.wait(5000));
        reported = updates.first().first().value<QGeoPositionInfo>();
    }
    QVERIFY(reported.isValid());
    QVERIFY(std::isnan(reported.coordinate().altitude()));
    QVERIFY(std::isnan(reported.attribute(QGeoPositionInfo::HorizontalAccuracy)));

    const Location location = locationOf(logger);
    QCOMPARE(location.x, 13.4);
    QCOMPARE(location.y, 52.5);
    QCOMPARE(location.z, 0.0);
    QCOMPARE(location.accuracy, 0.0f);
    // The batch, which refuses NaN, can still be written.
    QVERIFY(!logger.viewBatch().isEmpty());
}

void tst_LocationTracking::sessionStartOnAnotherThread()
{
    // A host starts its session on a thread of its own, which ends right after.
    auto logger = std::make_unique<KelzoLogger>(platform);
    std::thread host([&logger] { logger->positionTracker().startLocationTracking(); });
    host.join();

    // The source is made on the tracker's thread, as the tracker's child, once that thread's event
    // loop runs; a second start meanwhile makes no second one.
    logger->positionTracker().startLocationTracking();
    QTRY_VERIFY_WITH_TIMEOUT(logger->positionTracker().currentPositionSource(), 5000);
    QPointer<QGeoPositionInfoSource> source = logger->positionTracker().currentPositionSource();
    QCOMPARE(source->thread(), logger->positionTracker().thread());
    QCOMPARE(source->parent(), &logger->positionTracker());
    QCOMPARE(factoryCalls, 1);
    QCOMPARE(lastSource->starts, 1);

    // Its updates arrive, and are stopped on the tracker's thread.
    QThread *stoppedOn = nullptr;
    lastSource->onStop = [&stoppedOn] { stoppedOn = QThread::currentThread(); };
    lastSource->feed(berlin);
    QTRY_COMPARE_WITH_TIMEOUT(lastSource->stops, 1, 5000);
    QCOMPARE(stoppedOn, logger->positionTracker().thread());
    QCOMPARE(locationOf(*logger).y, 52.5);
    QCOMPARE(locationOf(*logger).x, 13.4);

    // It goes with the logger.
    logger.reset();
    QVERIFY(source.isNull());
}

QTEST_GUILESS_MAIN(tst_LocationTracking)
#include "tst_locationtracking.moc"
