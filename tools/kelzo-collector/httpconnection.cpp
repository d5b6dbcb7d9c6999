#include "httpconnection.h"

#include "batchparser.h"
#include "batchrecorder.h"
#include "inspectorapi.h"
#include "postlog.h"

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
    case 503: return QByteArrayLiteral("Service Unavailable");
    case 505: return QByteArrayLiteral("HTTP Version Not Supported");
    default: return QByteArrayLiteral("Error");
    }
}

// Stands for a Content-Length too long to be a number: always over any limit.
constexpr qint64 hugeContentLength = std::numeric_limits<qint64>::max();

// A chunk-size line is a few hex digits; extensions are allowed but a line this long is an attack.
constexpr int maxChunkSizeLine = 4096;

QByteArray seconds(int msecs)
{
    return QByteArray::number(msecs / 1000.0);
}

} // namespace

HttpConnection::HttpConnection(QTcpSocket *socket, const CollectorLimits &limits,
                               const CollectorServices &services, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_limits(limits)
    , m_services(services)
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
    respond(503, "the collector is serving " + QByteArray::number(m_limits.maxConnections)
                     + " connections already; try again shortly",
            true, QByteArrayLiteral("Retry-After: 1\r\n"));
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
        if (m_request.chunked) {
            if (!takeChunked())
                return;
        } else {
            const qint64 taken = qMin<qint64>(m_bodyRemaining, m_buffer.size());
            appendBody(m_buffer.constData(), taken);
            m_buffer.remove(0, static_cast<int>(taken));
            m_bodyRemaining -= taken;
            if (m_bodyRemaining > 0)
                return;
        }
        bodyComplete();
    }
}

void HttpConnection::appendBody(const char *data, qint64 size)
{
    if (!m_discardBody)
        m_body.append(data, static_cast<int>(size));
    m_bodyBytes += size;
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
    m_deadlineTimer.stop();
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
    QList<QByteArray> codings;
    int hostCount = 0;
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
            for (const QByteArray &item : value.split(',')) {
                const QByteArray coding = item.trimmed().toLower();
                if (!coding.isEmpty())
                    codings.append(coding);
            }
        } else if (name == "host") {
            ++hostCount;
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
    // Which host a request is for must be unambiguous: HTTP/1.1 requires exactly one Host line.
    if (hostCount > 1) {
        *reason = QByteArrayLiteral("more than one Host header");
        return 400;
    }
    if (hostCount == 0 && !request->http10) {
        *reason = QByteArrayLiteral("an HTTP/1.1 request needs a Host header");
        return 400;
    }
    if (hasTransferEncoding) {
        // Two framings, or one that an HTTP/1.0 peer on the way may not have understood, is the
        // classic request-smuggling ambiguity; the body's end must be unambiguous or the request
        // is refused.
        if (request->contentLength >= 0) {
            *reason = QByteArrayLiteral("both Transfer-Encoding and Content-Length");
            return 400;
        }
        if (request->http10) {
            *reason = QByteArrayLiteral("Transfer-Encoding in an HTTP/1.0 request");
            return 400;
        }
        if (codings.isEmpty() || codings.last() != "chunked") {
            *reason = QByteArrayLiteral("the body's end cannot be found: chunked is not the last transfer coding");
            return 400;
        }
        if (codings.size() > 1) {
            *reason = QByteArrayLiteral("only the chunked transfer coding is supported");
            return 501;
        }
        request->chunked = true;
    }

    const QByteArray &target = request->target;
    QByteArray pathAndQuery;
    if (target.startsWith('/')) {
        pathAndQuery = target;
    } else if (target.toLower().startsWith("http://") || target.toLower().startsWith("https://")) {
        const QUrl url = QUrl::fromEncoded(target, QUrl::StrictMode);
        if (!url.isValid()) {
            *reason = QByteArrayLiteral("malformed request target");
            return 400;
        }
        pathAndQuery = url.path(QUrl::FullyEncoded).toUtf8();
        if (url.hasQuery())
            pathAndQuery += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    } else if (target == "*") {
        pathAndQuery = target;
    } else {
        *reason = QByteArrayLiteral("malformed request target");
        return 400;
    }
    const int query = pathAndQuery.indexOf('?');
    request->path = query < 0 ? pathAndQuery : pathAndQuery.left(query);
    request->query = query < 0 ? QByteArray() : pathAndQuery.mid(query + 1);
    return 0;
}

