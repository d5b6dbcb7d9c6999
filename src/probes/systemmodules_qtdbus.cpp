/*
 * Pins Qt Network and Qt D-Bus, each through an address inside it.
 */
#include "systemmodules.h"

#include "keeploaded.h"

#include <QAbstractSocket>
#include <QDBusAbstractInterface>

void keepSystemModulesLoaded()
{
    keepLoadedForTheProcess(&QAbstractSocket::staticMetaObject);
    keepLoadedForTheProcess(&QDBusAbstractInterface::staticMetaObject);
}
