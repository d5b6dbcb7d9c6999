#ifndef KELZO_COLLECTOR_HTTPCONNECTION_H
#define KELZO_COLLECTOR_HTTPCONNECTION_H

#include "collectorlimits.h"
#include "httprequestparser.h"
#include "httpresponse.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <optional>

class QTcpSocket;
class RequestHandler;
class RequestRouter;

/**
 * One HTTP/1.1 connection: feeds what arrives to its HttpRequestParser, hands each request to the
 * handler that the router picks for its path, answers in order and keeps the connection open
 * unless the client or an error asks to close it. It owns the socket and the connection's clocks:
 * idle time, the head's and the body's deadlines, the lingering close.
 *
 * A request that is refused before its body is read (too large, unframed) is answered at once and
 * the connection is closed in the lingering way: the write side is shut down and what the client
 * still sends is read and dropped for a moment, because closing with unread data makes the kernel
 * reset the connection and the client may lose the answer.
 */
class HttpConnection : public QObject
{
    Q_OBJECT

public:
    HttpConnection(QTcpSocket *socket, const CollectorLimits &limits, const RequestRouter &router,
                   QObject *parent = nullptr);
    ~HttpConnection() override;

    /// Starts serving; call once the signals are connected.
    void start();
    /// Answers 503 at once without reading a request, and closes: the collector is at its limit.
    void refuseBusy();

Q_SIGNALS:
    /// A request was answered with something other than 200; @p what says which and why.
    void requestRefused(const QByteArray &what);

private:
    enum class State { ReadingHead, ReadingBody, Closing };

    void readIncoming();
    void processBuffer();
    void headComplete();
    void bodyComplete();
    /// Sends @p response to the current request, telling whom it concerns when it refuses.
    void answer(const HttpResponse &response, bool close);
    void send(const HttpResponse &response, bool close);
    void startClosing();
    void finishWriting();
    void idleTimeout();
    void deadlineExpired();

    QTcpSocket *m_socket;
    const CollectorLimits &m_limits;
    const RequestRouter &m_router;
    HttpRequestParser m_parser;

    State m_state = State::ReadingHead;
    RequestHandler *m_handler = nullptr;  ///< of the current request, once its head is read
    bool m_discardBody = false;
    std::optional<HttpResponse> m_pending; ///< answer decided from the head, sent once the body is skipped
    QTimer m_idleTimer;
    QTimer m_deadlineTimer;      ///< the head's deadline, then the body's
    QTimer m_lingerTimer;
    bool m_writeShutDown = false;
};

#endif
