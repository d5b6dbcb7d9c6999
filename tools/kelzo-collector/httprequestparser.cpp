/*
 * Turns the raw bytes of a connection into requests, one at a time, without touching the socket.
 * The owner appends data and calls parse() until it returns NeedMore; what a request does not use
 * stays in the buffer for the next one. After HeadComplete the parser stops until the owner calls
 * readBody() to take the body, kept or skipped, or nextRequest() to go on to the following head.
 * Body bytes come either by Content-Length or in chunks, and both paths share takeData() and its
 * remaining count. A failure stores a status and a reason for the answer and ends parsing.
 */
#include "httprequestparser.h"

#include <QChar>
#include <QUrl>

namespace {

// Compares plain ASCII ranges, so the result does not depend on the locale and a byte of 0x80 or
// more is not a token character.
bool isTokenCharacter(char c)
{
    static const QByteArray punctuation = QByteArrayLiteral("!#$%&'*+-.^_`|~");
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
        || punctuation.contains(c);
}

bool isToken(const QByteArray &text)
{
    // An empty method or header name has no bad character to find, so it must be turned down here.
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
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters; the cast keeps UTF-8 text acceptable. A tab is let through as well.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f)
            return true;
    }
    return false;
}

// A chunk-size line is a few hex digits; extensions are allowed but a line this long is an attack.
constexpr int maxChunkSizeLine = 4096;

// Fills @p request from @p head as far as it goes; on failure returns the status to answer with
// and sets @p reason.
int parseHead(const QByteArray &head, HttpRequest *request, QByteArray *reason)
{
    // The head comes without the newline of its last line, so the split yields no empty line at
    // the end, which the header loop would refuse for lack of a colon.
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }

    // Exactly one space may stand between the parts: "GET  / HTTP/1.1" with two spaces splits into
    // four parts and gets 400.
    const QList<QByteArray> parts = lines.first().split(' ');
    if (parts.size() != 3 || parts.at(1).isEmpty() || !isToken(parts.at(0))) {
        *reason = QByteArrayLiteral("malformed request line");
        return 400;
    }
    // Stored before the remaining checks, so that when one of them fails HttpConnection can still
    // name the method and target in its refusal report.
    request->method = parts.at(0);
    request->target = parts.at(1);
    const QByteArray &version = parts.at(2);
    if (version == "HTTP/1.0") {
        request->http10 = true;
    } else if (version != "HTTP/1.1") {
        // Tells a well-formed version that is not supported from garbage: "HTTP/2.0" has the right
        // shape and gets 505, while "HTTP/2" is too short and gets 400.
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
        // Without a colon the index is -1, with an empty name it is 0, and both are refused. The
        // token check also refuses a space before the colon, as in "Host : x".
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

    // The headers are interpreted only after every line has passed the syntax check, and the
    // framing is judged after this loop, so the order in which the headers came does not matter.
    // The flag is separate from the list because a Transfer-Encoding with an empty value adds no
    // coding but must still be refused.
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
                // Digits are checked by hand because toLongLong() would also take a sign, as in
                // "+5". An empty item, as in "5,", is refused too.
                bool allDigits = !digits.isEmpty();
                for (const char c : digits)
                    allDigits = allDigits && c >= '0' && c <= '9';
                if (!allDigits) {
                    *reason = QByteArrayLiteral("malformed Content-Length");
                    return 400;
                }
                // Any 18-digit number fits a qint64, whose maximum has 19 digits. Longer values
                // become oversizedLength instead of overflowing, so they compare as larger than a
                // real limit.
                const qint64 length = digits.size() > 18 ? HttpRequest::oversizedLength : digits.toLongLong();
                if (request->contentLength >= 0 && request->contentLength != length) {
                    *reason = QByteArrayLiteral("conflicting Content-Length values");
                    return 400;
                }
                request->contentLength = length;
            }
        } else if (name == "transfer-encoding") {
            hasTransferEncoding = true;
            for (const QByteArray &item : value.split(',')) {
                // Codings from repeated headers join one list in the order they came, so "gzip" on
                // one line and "chunked" on the next count as "gzip, chunked".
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
            // HttpConnection acts on this once the head is accepted: it sends 100 Continue before
            // reading a body it wants.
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
        // The cases get different answers: "gzip" alone leaves the end of the body unknown and
        // gets 400, while "gzip, chunked" is framed properly but cannot be decoded here and gets
        // 501.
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
    // Only the first '?' separates: "/a?x=1?y" gives the path "/a" and the query "x=1?y".
    const int query = pathAndQuery.indexOf('?');
    request->path = query < 0 ? pathAndQuery : pathAndQuery.left(query);
    request->query = query < 0 ? QByteArray() : pathAndQuery.mid(query + 1);
    return 0;
}

} // namespace