void HttpConnection::headComplete()
{
    const Request &request = m_request;
    Response response;
    bool close = false;
    if (request.path == m_limits.path) {
        if (request.method != "POST") {
            response.status = 405;
            response.body = QByteArrayLiteral("only POST is accepted here");
            response.extraHeaders = QByteArrayLiteral("Allow: POST\r\n");
        } else if (request.contentLength < 0 && !request.chunked) {
            response.status = 411;
            response.body = QByteArrayLiteral("a Content-Length or a chunked body is required");
        } else if (request.contentLength > m_limits.maxBodyBytes) {
            response.status = 413;
            response.body = (request.contentLength == hugeContentLength
                                 ? QByteArrayLiteral("the body")
                                 : "a body of " + QByteArray::number(request.contentLength) + " bytes")
                + " exceeds the limit of " + QByteArray::number(m_limits.maxBodyBytes) + " bytes";
            close = true;
        }
    } else if (m_services.inspector && m_services.inspector->serves(request.path)) {
        if (request.method != "GET" && request.method != "HEAD") {
            response.status = 405;
            response.body = QByteArrayLiteral("the inspector answers GET and HEAD only");
            response.extraHeaders = QByteArrayLiteral("Allow: GET, HEAD\r\n");
        } else {
            // Answered once the body (if any) is read past, with what the log holds then.
            response.status = 200;
        }
    } else {
        response.status = 404;
        response.body = "nothing at " + request.path + "; batches are posted to " + m_limits.path
            + (m_services.inspector ? QByteArrayLiteral(", the inspector is at /") : QByteArray());
    }

    m_bodyBytes = 0;
    m_chunkState = ChunkState::Size;
    m_trailerBytes = 0;
    m_bodyRemaining = request.chunked ? 0 : qMax<qint64>(request.contentLength, 0);
    if (response.status != 0) {
        const bool hasBody = request.chunked || request.contentLength > 0;
        if (request.contentLength > m_limits.maxBodyBytes || (hasBody && request.expectContinue))
            close = true; // the body is not read, so the next request cannot be found
        if (close || !hasBody) {
            if (response.status == 200)
                answerRequest(close);
            else
                respond(response.status, response.body, close, response.extraHeaders);
            return;
        }
        // Read the body and drop it, so the connection stays usable for the next request.
        m_pending = response;
        m_discardBody = true;
        m_state = State::ReadingBody;
        m_deadlineTimer.start(m_limits.bodyTimeoutMsecs);
        return;
    }

    if (request.expectContinue)
        m_socket->write(QByteArrayLiteral("HTTP/1.1 100 Continue\r\n\r\n"));
    m_discardBody = false;
    // No reserve from the announced length: a client that announces much and sends little
    // would hold that memory until its connection times out.
    m_body.clear();
    m_state = State::ReadingBody;
    m_deadlineTimer.start(m_limits.bodyTimeoutMsecs);
}

bool HttpConnection::takeChunked()
{
    for (;;) {
        switch (m_chunkState) {
        case ChunkState::Size: {
            const int end = m_buffer.indexOf('\n');
            if (end < 0) {
                if (m_buffer.size() > maxChunkSizeLine)
                    respond(400, QByteArrayLiteral("malformed chunk size line"), true);
                return false;
            }
            QByteArray line = m_buffer.left(end);
            m_buffer.remove(0, end + 1);
            if (line.endsWith('\r'))
                line.chop(1);
            const int extensions = line.indexOf(';');
            if (extensions >= 0)
                line.truncate(extensions); // chunk extensions mean nothing to the collector
            line = line.trimmed();
            // At most 15 hex digits: the size then fits a qint64 whatever the digits are.
            bool ok = !line.isEmpty() && line.size() <= 15;
            for (const char c : line)
                ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
            if (!ok) {
                respond(line.size() > 15 ? 413 : 400,
                        line.size() > 15 ? "a chunk exceeds the limit of " + QByteArray::number(m_limits.maxBodyBytes) + " bytes"
                                         : QByteArrayLiteral("malformed chunk size"),
                        true);
                return false;
            }
            const qint64 size = line.toLongLong(nullptr, 16);
            if (size == 0) {
                m_chunkState = ChunkState::Trailer;
                break;
            }
            if (m_bodyBytes + size > m_limits.maxBodyBytes) {
                respond(413, "the chunked body exceeds the limit of " + QByteArray::number(m_limits.maxBodyBytes)
                                 + " bytes",
                        true);
                return false;
            }
            m_bodyRemaining = size;
            m_chunkState = ChunkState::Data;
            break;
        }
        case ChunkState::Data: {
            const qint64 taken = qMin<qint64>(m_bodyRemaining, m_buffer.size());
            appendBody(m_buffer.constData(), taken);
            m_buffer.remove(0, static_cast<int>(taken));
            m_bodyRemaining -= taken;
            if (m_bodyRemaining > 0)
                return false;
            m_chunkState = ChunkState::DataEnd;
            break;
        }
        case ChunkState::DataEnd:
            if (m_buffer.startsWith("\r\n")) {
                m_buffer.remove(0, 2);
            } else if (m_buffer.startsWith('\n')) {
                m_buffer.remove(0, 1);
            } else if (m_buffer.isEmpty() || m_buffer == "\r") {
                return false;
            } else {
                respond(400, QByteArrayLiteral("chunk data is longer than its size"), true);
                return false;
            }
            m_chunkState = ChunkState::Size;
            break;
        case ChunkState::Trailer: {
            // Trailer fields carry nothing the collector uses: read up to the empty line, dropped.
            const int end = m_buffer.indexOf('\n');
            if (end < 0 || m_trailerBytes + end > m_limits.maxHeadBytes) {
                if (m_trailerBytes + m_buffer.size() > m_limits.maxHeadBytes) {
                    respond(431, "the trailer section exceeds " + QByteArray::number(m_limits.maxHeadBytes)
                                     + " bytes",
                            true);
                }
                return false;
            }
            const bool lastLine = end == 0 || (end == 1 && m_buffer.at(0) == '\r');
            m_trailerBytes += end + 1;
            m_buffer.remove(0, end + 1);
            if (lastLine)
                return true;
            break;
        }
        }
    }
}

