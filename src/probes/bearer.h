#ifndef KELZO_BEARER_H
#define KELZO_BEARER_H

#include <QString>

/**
 * What the platform reports about the active network configuration. `type` carries the values of
 * Qt 5's QNetworkConfiguration::BearerType (0 Unknown, 1 Ethernet, 2 WLAN, 3 2G, 4 CDMA2000,
 * 5 WCDMA, 6 HSPA, 7 Bluetooth, 8 WiMAX, ...). This is the only place that knows the bearer API.
 */
struct BearerAnswer
{
    int type = 0;
    QString name; ///< only filled when asked for (2G)
};

/// Queries the active configuration's bearer; `withName` also reads its bearer name.
BearerAnswer activeBearer(bool withName);

/// Test seam: replaces the platform query; nullptr restores it. Set it before any recording
/// thread runs (it is read without a lock).
using BearerFunction = BearerAnswer (*)(bool withName);
void setBearerFunctionForTesting(BearerFunction function);

#endif
