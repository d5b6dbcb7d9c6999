#ifndef KELZO_COLLECTOR_COLLECTORSERVER_H
#define KELZO_COLLECTOR_COLLECTORSERVER_H

#include "collectorlimits.h"

#include <QObject>
#include <QString>
#include <QTcpServer>

class RequestRouter;

/**
 * The listening side: binds to the loopback address only, so that a development endpoint never
 * takes batches from another machine, and gives every accepted connection its own HttpConnection,
 * up to the connection limit. The router outlives the server.
 */
class CollectorServer : public QObject
{
    Q_OBJECT

public:
    CollectorServer(const CollectorLimits &limits, const RequestRouter &router, QObject *parent = nullptr);

    /// Listens on 127.0.0.1:@p port (0 picks a free port); false with @p error set on failure.
    bool listen(quint16 port, QString *error);
    quint16 port() const { return m_server.serverPort(); }
    /// The address to post batches to, e.g. "http://127.0.0.1:8080/AppAnalytics/".
    QString collectionUrl() const;
    /// The inspector page, e.g. "http://127.0.0.1:8080/".
    QString inspectorUrl() const;

private:
    void acceptConnections();

    CollectorLimits m_limits;
    const RequestRouter &m_router;
    QTcpServer m_server;
    int m_serving = 0;  ///< connections being served
    int m_refusing = 0; ///< connections being answered 503
};

#endif
