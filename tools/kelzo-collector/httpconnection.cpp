#include "httpconnection.h"

#include "requesthandler.h"
#include "requestrouter.h"

#include <QTcpSocket>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace {

QByteArray seconds(int msecs)
{
    return QByteArray::number(msecs / 1000.0);
}

} // namespace

HttpConnection::HttpConnection(QTcpSocket *socket, const CollectorLimits &limits, const RequestRouter &router,
                               QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_limits(limits)
    , m_router(router)
    , m_parser(limits.maxHeadBytes, limits.maxBodyBytes)
{
    m_socket->setParent(this);
    m_idleTimer.setSingleShot(true);
    m_idleTimer.setInterval(m_limits.idleTimeoutMsecs);
    m_deadlineTimer.setSingleShot(true);
    m_lingerTimer.setSingleShot(true);
    m_lingerTimer.setInterval(m_limits.lingerMsecs);

    connect(&m_idleTimer, &QTimer::timeout, this, &HttpConnection::idleTimeout);
    connect(&m_deadlineTimer, &QTimer::timeout, this, &HttpConnection::deadlineExpired);
    connect(&m_lingerTimer, &QTimer::timeout, this, [this] {
        m_socket->abort();
        deleteLater();
    });
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnection::readIncoming);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &HttpConnection::finishWriting);
    connect(m_socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // A peer that closed its side is answered first; Qt reports the close once it has
        // flushed, through disconnected().
        if (error != QAbstractSocket::RemoteHostClosedError)
            deleteLater();
    });
}

void HttpConnection::start()
{
    m_idleTimer.start();
    if (m_socket->bytesAvailable() > 0)
        readIncoming();
}

void HttpConnection::refuseBusy()
{
    answer(HttpResponse::plainText(503, "the collector is serving " + QByteArray::number(m_limits.maxConnections)
                                            + " connections already; try again shortly",
                                   QByteArrayLiteral("Retry-After: 1\r\n")),
           true);
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::readIncoming()
{
    const QByteArray data = m_socket->readAll();
    if (m_state == State::Closing)
        return; // lingering: what still arrives is dropped
    m_idleTimer.start();
    // The idle timer restarts with every byte, so a client that trickles its head would never be
    // timed out by it; the head's deadline runs from its first byte, blank lines included.
    if (m_state == State::ReadingHead && !data.isEmpty() && !m_deadlineTimer.isActive())
        m_deadlineTimer.start(m_limits.headTimeoutMsecs);
    m_parser.append(data);
    processBuffer();
}

void HttpConnection::processBuffer()
{
    while (m_state != State::Closing) {
        switch (m_parser.parse()) {
        case HttpRequestParser::Progress::NeedMore:
            return;
        case HttpRequestParser::Progress::HeadComplete:
            headComplete();
            break;
        case HttpRequestParser::Progress::BodyComplete:
            bodyComplete();
            break;
        case HttpRequestParser::Progress::Failed:
            answer(HttpResponse::plainText(m_parser.errorStatus(), m_parser.errorReason()), true);
            return;
        }
    }
}

void HttpConnection::headComplete()
{
    m_deadlineTimer.stop();
    const HttpRequest &request = m_parser.request();
    m_handler = m_router.handlerFor(request.path);
    const std::optional<HttpResponse> early = m_handler ? m_handler->checkHead(request)
                                                        : m_router.notFound(request);
    if (early || !m_handler->readsBody()) {
        const bool hasBody = request.hasBody();
        // The body is not read, so the next request cannot be found.
        const bool close = request.contentLength > m_limits.maxBodyBytes || (hasBody && request.expectContinue);
        if (close || !hasBody) {
            // Answered with what the handler knows now.
            answer(early ? *early : m_handler->handle(request), close);
            return;
        }
        // Read the body and drop it, so the connection stays usable for the next request.
        m_pending = early;
        m_discardBody = true;
        m_state = State::ReadingBody;
        m_parser.readBody(HttpRequestParser::Body::Skip);
        m_deadlineTimer.start(m_limits.bodyTimeoutMsecs);
        return;
    }

    if (request.expectContinue)
        m_socket->write(QByteArrayLiteral("HTTP/1.1 100 Continue\r\n\r\n"));
    m_discardBody = false;
    m_state = State::ReadingBody;
    m_parser.readBody(HttpRequestParser::Body::Keep);
    m_deadlineTimer.start(m_limits.bodyTimeoutMsecs);
}

void HttpConnection::bodyComplete()
{
    m_deadlineTimer.stop();
    // A handler that does not read the body answers once it is read past, with what it knows then.
    const HttpResponse response = m_pending ? *m_pending : m_handler->handle(m_parser.request());
    m_pending.reset();
    answer(response, false);
}

void HttpConnection::answer(const HttpResponse &response, bool close)
{
    if (response.status != 200) {
        const HttpRequest &request = m_parser.request();
        emit requestRefused((request.method.isEmpty() ? QByteArrayLiteral("?") : request.method) + ' '
                            + (request.target.isEmpty() ? QByteArrayLiteral("?") : request.target) + " -> "
                            + QByteArray::number(response.status) + ": " + response.summary());
        if (m_handler) {
            const bool wholeBody = m_state == State::ReadingBody && !m_discardBody && m_parser.bodyDataComplete();
            m_handler->refused(request, response, wholeBody);
        }
    }
    send(response, close);
}

void HttpConnection::send(const HttpResponse &response, bool close)
{
    const HttpRequest &request = m_parser.request();
    const bool keepAlive = !close && !request.closeRequested && (!request.http10 || request.keepAliveRequested);
    m_socket->write(response.toBytes(keepAlive, request.method != "HEAD"));

    m_deadlineTimer.stop();
    m_handler = nullptr;
    if (keepAlive) {
        m_state = State::ReadingHead;
        m_parser.nextRequest();
        m_discardBody = false;
        // A pipelined request already waiting has had its first byte: its deadline runs now.
        if (m_parser.hasBufferedBytes())
            m_deadlineTimer.start(m_limits.headTimeoutMsecs);
    } else {
        startClosing();
    }
}

void HttpConnection::startClosing()
{
    m_state = State::Closing;
    m_parser.clear();
    m_idleTimer.stop();
    m_deadlineTimer.stop();
    m_lingerTimer.start();
    m_socket->flush();
    finishWriting();
}

void HttpConnection::finishWriting()
{
    if (m_state != State::Closing || m_writeShutDown || m_socket->bytesToWrite() > 0)
        return;
    m_writeShutDown = true;
#ifdef Q_OS_UNIX
    // Everything is with the kernel now: send FIN after it, keep reading until the client closes.
    ::shutdown(static_cast<int>(m_socket->socketDescriptor()), SHUT_WR);
#else
    m_socket->disconnectFromHost();
#endif
}

void HttpConnection::idleTimeout()
{
    if (m_state == State::Closing)
        return;
    if (m_state == State::ReadingBody || m_parser.hasBufferedBytes()) {
        answer(HttpResponse::plainText(408, "the request was not completed within "
                                                + seconds(m_limits.idleTimeoutMsecs) + " s"),
               true);
        return;
    }
    m_socket->disconnectFromHost();
}

void HttpConnection::deadlineExpired()
{
    if (m_state == State::Closing)
        return;
    const QByteArray what = m_state == State::ReadingHead
        ? "the request head was not complete within " + seconds(m_limits.headTimeoutMsecs) + " s"
        : "the request body was not complete within " + seconds(m_limits.bodyTimeoutMsecs) + " s";
    answer(HttpResponse::plainText(408, what), true);
}
