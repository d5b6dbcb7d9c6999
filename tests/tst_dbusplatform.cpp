// The Qt 6 platform back-ends against system services on a private bus: a dbus-daemon of our own,
// selected through DBUS_SYSTEM_BUS_ADDRESS, with a NetworkManager and a ModemManager written here.
// Qt's real networkmanager plugin and our ModemManager client talk to them as they would to the
// real services, so every row of the connection and operator tables goes through D-Bus.

#include "connectionmonitor.h"
#include "connectioncodes.h"
#include "wireformat.h"
#include "deviceprobes.h"
#include "systemfacts.h"
#include "systemplatform.h"
#include "privatesystembus.h"

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QNetworkInformation>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <mutex>

using InterfaceProperties = QMap<QString, QVariantMap>;
using ManagedObjects = QMap<QDBusObjectPath, InterfaceProperties>;
Q_DECLARE_METATYPE(InterfaceProperties)
Q_DECLARE_METATYPE(ManagedObjects)

namespace {

// The system platform's connection as a logger sees it once a session start has begun following
// it.
const ConnectionMonitor &followedConnection()
{
    static ConnectionMonitor monitor;
    monitor.start(systemPlatform());
    return monitor;
}

const QString nmService = QStringLiteral("org.freedesktop.NetworkManager");
const QString nmPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString mmService = QStringLiteral("org.freedesktop.ModemManager1");
const QString mmPath = QStringLiteral("/org/freedesktop/ModemManager1");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString modemInterface = QStringLiteral("org.freedesktop.ModemManager1.Modem");
const QString modem3gppInterface = QStringLiteral("org.freedesktop.ModemManager1.Modem.Modem3gpp");

// NMDeviceType values.
enum : uint { NmUnknown = 0, NmEthernet = 1, NmWifi = 2, NmBluetooth = 5, NmModem = 8, NmWimax = 9, NmGeneric = 14, NmTun = 16 };

// MMModemAccessTechnology bits.
enum : uint {
    MmGsm = 1u << 1, MmGsmCompact = 1u << 2, MmGprs = 1u << 3, MmEdge = 1u << 4, MmUmts = 1u << 5,
    MmHsdpa = 1u << 6, MmHsupa = 1u << 7, MmHspa = 1u << 8, MmHspaPlus = 1u << 9, Mm1xRtt = 1u << 10,
    MmEvdo0 = 1u << 11, MmEvdoA = 1u << 12, MmEvdoB = 1u << 13, MmLte = 1u << 14, Mm5gNr = 1u << 15,
    MmPots = 1u << 0,
};

struct FakeModem
{
    QString imei;
    QString operatorName;
    QString operatorCode;
    uint registrationState = 1;
    uint accessTechnologies = 0;
};

/**
 * NetworkManager and ModemManager as far as Qt's plugin and our client ask them: the manager's
 * State, Connectivity and PrimaryConnection, each active connection's Devices, each device's
 * DeviceType; ModemManager's managed objects. Calls arrive on QtDBus's threads, so the state is
 * guarded; a "hung" ModemManager takes calls and never answers, a "late" one answers each
 * lateAnswerMsecs after it came in, from the services' own thread. A "slow" one answers only once
 * the application's thread has been seen to run its event loop after the call came in (its timer
 * ticks, setApplicationTicks()), so it answers in time only a caller that did not wait for it.
 */
class FakeServices final : public QDBusVirtualObject
{
public:
    enum class ModemManagerMode { Answers, Hung, Late, Slow };
    static constexpr int lateAnswerMsecs = 2000;
    static constexpr int ticksBeforeSlowAnswer = 3;