HttpRequestParser::HttpRequestParser(int maxHeadBytes, qint64 maxBodyBytes)
    : m_maxHeadBytes(maxHeadBytes)
    , m_maxBodyBytes(maxBodyBytes)
{
}

// Takes one step and reports it, so the caller has to loop to reach a pipelined request. In
// HeadDone and BodyDone it returns NeedMore without looking at the buffer, since the owner must
// first choose between readBody() and nextRequest(). Failed is repeated on each further call.
HttpRequestParser::Progress HttpRequestParser::parse()
{
    switch (m_phase) {
    case Phase::Head:
        return takeHead();
    case Phase::Body: {
        const Progress progress = m_request.chunked ? takeChunked() : takeData();
        if (progress == Progress::BodyComplete)
            m_phase = Phase::BodyDone;
        return progress;
    }
    case Phase::HeadDone:
    case Phase::BodyDone:
        return Progress::NeedMore;
    case Phase::Failed:
        break;
    }
    return Progress::Failed;
}

// Call after HeadComplete: the framing comes from the parsed head. Skip runs through the same
// steps as Keep and counts bodyBytes, but stores nothing.
void HttpRequestParser::readBody(Body body)
{
    m_phase = Phase::Body;
    m_readingBody = true;
    m_keepBody = body == Body::Keep;
    // No reserve from the announced length: a client that announces much and sends little
    // would hold that memory until its connection times out.
    m_request.body.clear();
    m_request.bodyBytes = 0;
    m_chunkState = ChunkState::Size;
    m_trailerBytes = 0;
    // Chunked bodies get their count from each size line. An absent length (-1) becomes 0, so the
    // next parse() reports BodyComplete at once.
    m_bodyRemaining = m_request.chunked ? 0 : qMax<qint64>(m_request.contentLength, 0);
}

// Leaves the buffer alone, because it may already hold the start of a pipelined request.
void HttpRequestParser::nextRequest()
{
    m_phase = Phase::Head;
    m_request = HttpRequest(); // gives the body's memory back between requests
    m_readingBody = false;
    m_keepBody = false;
}

// Drops the unparsed input and the body when the connection starts closing; the phase and the
// other head fields stay as they are.
void HttpRequestParser::clear()
{
    m_buffer = QByteArray();
    m_request.body = QByteArray();
}

bool HttpRequestParser::bodyDataComplete() const
{
    // For a chunked body the data is complete once the zero-size chunk is read, even if the
    // trailer is still to come. m_readingBody guards against a remaining count of 0 before any
    // body was begun.
    return m_readingBody && (m_request.chunked ? m_chunkState == ChunkState::Trailer : m_bodyRemaining == 0);
}

HttpRequestParser::Progress HttpRequestParser::fail(int status, const QByteArray &reason)
{
    m_phase = Phase::Failed;
    m_errorStatus = status;
    m_errorReason = reason;
    return Progress::Failed;
}

HttpRequestParser::Progress HttpRequestParser::takeHead()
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
    // For "GET / HTTP/1.1\r\n\r\n" the first newline is at 15: the head is 15 bytes, its '\r'
    // chopped later by parseHead(), and 18 bytes are consumed.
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
        if (m_buffer.size() > m_maxHeadBytes) {
            return fail(431, QByteArrayLiteral("request head exceeds ") + QByteArray::number(m_maxHeadBytes)
                                 + " bytes");
        }
        // The longest ending, "\n\r\n", may be cut after two bytes, so the next scan steps back by
        // two and does not search the rest again.
        m_headScanFrom = qMax(0, m_buffer.size() - 2);
        return Progress::NeedMore;
    }
    m_headScanFrom = 0;
    // Needed besides the check above, since an oversized head can arrive together with its end.
    if (headLength > m_maxHeadBytes) {
        return fail(431, QByteArrayLiteral("request head exceeds ") + QByteArray::number(m_maxHeadBytes)
                             + " bytes");
    }

    const QByteArray head = m_buffer.left(headLength);
    m_buffer.remove(0, consumed);
    m_request = HttpRequest();
    QByteArray reason;
    const int status = parseHead(head, &m_request, &reason);
    if (status != 0)
        return fail(status, reason);
    m_phase = Phase::HeadDone;
    return Progress::HeadComplete;
}

