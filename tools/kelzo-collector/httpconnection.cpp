#include "httpconnection.h"

#include "batchparser.h"
#include "batchrecorder.h"

#include <QJsonArray>
#include <QTcpSocket>
#include <QUrl>

#include <limits>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace {

bool isTokenCharacter(char c)
{
    static const QByteArray punctuation = QByteArrayLiteral("!#$%&'*+-.^_`|~");
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
        || punctuation.contains(c);
}

bool isToken(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (!isTokenCharacter(c))
            return false;
    }
    return true;
}

bool hasControlCharacter(const QByteArray &value)
{
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f)
            return true;
    }
    return false;
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return QByteArrayLiteral("OK");
    case 400: return QByteArrayLiteral("Bad Request");
    case 404: return QByteArrayLiteral("Not Found");
    case 405: return QByteArrayLiteral("Method Not Allowed");
    case 408: return QByteArrayLiteral("Request Timeout");
    case 411: return QByteArrayLiteral("Length Required");
    case 413: return QByteArrayLiteral("Payload Too Large");
    case 417: return QByteArrayLiteral("Expectation Failed");
    case 431: return QByteArrayLiteral("Request Header Fields Too Large");
    case 500: return QByteArrayLiteral("Internal Server Error");
    case 501: return QByteArrayLiteral("Not Implemented");
    case 505: return QByteArrayLiteral("HTTP Version Not Supported");
    default: return QByteArrayLiteral("Error");
    }
}

// Stands for a Content-Length too long to be a number: always over any limit.
constexpr qint64 hugeContentLength = std::numeric_limits<qint64>::max();

} // namespace

