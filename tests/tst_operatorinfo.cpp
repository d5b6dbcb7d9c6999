#include "kelzologger.h"
#include "privatesystembus.h"
#include "scriptedsystemfacts.h"
#include "testplatform.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

// The operator fields as session start copies them into the profile: reset at every
// start, then filled from the network-information service.

class tst_OperatorInfo : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void refreshedAtEverySessionStart();
    void systemPlatformWithoutModem();

private:
    TestPlatform platform;
    PrivateSystemBus bus;
    QString busError;
};

namespace {

struct Operator
{
    QString name, sim, country, network;
    bool roaming;
};

Operator operatorOf(const KelzoLogger &logger)
{
    const KelzoProfile p = logger.profile().copy();
    return {p.OperatorName, p.SIM, p.CountryISO, p.Operator, p.IsRoaming};
}

} // namespace

void tst_OperatorInfo::initTestCase()
{
    platform.setConnection(BearerEthernet);
    // The system bus of this process is one with no service on it, before anything asks for it.
    const QByteArray address = bus.start(&busError);
    if (!address.isEmpty())
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);
}

void tst_OperatorInfo::cleanupTestCase()
{
}

void tst_OperatorInfo::refreshedAtEverySessionStart()
{
    ScriptedAnswers answers;
    answers.networkName = QStringLiteral("Telekom.de");
    answers.mobileCountryCode = QStringLiteral("262");
    answers.mobileNetworkCode = QStringLiteral("01");
    answers.networkStatus = NetworkStatus::Roaming;
    ScriptedSystemFacts facts(platform, answers);

    KelzoLogger logger(platform);
    logger.settings().setFindLocation(false);

    logger.initializeProfile(QStringLiteral("key"));
    Operator op = operatorOf(logger);
    QCOMPARE(op.name, QStringLiteral("Telekom.de"));
    QCOMPARE(op.sim, QStringLiteral("Telekom.de"));
    QCOMPARE(op.country, QStringLiteral("262"));
    QCOMPARE(op.network, QStringLiteral("01"));
    QVERIFY(op.roaming);

    // The service is gone: the previous start's values do not linger, the defaults stand.
    facts.answers.networkAvailable = false;
    logger.initializeProfile(QStringLiteral("key"));
    op = operatorOf(logger);
    QCOMPARE(op.name, QStringLiteral("Unknown"));
    QCOMPARE(op.sim, QStringLiteral("Unknown"));
    QCOMPARE(op.country, QStringLiteral("Unknown"));
    QCOMPARE(op.network, QStringLiteral("Unknown"));
    QVERIFY(!op.roaming);

    // Back, at home, with no network name: the empty name replaces "Unknown" in both keys.
    facts.answers.networkAvailable = true;
    facts.answers.networkName = QString();
    facts.answers.networkStatus = NetworkStatus::HomeNetwork;
    logger.initializeProfile(QStringLiteral("key"));
    op = operatorOf(logger);
    QCOMPARE(op.name, QString());
    QCOMPARE(op.sim, QString());
    QCOMPARE(op.country, QStringLiteral("262"));
    QCOMPARE(op.network, QStringLiteral("01"));
    QVERIFY(!op.roaming);
    QCOMPARE(facts.liveObjects, 0);
}

void tst_OperatorInfo::systemPlatformWithoutModem()
{
    if (busError.startsWith(QLatin1String("dbus-daemon cannot be started")))
        QSKIP(qPrintable(busError));
    QVERIFY2(busError.isEmpty(), qPrintable(busError));

    // A machine without a modem: a system bus with neither ModemManager (Qt 6) nor oFono (Qt 5's
    // QtSystemInfo) on it. The network information is had and knows no operator, so both Qt
    // versions send the empty text in all four keys; "Unknown" would say the service could not be
    // had at all.
    platform.setSystemFacts(nullptr);
    KelzoLogger logger(platform);
    logger.settings().setFindLocation(false);
    logger.initializeProfile(QStringLiteral("key"));

    const QJsonObject batch = QJsonDocument::fromJson(logger.viewBatch().toUtf8()).object();
    for (const char *key : {"CountryISO", "Operator", "OperatorName", "SIM"}) {
        const QJsonValue value = batch.value(QLatin1String(key));
        QVERIFY2(value.isString(), key);
        QCOMPARE(value.toString(), QString());
    }
    QCOMPARE(batch.value(QStringLiteral("IsRoaming")), QJsonValue(false));
}

QTEST_GUILESS_MAIN(tst_OperatorInfo)
#include "tst_operatorinfo.moc"
