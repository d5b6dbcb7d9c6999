#include "systemfacts.h"

#include <QFile>

// Where QDeviceInfo read the machine's maker and model on Linux.

namespace {

QString dmiText(const char *name)
{
    QFile file(QStringLiteral("/sys/class/dmi/id/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll()).trimmed();
}

} // namespace

QString machineManufacturer()
{
    return dmiText("sys_vendor");
}

QString machineModel()
{
    return dmiText("product_name");
}