HttpConnection::HttpConnection(QTcpSocket *socket, const CollectorLimits &limits,
                               BatchRecorder *recorder, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_limits(limits)
    , m_recorder(recorder)
{
    m_socket->setParent(this);
    m_idleTimer.setSingleShot(true);
    m_idleTimer.setInterval(m_limits.idleTimeoutMsecs);
    m_lingerTimer.setSingleShot(true);
    m_lingerTimer.setInterval(m_limits.lingerMsecs);

    connect(&m_idleTimer, &QTimer::timeout, this, &HttpConnection::idleTimeout);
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

HttpConnection::~HttpConnection() = default;

void HttpConnection::readIncoming()
{
    const QByteArray data = m_socket->readAll();
    if (m_state == State::Closing)
        return; // lingering: what still arrives is dropped
    m_idleTimer.start();
    m_buffer += data;
    processBuffer();
}

void HttpConnection::processBuffer()
{
    while (m_state != State::Closing) {
        if (m_state == State::ReadingHead) {
            if (!takeHead())
                return;
            continue;
        }
        const qint64 taken = qMin<qint64>(m_bodyRemaining, m_buffer.size());
        if (!m_discardBody)
            m_body.append(m_buffer.constData(), static_cast<int>(taken));
        m_buffer.remove(0, static_cast<int>(taken));
        m_bodyRemaining -= taken;
        if (m_bodyRemaining > 0)
            return;
        bodyComplete();
    }
}

bool HttpConnection::takeHead()
{
    // Empty lines before a request line are to be ignored; they may follow a previous body.
    if (m_headScanFrom == 0) {
        int skip = 0;
        while (skip < m_buffer.size()) {
            if (m_buffer.at(skip) == '\n')
                ++skip;
            else if (m_buffer.at(skip) == '\r' && skip + 1 < m_buffer.size() && m_buffer.at(skip + 1) == '\n')
                skip += 2;
            else
                break;
        }
        m_buffer.remove(0, skip);
    }

    // The head ends with an empty line; lines end in CRLF, a bare LF is tolerated.
    int headLength = -1;
    int consumed = 0;
    for (int i = m_buffer.indexOf('\n', m_headScanFrom); i >= 0; i = m_buffer.indexOf('\n', i + 1)) {
        if (i + 1 < m_buffer.size() && m_buffer.at(i + 1) == '\n') {
            headLength = i;
            consumed = i + 2;
            break;
        }
        if (i + 2 < m_buffer.size() && m_buffer.at(i + 1) == '\r' && m_buffer.at(i + 2) == '\n') {
            headLength = i;
            consumed = i + 3;
            break;
        }
    }
    if (headLength < 0) {
        if (m_buffer.size() > m_limits.maxHeadBytes) {
            respond(431, QByteArrayLiteral("request head exceeds ") + QByteArray::number(m_limits.maxHeadBytes)
                             + " bytes", true);
            return false;
        }
        m_headScanFrom = qMax(0, m_buffer.size() - 2);
        return false;
    }
    m_headScanFrom = 0;
    if (headLength > m_limits.maxHeadBytes) {
        respond(431, QByteArrayLiteral("request head exceeds ") + QByteArray::number(m_limits.maxHeadBytes)
                         + " bytes", true);
        return false;
    }

    const QByteArray head = m_buffer.left(headLength);
    m_buffer.remove(0, consumed);
    m_request = Request();
    QByteArray reason;
    const int status = parseHead(head, &m_request, &reason);
    if (status != 0) {
        respond(status, reason, true);
        return false;
    }
    headComplete();
    return true;
}

int HttpConnection::parseHead(const QByteArray &head, Request *request, QByteArray *reason) const
{
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }

    const QList<QByteArray> parts = lines.first().split(' ');
    if (parts.size() != 3 || parts.at(1).isEmpty() || !isToken(parts.at(0))) {
        *reason = QByteArrayLiteral("malformed request line");
        return 400;
    }
    request->method = parts.at(0);
    request->target = parts.at(1);
    const QByteArray &version = parts.at(2);
    if (version == "HTTP/1.0") {
        request->http10 = true;
    } else if (version != "HTTP/1.1") {
        const bool looksLikeHttp = version.size() == 8 && version.startsWith("HTTP/")
            && QChar::fromLatin1(version.at(5)).isDigit() && version.at(6) == '.'
            && QChar::fromLatin1(version.at(7)).isDigit();
        *reason = looksLikeHttp ? QByteArrayLiteral("only HTTP/1.0 and HTTP/1.1 are spoken here")
                                : QByteArrayLiteral("malformed request line");
        return looksLikeHttp ? 505 : 400;
    }
    if (hasControlCharacter(request->target)) {
        *reason = QByteArrayLiteral("malformed request target");
        return 400;
    }

    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        if (line.startsWith(' ') || line.startsWith('\t')) {
            *reason = QByteArrayLiteral("folded header lines are not accepted");
            return 400;
        }
        const int colon = line.indexOf(':');
        const QByteArray name = line.left(colon).toLower();
        if (colon <= 0 || !isToken(name)) {
            *reason = QByteArrayLiteral("malformed header line");
            return 400;
        }
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (hasControlCharacter(value)) {
            *reason = QByteArrayLiteral("control character in a header value");
            return 400;
        }
        request->headers.append(qMakePair(name, value));
    }

    bool hasTransferEncoding = false;
    for (const auto &header : qAsConst(request->headers)) {
        const QByteArray &name = header.first;
        const QByteArray &value = header.second;
        if (name == "content-length") {
            // A repeated or listed Content-Length is fine as long as every value agrees.
            for (const QByteArray &item : value.split(',')) {
                const QByteArray digits = item.trimmed();
                bool allDigits = !digits.isEmpty();
                for (const char c : digits)
                    allDigits = allDigits && c >= '0' && c <= '9';
                if (!allDigits) {
                    *reason = QByteArrayLiteral("malformed Content-Length");
                    return 400;
                }
                const qint64 length = digits.size() > 18 ? hugeContentLength : digits.toLongLong();
                if (request->contentLength >= 0 && request->contentLength != length) {
                    *reason = QByteArrayLiteral("conflicting Content-Length values");
                    return 400;
                }
                request->contentLength = length;
            }
        } else if (name == "transfer-encoding") {
            hasTransferEncoding = true;
        } else if (name == "connection") {
            for (const QByteArray &item : value.split(',')) {
                const QByteArray option = item.trimmed().toLower();
                if (option == "close")
                    request->closeRequested = true;
                else if (option == "keep-alive")
                    request->keepAliveRequested = true;
            }
        } else if (name == "expect") {
            if (value.toLower() != "100-continue") {
                *reason = QByteArrayLiteral("unsupported expectation");
                return 417;
            }
            request->expectContinue = true;
        }
    }
    if (hasTransferEncoding) {
        // Without chunked decoding the end of such a body cannot be found; together with a
        // Content-Length it is the classic request-smuggling ambiguity.
        *reason = request->contentLength >= 0
            ? QByteArrayLiteral("both Transfer-Encoding and Content-Length")
            : QByteArrayLiteral("Transfer-Encoding is not supported; send a Content-Length");
        return request->contentLength >= 0 ? 400 : 501;
    }

    const QByteArray &target = request->target;
    if (target.startsWith('/')) {
        const int query = target.indexOf('?');
        request->path = query < 0 ? target : target.left(query);
    } else if (target.toLower().startsWith("http://") || target.toLower().startsWith("https://")) {
        const QUrl url = QUrl::fromEncoded(target, QUrl::StrictMode);
        if (!url.isValid()) {
            *reason = QByteArrayLiteral("malformed request target");
            return 400;
        }
        request->path = url.path(QUrl::FullyEncoded).toUtf8();
    } else if (target == "*") {
        request->path = target;
    } else {
        *reason = QByteArrayLiteral("malformed request target");
        return 400;
    }
    return 0;
}

