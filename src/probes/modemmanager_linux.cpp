/*
 * Asks ModemManager for all its objects in one call and reduces the reply to the modem with the
 * lowest path. firstModem() and askAccessTechnologies() send the same message and share the same
 * parser, so both choose the same modem. Change signals take a separate path: a child object
 * filters them and emits accessTechnologiesChanged() without a value, which leaves the listener to
 * ask again. The pending answer is shared with detach(), which may run on another thread, so a
 * mutex guards that pointer.
 */
#include "modemmanager.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QVariantMap>

// ModemManager on the system bus. The probes' questions wait, within callTimeoutMsecs, on the
// thread that asks; the connection watch's never do: its question is a pending call whose answer
// arrives as a signal, and of the change signals it takes only what can change the technology.

namespace {

const QString service = QStringLiteral("org.freedesktop.ModemManager1");
const QString managerPath = QStringLiteral("/org/freedesktop/ModemManager1");
const QString modemPathPrefix = QStringLiteral("/org/freedesktop/ModemManager1/Modem/");
const QString modemInterface = QStringLiteral("org.freedesktop.ModemManager1.Modem");
const QString modem3gppInterface = QStringLiteral("org.freedesktop.ModemManager1.Modem.Modem3gpp");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString propertiesChangedSignal = QStringLiteral("PropertiesChanged");
const QString accessTechnologies = QStringLiteral("AccessTechnologies");

QDBusMessage managedObjectsCall()
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, managerPath,
                                                       QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                                                       QStringLiteral("GetManagedObjects"));
    // Activation could start ModemManager and keep us waiting for seconds; a host that has none
    // simply has no modem.
    call.setAutoStartService(false);
    return call;
}

// Orders modems as ModemManager numbers them: ".../Modem/2" before ".../Modem/10".
bool pathBefore(const QString &a, const QString &b)
{
    // The paths share a prefix, so the shorter one has the smaller number; at equal length text
    // order decides, which puts 10 before 11.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::optional<ModemManager::Modem> firstModemIn(const QDBusMessage &reply)
{
    // An error reply, such as a timeout or an absent service, ends here. The exact signature also
    // guarantees that there is a first argument and that the extraction below matches its layout.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("a{oa{sa{sv}}}"))
        return std::nullopt;

    std::optional<ModemManager::Modem> first;
    const QDBusArgument objects = reply.arguments().constFirst().value<QDBusArgument>();
    objects.beginMap();
    while (!objects.atEnd()) {
        QDBusObjectPath path;
        QMap<QString, QVariantMap> interfaces;
        objects.beginMapEntry();
        objects >> path;
        // The inner map is read entry by entry, and each begin needs its matching end, or the
        // cursor would be misplaced for the next object.
        objects.beginMap();
        while (!objects.atEnd()) {
            QString name;
            QVariantMap properties;
            objects.beginMapEntry();
            objects >> name >> properties;
            objects.endMapEntry();
            interfaces.insert(name, properties);
        }
        objects.endMap();
        objects.endMapEntry();

        const auto modem = interfaces.constFind(modemInterface);
        // Skipping is safe only here, after the whole entry has been consumed. Objects without the
        // modem interface are passed over; with modems 10, 2 and 5 in that order, 2 replaces 10
        // and 5 is skipped.
        if (modem == interfaces.cend() || (first && !pathBefore(path.path(), first->path)))
            continue;
        ModemManager::Modem answer;
        answer.path = path.path();
        answer.accessTechnologies = modem->value(accessTechnologies).toUInt();
        // A modem without the 3GPP interface gives an empty map here, hence empty texts and
        // registration state 0.
        const QVariantMap gpp = interfaces.value(modem3gppInterface);
        answer.imei = gpp.value(QStringLiteral("Imei")).toString();
        answer.operatorName = gpp.value(QStringLiteral("OperatorName")).toString();
        answer.operatorCode = gpp.value(QStringLiteral("OperatorCode")).toString();
        answer.registrationState = gpp.value(QStringLiteral("RegistrationState")).toUInt();
        first = std::move(answer);
    }
    objects.endMap();
    return first;
}

// The bus delivers a signal only to a slot named by its signature, so the change signals arrive
// here. The bus already filters on the modem interface (the signal's first argument); what is
// left is checked for the object, a modem's, and the property, its technologies.
class ChangeFollower final : public QObject
{
    Q_OBJECT

public:
    explicit ChangeFollower(ModemManager *manager) : QObject(manager), manager(manager)
    {
        // The empty path subscribes to every object of the service, so a modem that appears later
        // is followed too.
        QDBusConnection::systemBus().connect(service, QString(), propertiesInterface, propertiesChangedSignal,
                                             {modemInterface}, QString(), this,
                                             SLOT(propertiesChanged(QDBusMessage)));
    }

    void detach()
    {
        // These arguments must stay identical to those of the connect call, since the bus finds
        // the subscription by them.
        QDBusConnection::systemBus().disconnect(service, QString(), propertiesInterface, propertiesChangedSignal,
                                                {modemInterface}, QString(), this,
                                                SLOT(propertiesChanged(QDBusMessage)));
    }

private Q_SLOTS:
    void propertiesChanged(const QDBusMessage &message)
    {
        const QList<QVariant> arguments = message.arguments();
        if (!message.path().startsWith(modemPathPrefix) || arguments.size() != 3
            || arguments.at(0).toString() != modemInterface)
            return;
        const QVariantMap changed = qdbus_cast<QVariantMap>(arguments.at(1));
        // The third argument lists invalidated properties, which are named without a new value;
        // they count as changes too.
        if (changed.contains(accessTechnologies) || arguments.at(2).toStringList().contains(accessTechnologies))
            Q_EMIT manager->accessTechnologiesChanged();
    }

private:
    ModemManager *const manager;
};

} // namespace

