#ifndef KELZO_BEARER_H
#define KELZO_BEARER_H

#include <QList>
#include <QString>

class QNetworkInterface;

/// Values of Qt 5's QNetworkConfiguration::BearerType, the vocabulary of every connection answer.
enum BearerType : int {
    BearerUnknown = 0,
    BearerEthernet = 1,
    BearerWLAN = 2,
    Bearer2G = 3,
    BearerCDMA2000 = 4,
    BearerWCDMA = 5,
    BearerHSPA = 6,
    BearerBluetooth = 7,
    BearerWiMAX = 8,
    BearerEVDO = 9,
    BearerLTE = 10,
};

/**
 * What the platform reports about the active network connection: its bearer type and, on 2G,
 * the platform's name of the bearer.
 */
struct BearerAnswer
{
    int type = BearerUnknown;
    QString name; ///< only filled when asked for (2G)
};

/**
 * The system platform's connection watch (bearer_qnetworkconfiguration.cpp for Qt 5,
 * bearer_qnetworkinformation.cpp for Qt 6), started once per process: follows the platform's
 * answer through its change notifications and publishes every new one with
 * systemConnectionFollowers().publish(). Returns false when it cannot follow yet (no application
 * object).
 */
bool startBearerWatch();

/// One direct question to the platform, for a process without an application object.
BearerAnswer queryBearer();

/**
 * The bearer of the first interface that is up, running, not a loopback and has an address:
 * the answer where the platform cannot tell the medium of its connection.
 */
BearerAnswer bearerOfInterfaces(const QList<QNetworkInterface> &interfaces);

#endif
