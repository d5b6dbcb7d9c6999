#include "collectorserver.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <cstdio>

CollectorServer::CollectorServer(const CollectorLimits &limits, BatchRecorder *recorder, QObject *parent)
    : QObject(parent)
    , m_limits(limits)
    , m_recorder(recorder)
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

void CollectorServer::acceptConnections()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        auto *connection = new HttpConnection(socket, m_limits, m_recorder, this);
        connect(connection, &HttpConnection::requestRefused, this, [](const QByteArray &what) {
            const QByteArray line = "refused " + what + '\n';
            std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
            std::fflush(stderr);
        });
        connection->start();
    }
}