    QString introspect(const QString &path) const override
    {
        if (path.startsWith(nmPath + QLatin1String("/ActiveConnection/"))) {
            return QStringLiteral("<interface name=\"org.freedesktop.NetworkManager.Connection.Active\">"
                                  "<property name=\"Devices\" type=\"ao\" access=\"read\"/></interface>");
        }
        if (path.startsWith(nmPath + QLatin1String("/Devices/"))) {
            return QStringLiteral("<interface name=\"org.freedesktop.NetworkManager.Device\">"
                                  "<property name=\"DeviceType\" type=\"u\" access=\"read\"/>"
                                  "<property name=\"Metered\" type=\"u\" access=\"read\"/></interface>");
        }
        if (path == nmPath) {
            return QStringLiteral("<interface name=\"org.freedesktop.NetworkManager\">"
                                  "<property name=\"State\" type=\"u\" access=\"read\"/>"
                                  "<property name=\"Connectivity\" type=\"u\" access=\"read\"/>"
                                  "<property name=\"PrimaryConnection\" type=\"o\" access=\"read\"/></interface>");
        }
        return QString();
    }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const QString path = message.path();
        std::unique_lock<std::mutex> lock(mutex);
        if (path.startsWith(mmPath)) {
            ++modemManagerCalls;
            if (modemManagerMode == ModemManagerMode::Hung)
                return true; // taken, never answered
            if (message.member() == QLatin1String("GetManagedObjects")) {
                const QDBusMessage reply = message.createReply(QVariant::fromValue(managedObjects()));
                const ModemManagerMode mode = modemManagerMode;
                lock.unlock();
                if (mode == ModemManagerMode::Late)
                    answerLater(reply, connection);
                else if (mode == ModemManagerMode::Slow)
                    answerOnceApplicationRan(reply, connection);
                else
                    connection.send(reply);
                return true;
            }
            return false;
        }
        if (message.interface() != propertiesInterface)
            return false;
        const QVariantMap properties = nmProperties(path);
        QDBusMessage reply;
        if (message.member() == QLatin1String("GetAll")) {
            reply = message.createReply(QVariant::fromValue(properties));
        } else if (message.member() == QLatin1String("Get") && message.arguments().size() == 2) {
            const QString name = message.arguments().at(1).toString();
            if (!properties.contains(name))
                return false;
            reply = message.createReply(QVariant::fromValue(QDBusVariant(properties.value(name))));
        } else {
            return false;
        }
        lock.unlock();
        connection.send(reply);
        return true;
    }

    /// Makes a device of the given type the primary connection's, under a path never used before,
    /// so that the change is a change of PrimaryConnection, as NetworkManager reports it.
    QString makePrimary(uint deviceType)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++serial;
        primary = serial;
        deviceTypes.insert(serial, deviceType);
        return primaryPath();
    }

    QString noPrimary()
    {
        std::lock_guard<std::mutex> lock(mutex);
        primary = 0;
        return primaryPath();
    }

    void setModems(const QMap<QString, FakeModem> &modems)
    {
        std::lock_guard<std::mutex> lock(mutex);
        this->modems = modems;
    }

    void setModemManagerMode(ModemManagerMode mode)
    {
        std::lock_guard<std::mutex> lock(mutex);
        modemManagerMode = mode;
    }

    int modemManagerCallCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return modemManagerCalls;
    }

    /// Late and slow answers not sent yet.
    int lateAnswersPending()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lateAnswersDue;
    }

    /// The tick count of a timer on the application's thread, read by the slow mode.
    void setApplicationTicks(const std::atomic<int> *ticks)
    {
        std::lock_guard<std::mutex> lock(mutex);
        applicationTicks = ticks;
    }

    /// Slow answers sent after the application's thread ticked while they were outstanding.
    int answersWhileApplicationRan()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return answeredWhileApplicationRan;
    }

