#include "deviceprobes.h"
#include "systemfacts.h"
#include "scriptedsystemfacts.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QtTest>

#if QT_VERSION_MAJOR == 5
#include <QDeviceInfo>
#include <QNetworkInfo>
#else
#include <QFile>
#include <QSysInfo>
#endif

Q_DECLARE_METATYPE(NetworkStatus)

class tst_DeviceProbes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void hashedDeviceId_data();
    void hashedDeviceId();
    void readDeviceInfo_data();
    void readDeviceInfo();
    void readOperatorFacts_data();
    void readOperatorFacts();
    void roamingOnlyForRoamingStatus_data();
    void roamingOnlyForRoamingStatus();
    void realProviderOnThisMachine();

private:
    TestPlatform platform;
};

void tst_DeviceProbes::hashedDeviceId_data()
{
    QTest::addColumn<bool>("deviceAvailable");
    QTest::addColumn<QString>("imei");
    QTest::addColumn<QString>("expected");

    QTest::newRow("fifteen-digit IMEI") << true << QStringLiteral("490154203237518")
                                        << QStringLiteral("0eaed834a1e6f4b2bf0c024e0013dea1");
    QTest::newRow("no IMEI: digest of empty input") << true << QString()
                                                    << QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
    QTest::newRow("spaces are not trimmed") << true << QStringLiteral(" 490154203237518 ")
                                            << QStringLiteral("7db5ab76e4b775290347ee0c542e4890");
    QTest::newRow("separators are hashed as given") << true << QStringLiteral("35-209900-176148-1")
                                                    << QStringLiteral("cd4bb0aca4cf1c03dad74b6e3a663ed3");
    QTest::newRow("device object unavailable") << false << QStringLiteral("490154203237518") << QString();
}

void tst_DeviceProbes::hashedDeviceId()
{
    QFETCH(bool, deviceAvailable);
    QFETCH(QString, imei);
    QFETCH(QString, expected);

    ScriptedAnswers answers;
    answers.deviceAvailable = deviceAvailable;
    answers.imei = imei;
    ScriptedSystemFacts facts(platform, answers);

    const QString id = ::hashedDeviceId(platform.systemFacts());
    QCOMPARE(id, expected);
    QCOMPARE(facts.liveObjects, 0);
}

void tst_DeviceProbes::readDeviceInfo_data()
{
    QTest::addColumn<bool>("deviceAvailable");
    QTest::addColumn<QStringList>("answered"); // manufacturer, model, product, OS version
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QStringList>("queries");

    const QStringList acme{QStringLiteral("Acme"), QStringLiteral("X1"), QStringLiteral("X1 Pro"),
                           QStringLiteral("12.1")};
    const QStringList allQueries{QStringLiteral("device"), QStringLiteral("manufacturer"),
                                 QStringLiteral("model"), QStringLiteral("productName"),
                                 QStringLiteral("device"), QStringLiteral("osVersion")};

    QTest::newRow("all four reported") << true << acme << acme << allQueries;
    QTest::newRow("empty answers pass on") << true << QStringList{QString(), QString(), QString(), QString()}
                                           << QStringList{QString(), QString(), QString(), QString()}
                                           << allQueries;
    QTest::newRow("device object unavailable")
        << false << acme << QStringList{QString(), QString(), QString(), QString()}
        << QStringList{QStringLiteral("device")};
}

void tst_DeviceProbes::readDeviceInfo()
{
    QFETCH(bool, deviceAvailable);
    QFETCH(QStringList, answered);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, queries);

    ScriptedAnswers answers;
    answers.deviceAvailable = deviceAvailable;
    answers.manufacturer = answered.at(0);
    answers.model = answered.at(1);
    answers.productName = answered.at(2);
    answers.operatingSystemVersion = answered.at(3);
    answers.imei = QStringLiteral("490154203237518");
    answers.firmwareVersion = QStringLiteral("2.1");
    ScriptedSystemFacts facts(platform, answers);

    const DeviceIdentity identity = ::readDeviceInfo(platform.systemFacts());
    QCOMPARE(identity.manufacturer, expected.at(0));
    QCOMPARE(identity.model, expected.at(1));
    QCOMPARE(identity.productName, expected.at(2));
    QCOMPARE(identity.operatingSystemVersion, expected.at(3));
    // The operating-system version is the last read, and a missing device object stops at once.
    QCOMPARE(facts.queries, queries);
    QCOMPARE(facts.liveObjects, 0);

    facts.queries.clear();
    QCOMPARE(operatingSystemVersion(platform.systemFacts()), expected.at(3));
    QCOMPARE(facts.liveObjects, 0);
}

void tst_DeviceProbes::readOperatorFacts_data()
{
    QTest::addColumn<bool>("networkAvailable");
    QTest::addColumn<QStringList>("answered"); // network name, country code, network code
    QTest::addColumn<QStringList>("expected");

    const QStringList unknown{QStringLiteral("Unknown"), QStringLiteral("Unknown"), QStringLiteral("Unknown")};

    QTest::newRow("home network") << true
                                  << QStringList{QStringLiteral("Telekom.de"), QStringLiteral("262"), QStringLiteral("01")}
                                  << QStringList{QStringLiteral("Telekom.de"), QStringLiteral("262"), QStringLiteral("01")};
    QTest::newRow("empty name overwrites Unknown")
        << true << QStringList{QString(), QStringLiteral("262"), QStringLiteral("01")}
        << QStringList{QString(), QStringLiteral("262"), QStringLiteral("01")};
    QTest::newRow("all answers empty") << true << QStringList{QString(), QString(), QString()}
                                       << QStringList{QString(), QString(), QString()};
    QTest::newRow("codes passed on unconverted")
        << true << QStringList{QStringLiteral(" Op "), QStringLiteral("0262"), QStringLiteral("1")}
        << QStringList{QStringLiteral(" Op "), QStringLiteral("0262"), QStringLiteral("1")};
    QTest::newRow("network object unavailable")
        << false << QStringList{QStringLiteral("Telekom.de"), QStringLiteral("262"), QStringLiteral("01")}
        << unknown;
}