void HttpConnection::bodyComplete()
{
    m_deadlineTimer.stop();
    if (m_pending.status != 0) {
        const Response pending = m_pending;
        m_pending = Response();
        if (pending.status == 200)
            answerRequest(false);
        else
            respond(pending.status, pending.body, false, pending.extraHeaders);
        return;
    }

    const BatchParser::Result result = BatchParser::parse(m_body);
    if (!result.ok) {
        respond(400, result.error.toUtf8(), false);
        return;
    }
    if (!m_services.recorder->record(result.batch)) {
        respond(500, QByteArrayLiteral("the batch could not be written to the JSON-lines file"), false);
        return;
    }
    if (m_services.postLog)
        m_services.postLog->addAccepted(result.batch, m_body);
    const int events = result.batch.value(QStringLiteral("Events")).toArray().size();
    respond(200, "accepted " + QByteArray::number(events) + (events == 1 ? " event" : " events"), false);
}

void HttpConnection::answerRequest(bool close)
{
    const InspectorApi::Reply reply = m_services.inspector->answer(m_request.path, m_request.query);
    Response response;
    response.status = reply.status;
    response.body = reply.body;
    response.contentType = reply.contentType;
    response.extraHeaders = reply.extraHeaders;
    if (reply.status != 200) {
        emit requestRefused(m_request.method + ' ' + m_request.target + " -> " + QByteArray::number(reply.status)
                            + ": " + reply.body);
    }
    send(response, close);
}

bool HttpConnection::isCollectionPost() const
{
    return m_request.method == "POST" && m_request.path == m_limits.path;
}

void HttpConnection::respond(int status, const QByteArray &text, bool close, const QByteArray &extraHeaders)
{
    if (status != 200) {
        const QByteArray what = (m_request.method.isEmpty() ? QByteArrayLiteral("?") : m_request.method)
            + ' ' + (m_request.target.isEmpty() ? QByteArrayLiteral("?") : m_request.target)
            + " -> " + QByteArray::number(status) + ": " + text;
        emit requestRefused(what);
        if (m_services.postLog && isCollectionPost()) {
            // Only a body that was read whole and refused for what it says is worth showing.
            const bool bodyRead = m_state == State::ReadingBody && !m_discardBody
                && (m_request.chunked ? m_chunkState == ChunkState::Trailer : m_bodyRemaining == 0);
            const qint64 size = m_request.contentLength == hugeContentLength ? -1
                : m_request.contentLength >= 0                               ? m_request.contentLength
                                                                             : m_bodyBytes;
            m_services.postLog->addRefused(status, QString::fromUtf8(text), bodyRead ? m_body : QByteArray(), size);
        }
    }
    Response response;
    response.status = status;
    response.body = text + '\n';
    response.extraHeaders = extraHeaders;
    send(response, close);
}

void HttpConnection::send(const Response &response, bool close)
{
    const bool keepAlive = !close && !m_request.closeRequested
        && (!m_request.http10 || m_request.keepAliveRequested);
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    out += "Content-Type: " + response.contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    out += keepAlive ? QByteArrayLiteral("Connection: keep-alive\r\n") : QByteArrayLiteral("Connection: close\r\n");
    out += response.extraHeaders;
    out += "\r\n";
    if (m_request.method != "HEAD")
        out += response.body;
    m_socket->write(out);

    m_body = QByteArray(); // gives the memory back between requests
    m_deadlineTimer.stop();
    if (keepAlive) {
        m_state = State::ReadingHead;
        m_request = Request();
        m_discardBody = false;
        // A pipelined request already waiting has had its first byte: its deadline runs now.
        if (!m_buffer.isEmpty())
            m_deadlineTimer.start(m_limits.headTimeoutMsecs);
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
    if (m_state == State::ReadingBody || !m_buffer.isEmpty()) {
        respond(408, "the request was not completed within " + seconds(m_limits.idleTimeoutMsecs) + " s", true);
        return;
    }
    m_socket->disconnectFromHost();
}

void HttpConnection::deadlineExpired()
{
    if (m_state == State::Closing)
        return;
    if (m_state == State::ReadingHead)
        respond(408, "the request head was not complete within " + seconds(m_limits.headTimeoutMsecs) + " s", true);
    else
        respond(408, "the request body was not complete within " + seconds(m_limits.bodyTimeoutMsecs) + " s", true);
}