private:
    void answerOnceApplicationRan(const QDBusMessage &reply, const QDBusConnection &connection)
    {
        const std::atomic<int> *ticks = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++lateAnswersDue;
            ticks = applicationTicks;
        }
        const int ticksAtCall = ticks->load();
        QMetaObject::invokeMethod(
            this,
            [this, reply, connection, ticks, ticksAtCall] {
                auto *poll = new QTimer(this);
                auto *waited = new QElapsedTimer;
                waited->start();
                connect(poll, &QTimer::timeout, this, [=] {
                    const bool ran = ticks->load() - ticksAtCall >= ticksBeforeSlowAnswer;
                    // A caller that blocks its thread never lets it tick in time; it is answered
                    // all the same, so that no answer is left for the end of the services' thread.
                    if (!ran && waited->elapsed() < lateAnswerMsecs)
                        return;
                    connection.send(reply);
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        --lateAnswersDue;
                        answeredWhileApplicationRan += ran ? 1 : 0;
                    }
                    delete waited;
                    poll->deleteLater();
                    poll->stop();
                });
                poll->start(1);
            },
            Qt::QueuedConnection);
    }

    void answerLater(const QDBusMessage &reply, const QDBusConnection &connection)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++lateAnswersDue;
        }
        // The timer runs on the thread this object lives on, which runs an event loop.
        QMetaObject::invokeMethod(
            this,
            [this, reply, connection] {
                QTimer::singleShot(lateAnswerMsecs, this, [this, reply, connection] {
                    connection.send(reply);
                    std::lock_guard<std::mutex> lock(mutex);
                    --lateAnswersDue;
                });
            },
            Qt::QueuedConnection);
    }

    QString primaryPath() const
    {
        return primary ? nmPath + QStringLiteral("/ActiveConnection/") + QString::number(primary)
                       : QStringLiteral("/");
    }

    QVariantMap nmProperties(const QString &path) const
    {
        if (path == nmPath) {
            return {{QStringLiteral("State"), 70u}, // connected, global
                    {QStringLiteral("Connectivity"), 4u},
                    {QStringLiteral("PrimaryConnection"), QVariant::fromValue(QDBusObjectPath(primaryPath()))}};
        }
        const QString active = nmPath + QStringLiteral("/ActiveConnection/");
        if (path.startsWith(active)) {
            const QList<QDBusObjectPath> devices{QDBusObjectPath(nmPath + QStringLiteral("/Devices/") + path.mid(active.size()))};
            return {{QStringLiteral("Devices"), QVariant::fromValue(devices)}};
        }
        const QString device = nmPath + QStringLiteral("/Devices/");
        if (path.startsWith(device)) {
            return {{QStringLiteral("DeviceType"), deviceTypes.value(path.mid(device.size()).toInt(), NmUnknown)},
                    {QStringLiteral("Metered"), 0u}};
        }
        return {};
    }

    ManagedObjects managedObjects() const
    {
        ManagedObjects objects;
        for (auto it = modems.cbegin(); it != modems.cend(); ++it) {
            InterfaceProperties interfaces;
            interfaces.insert(modemInterface, {{QStringLiteral("AccessTechnologies"), it->accessTechnologies},
                                               {QStringLiteral("EquipmentIdentifier"), it->imei}});
            interfaces.insert(modem3gppInterface, {{QStringLiteral("Imei"), it->imei},
                                                   {QStringLiteral("OperatorName"), it->operatorName},
                                                   {QStringLiteral("OperatorCode"), it->operatorCode},
                                                   {QStringLiteral("RegistrationState"), it->registrationState}});
            objects.insert(QDBusObjectPath(mmPath + QStringLiteral("/Modem/") + it.key()), interfaces);
        }
        return objects;
    }

    std::mutex mutex; // guards everything below
    int serial = 0;
    int primary = 0;
    QMap<int, uint> deviceTypes;
    QMap<QString, FakeModem> modems;
    ModemManagerMode modemManagerMode = ModemManagerMode::Answers;
    int modemManagerCalls = 0;
    int lateAnswersDue = 0;
    const std::atomic<int> *applicationTicks = nullptr;
    int answeredWhileApplicationRan = 0;
};

FakeModem homeModem()
{
    FakeModem modem;
    modem.imei = QStringLiteral("490154203237518");
    modem.operatorName = QStringLiteral("Kelzo Mobile");
    modem.operatorCode = QStringLiteral("26201");
    modem.registrationState = 1;
    modem.accessTechnologies = MmLte;
    return modem;
}

QString md5Hex(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toLatin1(), QCryptographicHash::Md5).toHex());
}

} // namespace

class tst_DBusPlatform : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void networkManagerPluginIsTheBackend();
    void connectionTable_data();
    void connectionTable();
    void cellularTechnologyChangesWithoutMediumChange();
    void modemChangesNeverStallTheApplicationThread();
    void operatorTable_data();
    void operatorTable();
    void lowestModemPathWins();
    void imeiFromModemManager_data();
    void imeiFromModemManager();
    void modemManagerThatDoesNotAnswerInTime_data();
    void modemManagerThatDoesNotAnswerInTime();
    void modemManagerNotOnTheBus();

private:
    void emitNetworkManagerChange(const QString &primaryPath);
    void emitModemChange();
    void emitModemPropertyChange(const QString &path, const QString &interface, const QString &name,
                                 const QVariant &value);
    void setModemManagerOnBus(bool present);
    /// Makes the primary connection one of the given device type (and modem technology) and waits
    /// until the probes answer the expected pair.
    bool switchTo(uint deviceType, uint accessTechnologies, int code, const QString &text);

    PrivateSystemBus bus;
    QThread servicesThread;
    FakeServices *services = nullptr;
    QDBusConnection servicesBus{QString()};
    bool modemManagerOnBus = false;
    std::atomic<int> applicationTicks{0}; // outlives every slow answer the services may still send
};

