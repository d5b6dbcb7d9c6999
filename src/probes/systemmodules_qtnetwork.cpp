/*
 * Pins Qt Network alone, through an address inside it.
 */
#include "systemmodules.h"

#include "keeploaded.h"

#include <QAbstractSocket>

void keepSystemModulesLoaded()
{
    keepLoadedForTheProcess(&QAbstractSocket::staticMetaObject);
}
