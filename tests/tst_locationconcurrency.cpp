#include "kelzologger.h"
#include "systemplatform.h"

#include <QGeoCoordinate>
#include <QGeoPositionInfo>
#include <QtTest>

#include <atomic>
#include <thread>

// Position updates write the profile's four location fields while delivery threads copy the
// profile; a copy must hold all four old values or all four new ones.

class tst_LocationConcurrency : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void profileCopyNeverHoldsHalfALocation();
};

namespace {

QGeoPositionInfo position(double latitude, double longitude, double altitude, double accuracy)
{
    QGeoPositionInfo info(QGeoCoordinate(latitude, longitude, altitude), QDateTime::currentDateTimeUtc());
    info.setAttribute(QGeoPositionInfo::HorizontalAccuracy, accuracy);
    return info;
}

enum class Seen { Initial, First, Second, Torn };

Seen classify(const KelzoProfile &p)
{
    if (p.LocationX == 0.0 && p.LocationY == 0.0 && p.LocationZ == 0.0 && p.LocationAccuracy == 0.0f)
        return Seen::Initial;
    if (p.LocationX == 2.0 && p.LocationY == 1.0 && p.LocationZ == 3.0 && p.LocationAccuracy == 4.0f)
        return Seen::First;
    if (p.LocationX == 20.25 && p.LocationY == -10.5 && p.LocationZ == 300.0 && p.LocationAccuracy == 40.0f)
        return Seen::Second;
    return Seen::Torn;
}

} // namespace

void tst_LocationConcurrency::profileCopyNeverHoldsHalfALocation()
{
    // Nothing here asks the platform: the system one will do.
    KelzoLogger logger(systemPlatform());
    const QGeoPositionInfo first = position(1.0, 2.0, 3.0, 4.0);
    const QGeoPositionInfo second = position(-10.5, 20.25, 300.0, 40.0);
    constexpr int writes = 20000;

    std::atomic<bool> writing{true};
    std::atomic<int> torn{0};
    std::atomic<int> copies{0};
    std::atomic<int> written{0};

    std::thread writer([&] {
        for (int i = 0; i < writes; ++i) {
            logger.positionTracker().positionUpdated(i % 2 ? second : first);
            written.fetch_add(1, std::memory_order_relaxed);
        }
        writing.store(false);
    });
    std::thread reader([&] {
        // Keep copying until the writer is done, and at least a little while after it began.
        while (writing.load() || copies.load() < 100) {
            if (classify(logger.profile().copy()) == Seen::Torn)
                torn.fetch_add(1);
            copies.fetch_add(1);
        }
    });
    writer.join();
    reader.join();

    QCOMPARE(written.load(), writes);
    QVERIFY(copies.load() >= 100);
    QCOMPARE(torn.load(), 0);
    // The last write was the second position.
    QCOMPARE(classify(logger.profile().copy()), Seen::Second);
}

QTEST_GUILESS_MAIN(tst_LocationConcurrency)
#include "tst_locationconcurrency.moc"
