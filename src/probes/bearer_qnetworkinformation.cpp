#include "bearer.h"
#include "connectionfollowers.h"

#include "modemmanager.h"

#include <QCoreApplication>
#include <QNetworkInformation>
#include <QNetworkInterface>
#include <QPointer>
#include <QThread>

// Qt 6's QNetworkInformation is one object for the whole process. It must be loaded on a thread
// with an event loop, its getters take no lock, and it reports changes by signals: so it is loaded
// once on the application's thread, read only there, from its own change signals, and what it says
// is published for the probes to read from any thread. Nothing here waits: the application's
// thread is the host's.

namespace {

BearerAnswer cellularBearer(uint accessTechnologies)
{
    BearerAnswer answer;
    answer.type = ModemManager::bearerTypeFor(accessTechnologies);
    if (answer.type == Bearer2G)
        answer.name = QStringLiteral("2G"); // Qt 5's name of every 2G bearer
    return answer;
}

class ConnectionWatcher final : public QObject
{
    Q_OBJECT

public:
    explicit ConnectionWatcher(QNetworkInformation *information) : information(information)
    {
        connect(information, &QNetworkInformation::transportMediumChanged, this, &ConnectionWatcher::refresh);
        // The glib back-end cannot tell the medium, but a change of reachability is when the
        // interfaces are worth another look.
        connect(information, &QNetworkInformation::reachabilityChanged, this, &ConnectionWatcher::refresh);
        // On a cellular connection the technology changes without the medium changing.
        connect(&modems, &ModemManager::accessTechnologiesChanged, this, &ConnectionWatcher::modemChanged);
        connect(&modems, &ModemManager::accessTechnologiesAnswered, this, &ConnectionWatcher::modemAnswered);
        refresh();
    }

public Q_SLOTS:
    void refresh()
    {
        if (!information)
            return;
        if (!information->supports(QNetworkInformation::Feature::TransportMedium)) {
            systemConnectionFollowers().publish(bearerOfInterfaces(QNetworkInterface::allInterfaces()));
            return;
        }
        switch (information->transportMedium()) {
        case QNetworkInformation::TransportMedium::Ethernet:
            systemConnectionFollowers().publish(BearerAnswer{BearerEthernet, QString()});
            break;
        case QNetworkInformation::TransportMedium::WiFi:
            systemConnectionFollowers().publish(BearerAnswer{BearerWLAN, QString()});
            break;
        case QNetworkInformation::TransportMedium::Bluetooth:
            systemConnectionFollowers().publish(BearerAnswer{BearerBluetooth, QString()});
            break;
        case QNetworkInformation::TransportMedium::Cellular:
            // Qt 6 no longer reports the cellular technology; ModemManager does. Until it has
            // answered, the last answer stands.
            askModem();
            break;
        default:
            systemConnectionFollowers().publish(BearerAnswer());
            break;
        }
    }

    void modemChanged()
    {
        if (onCellular())
            askModem();
    }

    void modemAnswered(uint accessTechnologies)
    {
        modemQuestionOut = false;
        // A change that came in while the question was out may have come too late for its answer.
        if (askModemAgain) {
            askModemAgain = false;
            askModem();
            return;
        }
        // The medium may have changed while the question was out.
        if (onCellular())
            systemConnectionFollowers().publish(cellularBearer(accessTechnologies));
    }

    /// Cuts every connection to this object; thread-safe, unlike deleting it.
    void detach()
    {
        if (information)
            disconnect(information, nullptr, this, nullptr);
        modems.detach();
    }

private:
    bool onCellular() const
    {
        return information && information->transportMedium() == QNetworkInformation::TransportMedium::Cellular;
    }

    // One question at a time: a modem that reports many changes at once is asked once more after
    // the answer, not once per change.
    void askModem()
    {
        if (modemQuestionOut) {
            askModemAgain = true;
            return;
        }
        modemQuestionOut = true;
        modems.askAccessTechnologies();
    }

    QPointer<QNetworkInformation> information;
    ModemManager modems; // on this thread, as this object
    bool modemQuestionOut = false;
    bool askModemAgain = false;
};

ConnectionWatcher *watcher = nullptr; // lives on the application's thread, touched only there

void stopWatching()
{
    delete watcher;
    watcher = nullptr;
}

// Unloading the library while the application lives must not leave a post routine, or signal
// connections, pointing into unloaded code.
struct WatchUnloadGuard
{
    ~WatchUnloadGuard()
    {
        QCoreApplication *application = QCoreApplication::instance();
        if (!application || !watcher)
            return;
        qRemovePostRoutine(stopWatching);
        if (QThread::currentThread() == application->thread())
            stopWatching();
        else
            watcher->detach();
    }
} watchUnloadGuard;

QNetworkInformation *loadNetworkInformation()
{
    // A host may have loaded a back-end of its own; there is only ever one.
    if (QNetworkInformation *loaded = QNetworkInformation::instance())
        return loaded;
    using Feature = QNetworkInformation::Feature;
#if QT_VERSION >= QT_VERSION_CHECK(6, 4, 0)
    if (!QNetworkInformation::loadBackendByFeatures(Feature::TransportMedium))
        QNetworkInformation::loadBackendByFeatures(Feature::Reachability);
#else
    if (!QNetworkInformation::load(Feature::TransportMedium))
        QNetworkInformation::load(Feature::Reachability);
#endif
    return QNetworkInformation::instance();
}

void watchOnApplicationThread()
{
    if (watcher)
        return;
    QNetworkInformation *information = loadNetworkInformation();
    if (!information) {
        // No back-end at all: the interfaces as they are now, for as long as the process runs.
        systemConnectionFollowers().publish(bearerOfInterfaces(QNetworkInterface::allInterfaces()));
        return;
    }
    watcher = new ConnectionWatcher(information);
    // The application object takes the network information with it; the watcher goes first.
    qAddPostRoutine(stopWatching);
}

} // namespace

bool startBearerWatch()
{
    QCoreApplication *application = QCoreApplication::instance();
    if (!application)
        return false;
    if (QThread::currentThread() == application->thread()) {
        watchOnApplicationThread();
    } else {
        // Until the application's thread gets to it, the interfaces answer (once, here).
        systemConnectionFollowers().publish(bearerOfInterfaces(QNetworkInterface::allInterfaces()));
        QMetaObject::invokeMethod(application, &watchOnApplicationThread, Qt::QueuedConnection);
    }
    return true;
}

BearerAnswer queryBearer()
{
    return bearerOfInterfaces(QNetworkInterface::allInterfaces());
}

#include "bearer_qnetworkinformation.moc"