void tst_DeviceProbes::readOperatorFacts()
{
    QFETCH(bool, networkAvailable);
    QFETCH(QStringList, answered);
    QFETCH(QStringList, expected);

    ScriptedAnswers answers;
    answers.networkAvailable = networkAvailable;
    answers.networkName = answered.at(0);
    answers.mobileCountryCode = answered.at(1);
    answers.mobileNetworkCode = answered.at(2);
    answers.networkStatus = NetworkStatus::Roaming;
    ScriptedSystemFacts facts(platform, answers);

    const OperatorFacts result = ::readOperatorFacts(platform.systemFacts());
    QCOMPARE(result.operatorName, expected.at(0));
    QCOMPARE(result.mobileCountryCode, expected.at(1));
    QCOMPARE(result.mobileNetworkCode, expected.at(2));
    // Roaming is reported whenever the service can be asked; the unavailable case keeps false.
    QCOMPARE(result.isRoaming, networkAvailable);
    QCOMPARE(facts.liveObjects, 0);
}

void tst_DeviceProbes::roamingOnlyForRoamingStatus_data()
{
    QTest::addColumn<NetworkStatus>("status");
    QTest::addColumn<bool>("roaming");

    QTest::newRow("UnknownStatus") << NetworkStatus::UnknownStatus << false;
    QTest::newRow("NoNetworkAvailable") << NetworkStatus::NoNetworkAvailable << false;
    QTest::newRow("EmergencyOnly") << NetworkStatus::EmergencyOnly << false;
    QTest::newRow("Searching") << NetworkStatus::Searching << false;
    QTest::newRow("Busy") << NetworkStatus::Busy << false;
    QTest::newRow("Denied") << NetworkStatus::Denied << false;
    QTest::newRow("HomeNetwork") << NetworkStatus::HomeNetwork << false;
    QTest::newRow("Roaming") << NetworkStatus::Roaming << true;
}

void tst_DeviceProbes::roamingOnlyForRoamingStatus()
{
    QFETCH(NetworkStatus, status);
    QFETCH(bool, roaming);

    ScriptedAnswers answers;
    answers.networkStatus = status;
    ScriptedSystemFacts facts(platform, answers);

    QCOMPARE(::readOperatorFacts(platform.systemFacts()).isRoaming, roaming);
}

void tst_DeviceProbes::realProviderOnThisMachine()
{
    platform.setSystemFacts(nullptr);

    const QString id = ::hashedDeviceId(platform.systemFacts());
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(id).hasMatch(), qPrintable(id));

#if QT_VERSION_MAJOR == 5
    // What the probes report is what QtSystemInfo answers here, whatever that is.
    QDeviceInfo device;
    const QString imei = device.imei(0);
    QCOMPARE(id, QString::fromLatin1(QCryptographicHash::hash(imei.toLatin1(), QCryptographicHash::Md5).toHex()));
    if (imei.isEmpty())
        QCOMPARE(id, QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));

    const DeviceIdentity identity = ::readDeviceInfo(platform.systemFacts());
    QCOMPARE(identity.manufacturer, device.manufacturer());
    QCOMPARE(identity.model, device.model());
    QCOMPARE(identity.productName, device.productName());
    QCOMPARE(identity.operatingSystemVersion, device.version(QDeviceInfo::Os));

    QNetworkInfo network;
    const OperatorFacts facts = ::readOperatorFacts(platform.systemFacts());
    QCOMPARE(facts.operatorName, network.networkName(QNetworkInfo::GsmMode, 0));
    QCOMPARE(facts.mobileCountryCode, network.currentMobileCountryCode(0));
    QCOMPARE(facts.mobileNetworkCode, network.currentMobileNetworkCode(0));
    QCOMPARE(facts.isRoaming, network.networkStatus(QNetworkInfo::GsmMode, 0) == QNetworkInfo::Roaming);
#else
    // Qt 6 has no QtSystemInfo: the device facts are QSysInfo's and the DMI files', whatever this
    // machine has of them. The cellular facts need a ModemManager on the system bus; the D-Bus
    // suite drives them against one.
    const auto dmi = [](const char *name) {
        QFile file(QStringLiteral("/sys/class/dmi/id/") + QLatin1String(name));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
    };
    const DeviceIdentity identity = ::readDeviceInfo(platform.systemFacts());
    QCOMPARE(identity.manufacturer, dmi("sys_vendor"));
    QCOMPARE(identity.model, dmi("product_name"));
    QCOMPARE(identity.productName, QSysInfo::prettyProductName());
    QCOMPARE(identity.operatingSystemVersion, QSysInfo::productVersion());
    QVERIFY(!identity.productName.isEmpty());
#endif
}

QTEST_GUILESS_MAIN(tst_DeviceProbes)
#include "tst_deviceprobes.moc"
