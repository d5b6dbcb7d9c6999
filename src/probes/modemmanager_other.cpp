#include "modemmanager.h"

// No ModemManager outside Linux: never a modem, so the operator facts are empty and a
// cellular connection's technology is unknown.

std::optional<ModemManager::Modem> ModemManager::firstModem()
{
    return std::nullopt;
}

ModemManager::ModemManager(QObject *parent) : QObject(parent) { }

ModemManager::~ModemManager() = default;

void ModemManager::askAccessTechnologies()
{
    // Answered as the bus would be, later and on this object's thread, so that the watch's
    // bookkeeping is the same everywhere.
    QMetaObject::invokeMethod(this, [this] { Q_EMIT accessTechnologiesAnswered(0); }, Qt::QueuedConnection);
}

void ModemManager::detach()
{
    QObject::disconnect(this, nullptr, nullptr, nullptr);
}