void HttpConnection::headComplete()
{
    const Request &request = m_request;
    int status = 0;
    QByteArray text;
    QByteArray headers;
    bool close = false;
    if (request.path != m_limits.path) {
        status = 404;
        text = "nothing at " + request.path + "; batches are posted to " + m_limits.path;
    } else if (request.method != "POST") {
        status = 405;
        text = QByteArrayLiteral("only POST is accepted here");
        headers = QByteArrayLiteral("Allow: POST\r\n");
    } else if (request.contentLength < 0) {
        status = 411;
        text = QByteArrayLiteral("a Content-Length is required");
    } else if (request.contentLength > m_limits.maxBodyBytes) {
        status = 413;
        text = (request.contentLength == hugeContentLength ? QByteArrayLiteral("the body")
                                                            : "a body of " + QByteArray::number(request.contentLength) + " bytes")
            + " exceeds the limit of " + QByteArray::number(m_limits.maxBodyBytes) + " bytes";
        close = true;
    }

    if (status != 0) {
        const qint64 length = qMax<qint64>(request.contentLength, 0);
        if (length > m_limits.maxBodyBytes || (length > 0 && request.expectContinue))
            close = true; // the body is not read, so the next request cannot be found
        if (close || length == 0) {
            respond(status, text, close, headers);
            return;
        }
        // Read the body and drop it, so the connection stays usable for the next request.
        m_pendingStatus = status;
        m_pendingText = text;
        m_pendingHeaders = headers;
        m_discardBody = true;
        m_bodyRemaining = length;
        m_state = State::ReadingBody;
        return;
    }

    if (request.expectContinue)
        m_socket->write(QByteArrayLiteral("HTTP/1.1 100 Continue\r\n\r\n"));
    m_discardBody = false;
    // No reserve from the announced length: a client that announces much and sends little
    // would hold that memory until its connection times out.
    m_body.clear();
    m_bodyRemaining = request.contentLength;
    m_state = State::ReadingBody;
}

void HttpConnection::bodyComplete()
{
    if (m_pendingStatus != 0) {
        const int status = m_pendingStatus;
        m_pendingStatus = 0;
        respond(status, m_pendingText, false, m_pendingHeaders);
        return;
    }

    const QByteArray body = m_body;
    m_body = QByteArray(); // gives the memory back between requests
    const BatchParser::Result result = BatchParser::parse(body);
    if (!result.ok) {
        respond(400, result.error.toUtf8(), false);
        return;
    }
    if (!m_recorder->record(result.batch)) {
        respond(500, QByteArrayLiteral("the batch could not be written to the JSON-lines file"), false);
        return;
    }
    const int events = result.batch.value(QStringLiteral("Events")).toArray().size();
    respond(200, "accepted " + QByteArray::number(events) + (events == 1 ? " event" : " events"), false);
}

void HttpConnection::respond(int status, const QByteArray &text, bool close, const QByteArray &extraHeaders)
{
    const bool keepAlive = !close && !m_request.closeRequested
        && (!m_request.http10 || m_request.keepAliveRequested);
    const QByteArray body = text + '\n';
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    out += keepAlive ? QByteArrayLiteral("Connection: keep-alive\r\n") : QByteArrayLiteral("Connection: close\r\n");
    out += extraHeaders;
    out += "\r\n";
    if (m_request.method != "HEAD")
        out += body;
    m_socket->write(out);

    if (status != 200) {
        const QByteArray what = (m_request.method.isEmpty() ? QByteArrayLiteral("?") : m_request.method)
            + ' ' + (m_request.target.isEmpty() ? QByteArrayLiteral("?") : m_request.target)
            + " -> " + QByteArray::number(status) + ": " + text;
        emit requestRefused(what);
    }

    if (keepAlive) {
        m_state = State::ReadingHead;
        m_request = Request();
    } else {
        startClosing();
    }
}

void HttpConnection::startClosing()
{
    m_state = State::Closing;
    m_buffer.clear();
    m_body = QByteArray();
    m_idleTimer.stop();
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
    if (m_state == State::ReadingBody || !m_buffer.isEmpty()) {
        respond(408, "the request was not completed within "
                         + QByteArray::number(m_limits.idleTimeoutMsecs / 1000.0) + " s", true);
        return;
    }
    m_socket->disconnectFromHost();
}