// What the buffer holds of the Content-Length body or of the current chunk.
HttpRequestParser::Progress HttpRequestParser::takeData()
{
    const qint64 taken = qMin<qint64>(m_bodyRemaining, m_buffer.size());
    if (m_keepBody)
        m_request.body.append(m_buffer.constData(), static_cast<int>(taken));
    m_request.bodyBytes += taken;
    m_buffer.remove(0, static_cast<int>(taken));
    m_bodyRemaining -= taken;
    // Within a chunked body, BodyComplete means only that the current chunk is used up;
    // takeChunked() then goes on to the line end after it.
    return m_bodyRemaining > 0 ? Progress::NeedMore : Progress::BodyComplete;
}

HttpRequestParser::Progress HttpRequestParser::takeChunked()
{
    // Each break leaves only the switch, so the loop runs on through the states until data runs
    // out, something fails or the trailer ends.
    for (;;) {
        switch (m_chunkState) {
        case ChunkState::Size: {
            const int end = m_buffer.indexOf('\n');
            if (end < 0) {
                if (m_buffer.size() > maxChunkSizeLine)
                    return fail(400, QByteArrayLiteral("malformed chunk size line"));
                return Progress::NeedMore;
            }
            QByteArray line = m_buffer.left(end);
            m_buffer.remove(0, end + 1);
            if (line.endsWith('\r'))
                line.chop(1);
            // The size is what stands before the semicolon: "1a;x=1" becomes "1a", which is 26
            // bytes.
            const int extensions = line.indexOf(';');
            if (extensions >= 0)
                line.truncate(extensions); // chunk extensions mean nothing to the collector
            line = line.trimmed();
            // At most 15 hex digits: the size then fits a qint64 whatever the digits are.
            bool ok = !line.isEmpty() && line.size() <= 15;
            for (const char c : line)
                ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
            if (!ok) {
                return line.size() > 15
                    ? fail(413, "a chunk exceeds the limit of " + QByteArray::number(m_maxBodyBytes) + " bytes")
                    : fail(400, QByteArrayLiteral("malformed chunk size"));
            }
            const qint64 size = line.toLongLong(nullptr, 16);
            if (size == 0) {
                m_chunkState = ChunkState::Trailer;
                break;
            }
            // Checked before any of the chunk's data is taken, and for skipped bodies too. With a
            // limit of 100 and 90 bytes read, a chunk of 10 passes and one of 11 gets 413. The sum
            // cannot overflow, as 15 hex digits stay below 2^60.
            if (m_request.bodyBytes + size > m_maxBodyBytes) {
                return fail(413, "the chunked body exceeds the limit of " + QByteArray::number(m_maxBodyBytes)
                                     + " bytes");
            }
            m_bodyRemaining = size;
            m_chunkState = ChunkState::Data;
            break;
        }
        case ChunkState::Data:
            if (takeData() == Progress::NeedMore)
                return Progress::NeedMore;
            m_chunkState = ChunkState::DataEnd;
            break;
        case ChunkState::DataEnd:
            if (m_buffer.startsWith("\r\n")) {
                m_buffer.remove(0, 2);
            } else if (m_buffer.startsWith('\n')) {
                // A lone '\r' may be half of a CRLF, so it waits for the next byte instead of
                // failing.
                m_buffer.remove(0, 1);
            } else if (m_buffer.isEmpty() || m_buffer == "\r") {
                return Progress::NeedMore;
            } else {
                return fail(400, QByteArrayLiteral("chunk data is longer than its size"));
            }
            m_chunkState = ChunkState::Size;
            break;
        case ChunkState::Trailer: {
            // Trailer fields carry nothing the collector uses: read up to the empty line, dropped.
            const int end = m_buffer.indexOf('\n');
            // Lines already dropped count towards the limit along with the unfinished one, so many
            // short trailer lines cannot go on without end.
            if (end < 0 || m_trailerBytes + end > m_maxHeadBytes) {
                if (m_trailerBytes + m_buffer.size() > m_maxHeadBytes)
                    return fail(431, "the trailer section exceeds " + QByteArray::number(m_maxHeadBytes) + " bytes");
                return Progress::NeedMore;
            }
            const bool lastLine = end == 0 || (end == 1 && m_buffer.at(0) == '\r');
            m_trailerBytes += end + 1;
            m_buffer.remove(0, end + 1);
            if (lastLine)
                return Progress::BodyComplete;
            break;
        }
        }
    }
}