void tst_DBusPlatform::initTestCase()
{
    qDBusRegisterMetaType<InterfaceProperties>();
    qDBusRegisterMetaType<ManagedObjects>();

    QString error;
    const QByteArray address = bus.start(&error);
    if (address.isEmpty() && error.startsWith(QLatin1String("dbus-daemon cannot be started")))
        QSKIP(qPrintable(error));
    QVERIFY2(!address.isEmpty(), qPrintable(error));

    // Before anything in this process asks for the system bus.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);

    // The services answer on a thread of their own: Qt's plugin makes blocking calls from this one.
    // Registered first: QtDBus gives the object a helper child, which then moves with it.
    services = new FakeServices;
    services->setApplicationTicks(&applicationTicks);
    servicesBus = QDBusConnection::connectToBus(QString::fromLatin1(address), QStringLiteral("kelzo-fake-services"));
    QVERIFY(servicesBus.isConnected());
    QVERIFY(servicesBus.registerVirtualObject(QStringLiteral("/org/freedesktop"), services, QDBusConnection::SubPath));
    services->moveToThread(&servicesThread);
    servicesThread.start();
    services->makePrimary(NmEthernet);
    QVERIFY(servicesBus.registerService(nmService));
    setModemManagerOnBus(true);
}

void tst_DBusPlatform::cleanupTestCase()
{
    if (servicesBus.isConnected()) {
        servicesBus.unregisterObject(QStringLiteral("/org/freedesktop"), QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus(servicesBus.name());
    }
    servicesThread.quit();
    servicesThread.wait(10000);
    delete services;
    bus.stop();
}

void tst_DBusPlatform::init()
{
    setModemManagerOnBus(true);
    services->setModemManagerMode(FakeServices::ModemManagerMode::Answers);
    services->setModems({{QStringLiteral("0"), homeModem()}});
}

void tst_DBusPlatform::setModemManagerOnBus(bool present)
{
    if (present == modemManagerOnBus)
        return;
    if (present)
        QVERIFY(servicesBus.registerService(mmService));
    else
        QVERIFY(servicesBus.unregisterService(mmService));
    modemManagerOnBus = present;
}

void tst_DBusPlatform::emitNetworkManagerChange(const QString &primaryPath)
{
    QDBusMessage signal = QDBusMessage::createSignal(nmPath, propertiesInterface, QStringLiteral("PropertiesChanged"));
    const QVariantMap changed{{QStringLiteral("PrimaryConnection"), QVariant::fromValue(QDBusObjectPath(primaryPath))}};
    signal << nmService << changed << QStringList();
    QVERIFY(servicesBus.send(signal));
}

void tst_DBusPlatform::emitModemChange()
{
    emitModemPropertyChange(mmPath + QStringLiteral("/Modem/0"), modemInterface,
                            QStringLiteral("AccessTechnologies"), 0u);
}

void tst_DBusPlatform::emitModemPropertyChange(const QString &path, const QString &interface, const QString &name,
                                               const QVariant &value)
{
    QDBusMessage signal = QDBusMessage::createSignal(path, propertiesInterface, QStringLiteral("PropertiesChanged"));
    signal << interface << QVariantMap{{name, value}} << QStringList();
    QVERIFY(servicesBus.send(signal));
}

bool tst_DBusPlatform::switchTo(uint deviceType, uint accessTechnologies, int code, const QString &text)
{
    FakeModem modem = homeModem();
    modem.accessTechnologies = accessTechnologies;
    services->setModems({{QStringLiteral("0"), modem}});
    emitNetworkManagerChange(services->makePrimary(deviceType));
    // A modem that comes up reports its technology, also where the medium was cellular before
    // and QNetworkInformation sees no change.
    if (deviceType == NmModem) {
        emitModemPropertyChange(mmPath + QStringLiteral("/Modem/0"), modemInterface,
                                QStringLiteral("AccessTechnologies"), accessTechnologies);
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        if (::connectionType(followedConnection()) == code && ::operatorConnectionType(followedConnection()) == text)
            return true;
        QTest::qWait(5);
    }
    return false;
}

void tst_DBusPlatform::networkManagerPluginIsTheBackend()
{
    // The first probe, on the application's thread, loads the network information.
    QCOMPARE(::connectionType(followedConnection()), int(KelzoWire::ConnectionWifi));
    QNetworkInformation *information = QNetworkInformation::instance();
    QVERIFY(information);
    QCOMPARE(information->backendName(), QStringLiteral("networkmanager"));
    QVERIFY(information->supports(QNetworkInformation::Feature::TransportMedium));
    QCOMPARE(information->transportMedium(), QNetworkInformation::TransportMedium::Ethernet);
}

void tst_DBusPlatform::connectionTable_data()
{
    QTest::addColumn<uint>("deviceType");
    QTest::addColumn<uint>("accessTechnologies");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    const int wifi = KelzoWire::ConnectionWifi, op = KelzoWire::ConnectionOperator, other = KelzoWire::ConnectionOther;
    const QString none = QStringLiteral("OTHER");
    QTest::newRow("Ethernet") << uint(NmEthernet) << 0u << wifi << none;
    QTest::newRow("WiFi") << uint(NmWifi) << 0u << wifi << none;
    QTest::newRow("Bluetooth") << uint(NmBluetooth) << 0u << wifi << none;
    QTest::newRow("WiMAX device: Qt 6 knows no medium") << uint(NmWimax) << 0u << other << none;
    QTest::newRow("generic device") << uint(NmGeneric) << 0u << other << none;
    QTest::newRow("tun device") << uint(NmTun) << 0u << other << none;
    QTest::newRow("unknown device") << uint(NmUnknown) << 0u << other << none;
    QTest::newRow("modem: GSM") << uint(NmModem) << uint(MmGsm) << op << QStringLiteral("2G");
    QTest::newRow("modem: GSM compact") << uint(NmModem) << uint(MmGsmCompact) << op << QStringLiteral("2G");
    QTest::newRow("modem: GPRS") << uint(NmModem) << uint(MmGprs) << op << QStringLiteral("2G");
    QTest::newRow("modem: EDGE") << uint(NmModem) << uint(MmEdge) << op << QStringLiteral("2G");
    QTest::newRow("modem: UMTS") << uint(NmModem) << uint(MmUmts) << op << QStringLiteral("UMTS");
    QTest::newRow("modem: HSDPA") << uint(NmModem) << uint(MmHsdpa) << op << QStringLiteral("HSPA");
    QTest::newRow("modem: HSUPA") << uint(NmModem) << uint(MmHsupa) << op << QStringLiteral("HSPA");
    QTest::newRow("modem: HSPA") << uint(NmModem) << uint(MmHspa) << op << QStringLiteral("HSPA");
    QTest::newRow("modem: HSPA+") << uint(NmModem) << uint(MmHspaPlus) << op << QStringLiteral("HSPA");
    QTest::newRow("modem: UMTS with HSDPA") << uint(NmModem) << uint(MmUmts | MmHsdpa) << op << QStringLiteral("HSPA");
    QTest::newRow("modem: 1xRTT") << uint(NmModem) << uint(Mm1xRtt) << op << QStringLiteral("CDMA");
    QTest::newRow("modem: EV-DO rev. 0") << uint(NmModem) << uint(MmEvdo0) << other << none;
    QTest::newRow("modem: EV-DO rev. A") << uint(NmModem) << uint(MmEvdoA) << other << none;
    QTest::newRow("modem: EV-DO rev. B") << uint(NmModem) << uint(MmEvdoB) << other << none;
    QTest::newRow("modem: LTE") << uint(NmModem) << uint(MmLte) << other << none;
    QTest::newRow("modem: 5G NR") << uint(NmModem) << uint(Mm5gNr) << other << none;
    QTest::newRow("modem: LTE and UMTS at once") << uint(NmModem) << uint(MmLte | MmUmts) << other << none;
    QTest::newRow("modem: POTS") << uint(NmModem) << uint(MmPots) << other << none;
    QTest::newRow("modem: technology unknown") << uint(NmModem) << 0u << other << none;
}

void tst_DBusPlatform::connectionTable()
{
    QFETCH(uint, deviceType);
    QFETCH(uint, accessTechnologies);
    QFETCH(int, code);
    QFETCH(QString, text);

    // From a state with another answer, so that the row's answer is seen to arrive.
    const bool rowIsWifi = code == KelzoWire::ConnectionWifi;
    QVERIFY(switchTo(rowIsWifi ? uint(NmModem) : uint(NmWifi), rowIsWifi ? uint(MmHspa) : 0u,
                     rowIsWifi ? int(KelzoWire::ConnectionOperator) : int(KelzoWire::ConnectionWifi),
                     rowIsWifi ? QStringLiteral("HSPA") : QStringLiteral("OTHER")));
    QVERIFY2(switchTo(deviceType, accessTechnologies, code, text),
             qPrintable(QStringLiteral("probes answer %1 / %2").arg(::connectionType(followedConnection())).arg(::operatorConnectionType(followedConnection()))));
}

void tst_DBusPlatform::cellularTechnologyChangesWithoutMediumChange()
{
    QVERIFY(switchTo(NmModem, MmUmts, KelzoWire::ConnectionOperator, QStringLiteral("UMTS")));
    FakeModem modem = homeModem();
    modem.accessTechnologies = MmHspa;
    services->setModems({{QStringLiteral("0"), modem}});
    emitModemChange();
    QTRY_COMPARE_WITH_TIMEOUT(::operatorConnectionType(followedConnection()), QStringLiteral("HSPA"), 10000);
    QCOMPARE(::connectionType(followedConnection()), int(KelzoWire::ConnectionOperator));

    // Off the modem, its changes no longer matter.
    QVERIFY(switchTo(NmWifi, MmHspa, KelzoWire::ConnectionWifi, QStringLiteral("OTHER")));
    const int calls = services->modemManagerCallCount();
    emitModemChange();
    QTest::qWait(100);
    QCOMPARE(services->modemManagerCallCount(), calls);
    QCOMPARE(::connectionType(followedConnection()), int(KelzoWire::ConnectionWifi));
}

void tst_DBusPlatform::modemChangesNeverStallTheApplicationThread()
{
    QVERIFY(switchTo(NmModem, MmUmts, KelzoWire::ConnectionOperator, QStringLiteral("UMTS")));

    // A timer of 0 ms ticks whenever this thread's event loop runs; the slow ModemManager answers
    // only after it has ticked, so a question that waits on this thread gets its answer too late.
    std::atomic<int> &ticks = applicationTicks;
    qint64 longestGap = 0;
    QElapsedTimer sinceTick;
    QTimer timer;
    timer.setInterval(0);
    connect(&timer, &QTimer::timeout, this, [&] {
        if (ticks.load() > 0)
            longestGap = std::max(longestGap, sinceTick.elapsed());
        sinceTick.start();
        ticks.fetch_add(1);
    });
    timer.start();
    services->setModemManagerMode(FakeServices::ModemManagerMode::Slow);
    const int calls = services->modemManagerCallCount();
    const int answersWhileRunning = services->answersWhileApplicationRan();

    // A modem reports its signal quality and much else, often; none of it is a change of the
    // technology. The last change is.
    const QString modem = mmPath + QStringLiteral("/Modem/0");
    const QString signalInterface = QStringLiteral("org.freedesktop.ModemManager1.Modem.Signal");
    const QString bearerInterface = QStringLiteral("org.freedesktop.ModemManager1.Bearer");
    for (int i = 0; i < 4; ++i)
        emitModemPropertyChange(modem, modemInterface, QStringLiteral("SignalQuality"), uint(40 + i));
    emitModemPropertyChange(modem, modemInterface, QStringLiteral("State"), 11);
    emitModemPropertyChange(modem, modem3gppInterface, QStringLiteral("OperatorName"), QStringLiteral("Kelzo Mobile"));
    emitModemPropertyChange(modem, modem3gppInterface, QStringLiteral("RegistrationState"), 1u);
    emitModemPropertyChange(modem, signalInterface, QStringLiteral("Rate"), 10u);
    emitModemPropertyChange(mmPath + QStringLiteral("/Bearer/0"), bearerInterface, QStringLiteral("Connected"), true);
    // The technology's name on another interface, from an object that is no modem.
    emitModemPropertyChange(mmPath + QStringLiteral("/SIM/0"), modemInterface, QStringLiteral("AccessTechnologies"),
                            uint(MmLte));
    FakeModem faster = homeModem();
    faster.accessTechnologies = MmHspa;
    services->setModems({{QStringLiteral("0"), faster}});
    emitModemPropertyChange(modem, modemInterface, QStringLiteral("AccessTechnologies"), uint(MmHspa));

    QTRY_COMPARE_WITH_TIMEOUT(::operatorConnectionType(followedConnection()), QStringLiteral("HSPA"), 10000);
    QCOMPARE(::connectionType(followedConnection()), int(KelzoWire::ConnectionOperator));
    // One question, for the one change of the technology, and this thread ran while it was out.
    QVERIFY2(services->modemManagerCallCount() == calls + 1,
             qPrintable(QStringLiteral("%1 questions; longest stall of this thread %2 ms")
                            .arg(services->modemManagerCallCount() - calls)
                            .arg(longestGap)));
    QCOMPARE(services->answersWhileApplicationRan(), answersWhileRunning + 1);

    timer.stop();
    QTRY_COMPARE_WITH_TIMEOUT(services->lateAnswersPending(), 0, 4 * FakeServices::lateAnswerMsecs);
}

void tst_DBusPlatform::operatorTable_data()
{
    QTest::addColumn<QString>("operatorName");
    QTest::addColumn<QString>("operatorCode");
    QTest::addColumn<uint>("registrationState");
    QTest::addColumn<QString>("expectedName");
    QTest::addColumn<QString>("expectedCountry");
    QTest::addColumn<QString>("expectedNetwork");
    QTest::addColumn<bool>("expectedRoaming");

    const QString name = QStringLiteral("Kelzo Mobile");
    const QString mcc = QStringLiteral("262"), mnc = QStringLiteral("01");
    const QString code = QStringLiteral("26201");
    QTest::newRow("home") << name << code << 1u << name << mcc << mnc << false;
    QTest::newRow("roaming") << name << code << 5u << name << mcc << mnc << true;
    QTest::newRow("roaming, SMS only") << name << code << 7u << name << mcc << mnc << true;
    QTest::newRow("roaming, CSFB not preferred") << name << code << 10u << name << mcc << mnc << true;
    QTest::newRow("home, SMS only") << name << code << 6u << name << mcc << mnc << false;
    QTest::newRow("home, CSFB not preferred") << name << code << 9u << name << mcc << mnc << false;
    QTest::newRow("idle") << name << code << 0u << name << mcc << mnc << false;
    QTest::newRow("searching") << name << code << 2u << name << mcc << mnc << false;
    QTest::newRow("denied") << name << code << 3u << name << mcc << mnc << false;
    QTest::newRow("unknown state") << name << code << 4u << name << mcc << mnc << false;
    QTest::newRow("emergency only") << name << code << 8u << name << mcc << mnc << false;
    QTest::newRow("attached for RLOS") << name << code << 11u << name << mcc << mnc << false;
    QTest::newRow("three-digit network code") << name << QStringLiteral("310410") << 1u << name
                                              << QStringLiteral("310") << QStringLiteral("410") << false;
    QTest::newRow("empty code and name replace Unknown") << QString() << QString() << 1u << QString()
                                                         << QString() << QString() << false;
    QTest::newRow("short code") << name << QStringLiteral("26") << 1u << name << QStringLiteral("26") << QString() << false;
}

void tst_DBusPlatform::operatorTable()
{
    QFETCH(QString, operatorName);
    QFETCH(QString, operatorCode);
    QFETCH(uint, registrationState);

    FakeModem modem = homeModem();
    modem.operatorName = operatorName;
    modem.operatorCode = operatorCode;
    modem.registrationState = registrationState;
    services->setModems({{QStringLiteral("0"), modem}});

    const OperatorFacts facts = ::readOperatorFacts(systemPlatform().systemFacts());
    QTEST(facts.operatorName, "expectedName");
    QTEST(facts.mobileCountryCode, "expectedCountry");
    QTEST(facts.mobileNetworkCode, "expectedNetwork");
    QTEST(facts.isRoaming, "expectedRoaming");
}

void tst_DBusPlatform::lowestModemPathWins()
{
    FakeModem second = homeModem();
    second.operatorName = QStringLiteral("Second");
    FakeModem tenth = homeModem();
    tenth.operatorName = QStringLiteral("Tenth");
    services->setModems({{QStringLiteral("10"), tenth}, {QStringLiteral("2"), second}});
    QCOMPARE(::readOperatorFacts(systemPlatform().systemFacts()).operatorName, QStringLiteral("Second"));
}

void tst_DBusPlatform::imeiFromModemManager_data()
{
    QTest::addColumn<bool>("withModem");
    QTest::addColumn<QString>("imei");
    QTest::newRow("modem with an IMEI") << true << QStringLiteral("490154203237518");
    QTest::newRow("modem without an IMEI") << true << QString();
    QTest::newRow("no modem: digest of empty input, empty operator") << false << QString();
}

void tst_DBusPlatform::imeiFromModemManager()
{
    QFETCH(bool, withModem);
    QFETCH(QString, imei);
    FakeModem modem = homeModem();
    modem.imei = imei;
    services->setModems(withModem ? QMap<QString, FakeModem>{{QStringLiteral("0"), modem}} : QMap<QString, FakeModem>());
    QCOMPARE(::hashedDeviceId(systemPlatform().systemFacts()), md5Hex(imei));
    if (!withModem) {
        // The network information is there and knows no operator: empty answers, as Qt 5's.
        const OperatorFacts facts = ::readOperatorFacts(systemPlatform().systemFacts());
        QCOMPARE(facts.operatorName, QString());
        QCOMPARE(facts.mobileCountryCode, QString());
        QCOMPARE(facts.mobileNetworkCode, QString());
        QCOMPARE(facts.isRoaming, false);
    }
}

void tst_DBusPlatform::modemManagerThatDoesNotAnswerInTime_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("never answers") << int(FakeServices::ModemManagerMode::Hung);
    // An answer that comes this late would be taken by a client that waited as long as D-Bus
    // itself (25 s) or anything near it.
    QTest::newRow("answers after 2 s") << int(FakeServices::ModemManagerMode::Late);
}

