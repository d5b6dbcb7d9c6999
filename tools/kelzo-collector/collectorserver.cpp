#include "collectorserver.h"

#include "httpconnection.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <cstdio>

CollectorServer::CollectorServer(const CollectorLimits &limits, const RequestRouter &router, QObject *parent)
    : QObject(parent)
    , m_limits(limits)
    , m_router(router)
{
    connect(&m_server, &QTcpServer::newConnection, this, &CollectorServer::acceptConnections);
}

bool CollectorServer::listen(quint16 port, QString *error)
{
    if (m_server.listen(QHostAddress::LocalHost, port))
        return true;
    *error = m_server.errorString();
    return false;
}

QString CollectorServer::collectionUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(QString::fromLatin1(m_limits.path));
}

QString CollectorServer::inspectorUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1/").arg(port());
}

void CollectorServer::acceptConnections()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        // Each connection holds buffers and timers: beyond the limit a client is told to come back
        // (the answer and its lingering close cost little and end soon), and beyond twice the
        // limit it is not even told.
        const bool serve = m_serving < m_limits.maxConnections;
        if (!serve && m_refusing >= m_limits.maxConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto *connection = new HttpConnection(socket, m_limits, m_router, this);
        int &count = serve ? m_serving : m_refusing;
        ++count;
        connect(connection, &QObject::destroyed, this, [&count] { --count; });
        connect(connection, &HttpConnection::requestRefused, this, [](const QByteArray &what) {
            const QByteArray line = "refused " + what + '\n';
            std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
            std::fflush(stderr);
        });
        if (serve)
            connection->start();
        else
            connection->refuseBusy();
    }
}