std::optional<ModemManager::Modem> ModemManager::firstModem()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return std::nullopt;
    // QDBus::Block waits without running an event loop, so no other events of the calling thread
    // are handled meanwhile.
    return firstModemIn(bus.call(managedObjectsCall(), QDBus::Block, callTimeoutMsecs));
}

ModemManager::ModemManager(QObject *parent) : QObject(parent)
{
    // Without a bus the follower stays null, and detach() then has no subscription to cut.
    if (QDBusConnection::systemBus().isConnected())
        follower = new ChangeFollower(this);
}

ModemManager::~ModemManager() = default;

void ModemManager::askAccessTechnologies()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        // Queued, so that the answer comes after this function has returned, as it does for a real
        // call, and never from inside the caller's own request.
        QMetaObject::invokeMethod(this, [this] { Q_EMIT accessTechnologiesAnswered(0); }, Qt::QueuedConnection);
        return;
    }
    // As a child of this object, an unanswered watcher is deleted along with it.
    auto *answer = new QDBusPendingCallWatcher(bus.asyncCall(managedObjectsCall(), callTimeoutMsecs), this);
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        pending = answer;
    }
    connect(answer, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        {
            std::lock_guard<std::mutex> lock(pendingMutex);
            // Clears only its own entry, so a different watcher stored meanwhile would stay
            // reachable for detach().
            if (pending == call)
                pending = nullptr;
        }
        // Deletion is deferred because the watcher is still emitting its signal, and its reply is
        // read just below. The pointer has been cleared under the lock by now, so detach() can no
        // longer pick up this watcher.
        call->deleteLater();
        const std::optional<Modem> modem = firstModemIn(call->reply());
        Q_EMIT accessTechnologiesAnswered(modem ? modem->accessTechnologies : 0u);
    });
}

void ModemManager::detach()
{
    if (follower)
        static_cast<ChangeFollower *>(follower)->detach();
    {
        // Holding the lock keeps the watcher alive during the disconnect: its handler needs the
        // same lock to clear the pointer before it schedules the deletion.
        std::lock_guard<std::mutex> lock(pendingMutex);
        if (pending)
            QObject::disconnect(pending, nullptr, this, nullptr);
    }
    // Drops all receivers of this object's own signals, so an answer already queued or being
    // handled reaches no listener connected before.
    QObject::disconnect(this, nullptr, nullptr, nullptr);
}

#include "modemmanager_linux.moc"