void tst_DBusPlatform::modemManagerThatDoesNotAnswerInTime()
{
    QFETCH(int, mode);
    services->setModemManagerMode(FakeServices::ModemManagerMode(mode));
    const int calls = services->modemManagerCallCount();

    // D-Bus would wait 25 s for an answer; each question gives up after its own short limit and
    // answers as without a modem (empty texts), also when the answer comes after all.
    const OperatorFacts facts = ::readOperatorFacts(systemPlatform().systemFacts());
    const QString id = ::hashedDeviceId(systemPlatform().systemFacts());

    QCOMPARE(services->modemManagerCallCount(), calls + 2);
    QCOMPARE(facts.operatorName, QString());
    QCOMPARE(facts.mobileCountryCode, QString());
    QCOMPARE(facts.mobileNetworkCode, QString());
    QCOMPARE(facts.isRoaming, false);
    QCOMPARE(id, md5Hex(QString()));

    // A modem connection whose technology cannot be learnt is reported as "other".
    QVERIFY(switchTo(NmModem, MmHspa, KelzoWire::ConnectionOther, QStringLiteral("OTHER")));

    // The late answers go out before the next test, and none is left for the end of the services'
    // thread.
    QTRY_COMPARE_WITH_TIMEOUT(services->lateAnswersPending(), 0, 4 * FakeServices::lateAnswerMsecs);
}

void tst_DBusPlatform::modemManagerNotOnTheBus()
{
    setModemManagerOnBus(false);
    // The bus answers that there is no such service: a machine without a modem, whose operator
    // is empty, as QtSystemInfo reports it on Qt 5 without oFono.
    const OperatorFacts facts = ::readOperatorFacts(systemPlatform().systemFacts());
    QCOMPARE(facts.operatorName, QString());
    QCOMPARE(facts.mobileCountryCode, QString());
    QCOMPARE(facts.mobileNetworkCode, QString());
    QCOMPARE(facts.isRoaming, false);
    QCOMPARE(::hashedDeviceId(systemPlatform().systemFacts()), md5Hex(QString()));
    QVERIFY(switchTo(NmModem, MmHspa, KelzoWire::ConnectionOther, QStringLiteral("OTHER")));

    // Back on the bus, it answers again: nothing was cached from its absence.
    setModemManagerOnBus(true);
    QCOMPARE(::readOperatorFacts(systemPlatform().systemFacts()).operatorName, QStringLiteral("Kelzo Mobile"));
}

QTEST_GUILESS_MAIN(tst_DBusPlatform)
#include "tst_dbusplatform.moc"
