#ifndef KELZO_COLLECTOR_COLLECTORSERVER_H
#define KELZO_COLLECTOR_COLLECTORSERVER_H

#include "httpconnection.h"

#include <QObject>
#include <QString>
#include <QTcpServer>

class BatchRecorder;

/**
 * The listening side: binds to the loopback address only, so that a development endpoint never
 * takes batches from another machine, and gives every accepted connection its own HttpConnection.
 */
class CollectorServer : public QObject
{
    Q_OBJECT

public:
    CollectorServer(const CollectorLimits &limits, BatchRecorder *recorder, QObject *parent = nullptr);

    /// Listens on 127.0.0.1:@p port (0 picks a free port); false with @p error set on failure.
    bool listen(quint16 port, QString *error);
    quint16 port() const { return m_server.serverPort(); }
    /// The address to post batches to, e.g. "http://127.0.0.1:8080/AppAnalytics/".
    QString collectionUrl() const;

private:
    void acceptConnections();

    CollectorLimits m_limits;
    BatchRecorder *m_recorder;
    QTcpServer m_server;
};

#endif
