#include "systemfacts.h"

// Outside Linux nothing here reads the firmware's names yet: the device fields stay empty, as
// they always were there on Qt 6.

QString machineManufacturer()
{
    return QString();
}

QString machineModel()
{
    return QString();
}
