#ifndef KELZO_COLLECTOR_COLLECTORLIMITS_H
#define KELZO_COLLECTOR_COLLECTORLIMITS_H

#include <QByteArray>

/// What the collector accepts, shared by all connections.
struct CollectorLimits
{
    QByteArray path = QByteArrayLiteral("/AppAnalytics/");
    qint64 maxBodyBytes = 16 * 1024 * 1024;
    int maxHeadBytes = 64 * 1024;
    int idleTimeoutMsecs = 30000;
    /// The whole head must arrive within this from its first byte, however it trickles in.
    int headTimeoutMsecs = 10000;
    /// The whole body must arrive within this from the end of the head.
    int bodyTimeoutMsecs = 60000;
    int lingerMsecs = 2000;
    /// Connections served at once; more are answered 503, and beyond twice as many refused.
    int maxConnections = 64;
};

#endif
