// The collector's HTTP request parser on byte strings alone: every request of the table is read
// whole, split in two at every byte and fed byte by byte, and must come out the same each time.

#include "chunkedencoding.h"
#include "httprequestparser.h"

#include <QtTest>

namespace {

// Small limits, so that the oversized rows stay small enough to be split at every byte.
constexpr int maxHead = 1024;
// The expected texts below spell both limits out ("1024 bytes", "4096 bytes"), and several chunk
// sizes are worked out from them, so changing either constant means changing those rows as well.
constexpr qint64 maxBody = 4096;

// Ends with its own CR LF, so it can be put between a request line and further header lines
// without more punctuation.
const QByteArray host = QByteArrayLiteral("Host: 127.0.0.1\r\n");
// 45 bytes long and free of line ends; the rows that cut it into chunks or replace line ends in a
// whole request depend on both.
const QByteArray batch = QByteArrayLiteral("{\"Events\":[{\"EventName\":\"KZO_APP_PAGEVIEW\"}]}");

// Writes the true Content-Length before the extra headers. A row that passes a second
// Content-Length therefore tests how the two are reconciled, not the second one alone. Each extra
// header must end in CR LF, because the blank line that ends the head follows directly.
QByteArray post(const QByteArray &body, const QByteArray &extraHeaders = {})
{
    return "POST /AppAnalytics/ HTTP/1.1\r\n" + host + "Content-Length: " + QByteArray::number(body.size())
        + "\r\n" + extraHeaders + "\r\n" + body;
}

// Sends no framing header of its own, so a Content-Length or Transfer-Encoding passed in the extra
// headers is the only one in the request.
QByteArray get(const QByteArray &target, const QByteArray &extraHeaders = {})
{
    return "GET " + target + " HTTP/1.1\r\n" + host + extraHeaders + "\r\n";
}

// Takes the body already encoded and adds nothing to it, which lets rows pass broken chunk sizes
// and unfinished trailers.
QByteArray chunkedPost(const QByteArray &encodedBody)
{
    return "POST /AppAnalytics/ HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" + encodedBody;
}

/// The head's fields in one line: method, path and query, then what is set of the framing.
QByteArray describeHead(const HttpRequest &request)
{
    QByteArray text = request.method + ' ' + request.path;
    // The '?' is written only for a query that is not empty.
    if (!request.query.isEmpty())
        text += '?' + request.query;
    if (request.http10)
        text += " 1.0";
    // The oversized marker is looked for first, so that it is never printed as a number. A
    // negative length prints nothing: a request without Content-Length shows as "POST
    // /AppAnalytics/ []", one with "Content-Length: 0" as "POST /AppAnalytics/ length=0 []".
    if (request.contentLength == HttpRequest::oversizedLength)
        text += " length=oversized";
    else if (request.contentLength >= 0)
        text += " length=" + QByteArray::number(request.contentLength);
    if (request.chunked)
        text += " chunked";
    if (request.closeRequested)
        text += " close";
    if (request.keepAliveRequested)
        text += " keep-alive";
    if (request.expectContinue)
        text += " continue";
    return text;
}

/**
 * Feeds @p input to a parser in pieces that end at @p cuts, reading (and keeping) every body, and
 * tells what came out: each whole request as its head and "[body]", then, at the end, a failure
 * as "error STATUS: reason", a body still awaited as the head and "waiting for the body after
 * [what came of it]", or bytes that are not a whole head yet as "waiting for the head".
 */
QByteArrayList feed(const QByteArray &input, const QList<int> &cuts)
{
    HttpRequestParser parser(maxHead, maxBody);
    QByteArrayList out;
    bool inBody = false;
    int from = 0;
    // The end of the input is the last cut, so an empty list feeds everything in one piece, and
    // {3} on ten bytes feeds bytes 0 to 2 and then 3 to 9. Cuts must be in ascending order, since
    // each piece starts where the one before it ended.
    QList<int> ends = cuts;
    ends.append(input.size());
    for (const int end : qAsConst(ends)) {
        parser.append(input.mid(from, end - from));
        from = end;
        // One piece can finish several pipelined requests, so the parser is asked again until it
        // needs more bytes; stopping after one step would make the result depend on the cuts.
        for (bool more = true; more;) {
            switch (parser.parse()) {
            case HttpRequestParser::Progress::NeedMore:
                more = false;
                break;
            case HttpRequestParser::Progress::HeadComplete:
                // The parser stays at a complete head until it is told what to do with the body.
                // This is called for requests without a body too; they then reach BodyComplete
                // with an empty one.
                parser.readBody(HttpRequestParser::Body::Keep);
                inBody = true;
                break;
            case HttpRequestParser::Progress::BodyComplete:
                // The request is described before nextRequest() moves the parser on to the one
                // that follows.
                out.append(describeHead(parser.request()) + " [" + parser.request().body + ']');
                parser.nextRequest();
                inBody = false;
                break;
            case HttpRequestParser::Progress::Failed:
                out.append("error " + QByteArray::number(parser.errorStatus()) + ": " + parser.errorReason());
                // A failed parser keeps answering Failed, so only returning ends the inner loop.
                // The pieces not yet fed are dropped, which keeps the error the last entry however
                // the input was cut.
                return out;
            }
        }
    }
    // A head was reported but its body never completed. Without such a request, leftover bytes
    // belong to a head that has not ended; with neither, nothing is added.
    if (inBody)
        out.append(describeHead(parser.request()) + " waiting for the body after [" + parser.request().body + ']');
    else if (parser.hasBufferedBytes())
        out.append(QByteArrayLiteral("waiting for the head"));
    return out;
}

// One string per result lets a failed comparison print what was read and what was expected, and
// fits into the message that names the cut.
QByteArray joined(const QByteArrayList &lines)
{
    return lines.join(" | ");
}

} // namespace

// Three of the tests run the same table through feed() and differ only in the cuts they pass. The
// others drive a parser step by step, for what feed() cannot show: skipped bodies, a request left
// without reading its body, and the state after a failure or before a trailer ends.
class tst_HttpRequestParser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test fills a test's table from the slot with the same name plus "_data", so each of the
    // three needs its own forwarder to the shared rows.
    void readsWhole_data() { requests(); }
    void readsWhole();
    void readsSplitAtEveryByte_data() { requests(); }
    void readsSplitAtEveryByte();
    void readsByteByByte_data() { requests(); }
    void readsByteByByte();

    void skipsBodiesItIsToldToSkip();
    void readsNextHeadWithoutReadingAnEmptyBody();
    void keepsWhatItReadOfAFailedHead();
    void tellsWhenChunkedDataIsCompleteBeforeItsTrailer();

private:
    // Not a slot, so Qt Test does not run it as a test of its own.
    static void requests();
};

void tst_HttpRequestParser::requests()
{
    // The column names and types must match the QFETCH lines of the tests that use this table.
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArrayList>("expected");

    const QByteArray empty = QByteArrayLiteral("{\"Events\":[]}");
    const QByteArray batchHead = "POST /AppAnalytics/ length=" + QByteArray::number(batch.size());

    // Heads and Content-Length bodies.
    QTest::newRow("POST with a Content-Length body") << post(batch) << QByteArrayList{batchHead + " [" + batch + ']'};
    QTest::newRow("GET with a query") << get("/api/batches?after=4") << QByteArrayList{"GET /api/batches?after=4 []"};
    // Scheme, host and port of an absolute target are left out of the path: only "/api/events" and
    // the query remain.
    QTest::newRow("absolute target") << get("http://127.0.0.1:8080/api/events?name=A")
                                     << QByteArrayList{"GET /api/events?name=A []"};
    QTest::newRow("asterisk target") << QByteArray("OPTIONS * HTTP/1.1\r\n" + host + "\r\n")
                                     << QByteArrayList{"OPTIONS * []"};
    // A Host header is demanded of HTTP/1.1 requests only, and the connection option is matched
    // whatever its case.
    QTest::newRow("HTTP/1.0 without Host, keep-alive asked for")
        << QByteArray("GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n") << QByteArrayList{"GET / 1.0 keep-alive []"};
    // Connection holds a comma-separated list: "close" must be found behind an option that means
    // nothing here.
    QTest::newRow("close among connection options") << get("/", "Connection: upgrade, close\r\n")
                                                     << QByteArrayList{"GET / close []"};
    QTest::newRow("100-continue expected") << post(empty, "Expect: 100-Continue\r\n")
                                           << QByteArrayList{"POST /AppAnalytics/ length=13 continue [" + empty + ']'};
    // A line feed alone ends a line, and two in a row end the head.
    QTest::newRow("bare LF line ends") << QByteArray("GET / HTTP/1.1\nHost: x\n\n") << QByteArrayList{"GET / []"};
    QTest::newRow("blank lines before the request line") << "\r\n\n\r\n" + get("/") << QByteArrayList{"GET / []"};
    QTest::newRow("header name in capitals, value padded")
        << QByteArray("POST /AppAnalytics/ HTTP/1.1\r\nhost: x\r\nCONTENT-LENGTH:   2  \r\n\r\n{}")
        << QByteArrayList{"POST /AppAnalytics/ length=2 [{}]"};
    // post() has already written "Content-Length: 2", so the parser meets the value three times.
    // Equal repeats count as one length.
    QTest::newRow("repeated equal Content-Length")
        << post("{}", "Content-Length: 2, 2\r\n") << QByteArrayList{"POST /AppAnalytics/ length=2 [{}]"};
    QTest::newRow("Content-Length 0") << post(QByteArray()) << QByteArrayList{"POST /AppAnalytics/ length=0 []"};
    // Without a Content-Length the body is empty rather than open-ended, so the bytes after the
    // blank line are already the next request line.
    QTest::newRow("no Content-Length: no body, the next request follows at once")
        << QByteArray("POST /AppAnalytics/ HTTP/1.1\r\n" + host + "\r\n") + get("/")
        << QByteArrayList{"POST /AppAnalytics/ []", "GET / []"};
    // Thirty digits do not fit a qint64. The parser does not fail on them: it reports the marker
    // value and goes on collecting the body, here the single "{".
    QTest::newRow("Content-Length too long to be a number")
        << QByteArray("POST /AppAnalytics/ HTTP/1.1\r\n" + host + "Content-Length: 123456789012345678901234567890\r\n\r\n{")
        << QByteArrayList{"POST /AppAnalytics/ length=oversized waiting for the body after [{]"};
    QTest::newRow("body shorter than announced")
        << QByteArray("POST /AppAnalytics/ HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n{\"Ev")
        << QByteArrayList{"POST /AppAnalytics/ length=100 waiting for the body after [{\"Ev]"};
    QTest::newRow("head not finished") << QByteArray("POST /AppAnalytics/ HTTP/1.1\r\nHo")
                                       << QByteArrayList{"waiting for the head"};
    // The last CR may still be followed by its LF, so the head is neither complete nor malformed
    // yet.
    QTest::newRow("head ending in CR LF CR") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r")
                                             << QByteArrayList{"waiting for the head"};

    // Pipelined requests.
    QTest::newRow("three pipelined requests")
        << post(batch) + get("/api/summary") + chunkedPost(chunkedEncoding(empty, 5))
        << QByteArrayList{batchHead + " [" + batch + ']', "GET /api/summary []",
                          "POST /AppAnalytics/ chunked [" + empty + ']'};
    // The same leniency as for blank lines before the first request: the extra CR LF belongs to
    // neither request.
    QTest::newRow("a blank line after a body") << post("{}") + "\r\n" + get("/")
                                               << QByteArrayList{"POST /AppAnalytics/ length=2 [{}]", "GET / []"};
    QTest::newRow("a whole request, then part of one") << post("{}") + "GET / HT"
                                                       << QByteArrayList{"POST /AppAnalytics/ length=2 [{}]",
                                                                         "waiting for the head"};
    // The request that was completed first stays in the result; the error comes after it.
    QTest::newRow("a whole request, then a malformed one")
        << post("{}") + "GET /\r\n\r\n"
        << QByteArrayList{"POST /AppAnalytics/ length=2 [{}]", "error 400: malformed request line"};

    // Chunked bodies.
    QTest::newRow("chunked: one chunk") << chunkedPost(chunkedEncoding(batch, batch.size()))
                                        << QByteArrayList{"POST /AppAnalytics/ chunked [" + batch + ']'};
    QTest::newRow("chunked: chunks of one byte") << chunkedPost(chunkedEncoding(batch, 1))
                                                 << QByteArrayList{"POST /AppAnalytics/ chunked [" + batch + ']'};
    // Hex 1A is 26, the number of x bytes sent. Spaces on both sides of the size are ignored.
    QTest::newRow("chunked: upper-case hex, padded") << chunkedPost(" 1A \r\n" + QByteArray(26, 'x') + "\r\n0\r\n\r\n")
                                                     << QByteArrayList{"POST /AppAnalytics/ chunked [" + QByteArray(26, 'x') + ']'};
    // In chunks of 20 the 45 bytes become 20, 20 and 5. Twenty is hex 14, so the replacement below
    // gives the first two size lines extensions and leaves the last one plain.
    QByteArray extensions = chunkedEncoding(batch, 20);
    extensions.replace("14\r\n", "14;name=\"value\" ;flag\r\n");
    QTest::newRow("chunked: extensions") << chunkedPost(extensions)
                                         << QByteArrayList{"POST /AppAnalytics/ chunked [" + batch + ']'};
    // The third argument takes the place of the closing zero chunk, so it has to bring the "0"
    // line, the trailer fields and the final blank line itself.
    QTest::newRow("chunked: trailer fields") << chunkedPost(chunkedEncoding(batch, 30, "0\r\nX-Checksum: abc\r\nX-Other: 1\r\n\r\n"))
                                             << QByteArrayList{"POST /AppAnalytics/ chunked [" + batch + ']'};
    QByteArray bareLf = chunkedPost(chunkedEncoding(batch, 30));
    // Changes the line ends of the head and of the chunk framing alike; the batch contains none,
    // so its chunk sizes stay right.
    bareLf.replace("\r\n", "\n");
    QTest::newRow("chunked: bare LF line ends") << bareLf
                                                << QByteArrayList{"POST /AppAnalytics/ chunked [" + batch + ']'};
    // Exactly 4096 bytes, in four chunks of 1000 and one of 96, are still accepted: the limit is
    // the largest allowed body, not the first refused one.
    QTest::newRow("chunked: body at the limit") << chunkedPost(chunkedEncoding(QByteArray(maxBody, 'b'), 1000))
                                                << QByteArrayList{"POST /AppAnalytics/ chunked [" + QByteArray(maxBody, 'b') + ']'};
    // The trailer must be consumed up to its blank line; otherwise "X-A: 1" would be taken for the
    // next request line.
    QTest::newRow("chunked: the next request after the trailer")
        << chunkedPost(chunkedEncoding(empty, 4, "0\r\nX-A: 1\r\n\r\n")) + get("/")
        << QByteArrayList{"POST /AppAnalytics/ chunked [" + empty + ']', "GET / []"};
    // The chunk is whole, but only a zero-size chunk can end the body, so the request stays open
    // with "{}" already collected.
    QTest::newRow("chunked: body never ends") << chunkedPost("2\r\n{}\r\n")
                                              << QByteArrayList{"POST /AppAnalytics/ chunked waiting for the body after [{}]"};
    QTest::newRow("chunked: trailer never ends") << chunkedPost("2\r\n{}\r\n0\r\nX-A: 1\r\n")
                                                 << QByteArrayList{"POST /AppAnalytics/ chunked waiting for the body after [{}]"};

    // Chunked bodies refused.
    QTest::newRow("chunked: size not hex") << chunkedPost("zz\r\n{}\r\n0\r\n\r\n")
                                           << QByteArrayList{"error 400: malformed chunk size"};
    QTest::newRow("chunked: empty size line") << chunkedPost("\r\n{}\r\n0\r\n\r\n")
                                              << QByteArrayList{"error 400: malformed chunk size"};
    // A general number reader such as strtoll in base 16 takes a sign and, as in the next row, a
    // "0x" prefix. A chunk size allows neither.
    QTest::newRow("chunked: negative size") << chunkedPost("-2\r\n{}\r\n0\r\n\r\n")
                                            << QByteArrayList{"error 400: malformed chunk size"};
    QTest::newRow("chunked: 0x prefix") << chunkedPost("0x2\r\n{}\r\n0\r\n\r\n")
                                        << QByteArrayList{"error 400: malformed chunk size"};
    // After the one announced byte, "{", a line end has to come; "}" stands there instead.
    QTest::newRow("chunked: data longer than its size") << chunkedPost("1\r\n{}\r\n0\r\n\r\n")
                                                        << QByteArrayList{"error 400: chunk data is longer than its size"};
    // Refused although no line end has arrived, so a size line that never ends is not waited for
    // without bound.
    QTest::newRow("chunked: size line without end") << chunkedPost(QByteArray(4097, '1'))
                                                    << QByteArrayList{"error 400: malformed chunk size line"};
    // Hex 1 followed by 15 zeros is 2^60, which would still fit a qint64. It gets a reason of its
    // own, different from the one for a body that passes the limit in the rows below.
    QTest::newRow("chunked: size of 16 hex digits") << chunkedPost("1000000000000000\r\n")
                                                    << QByteArrayList{"error 413: a chunk exceeds the limit of 4096 bytes"};
    // Hex 1001 is 4097, one byte over. The announced size alone decides: the refusal does not wait
    // for the data.
    QTest::newRow("chunked: one chunk over the limit") << chunkedPost("1001\r\n{")
                                                       << QByteArrayList{"error 413: the chunked body exceeds the limit of 4096 bytes"};
    // Hex 800 and 801 are 2048 and 2049, together 4097. Each chunk would fit alone, so this checks
    // that the sizes are added up; the second chunk's data is never sent.
    QTest::newRow("chunked: chunks over the limit together")
        << chunkedPost("800\r\n" + QByteArray(0x800, 'a') + "\r\n801\r\n")
        << QByteArrayList{"error 413: the chunked body exceeds the limit of 4096 bytes"};
    // The trailer section is held to the limit of the head, not to that of the body: 1024 bytes of
    // padding plus the field name pass it.
    QTest::newRow("chunked: trailer section over the limit")
        << chunkedPost("2\r\n{}\r\n0\r\nX-Pad: " + QByteArray(maxHead, 'p') + "\r\n\r\n")
        << QByteArrayList{"error 431: the trailer section exceeds 1024 bytes"};

    // Heads refused.
    QTest::newRow("head over the limit without a line end") << QByteArray(maxHead + 1, 'x')
                                                            << QByteArrayList{"error 431: request head exceeds 1024 bytes"};
    // The head's end is in the input, yet the limit still applies. Otherwise the same request
    // would pass when read whole and fail when fed byte by byte.
    QTest::newRow("head over the limit with its end")
        << get("/", "X-Pad: " + QByteArray(maxHead, 'p') + "\r\n")
        << QByteArrayList{"error 431: request head exceeds 1024 bytes"};
    QTest::newRow("NUL bytes") << QByteArray(64, '\0') + "\r\n\r\n" << QByteArrayList{"error 400: malformed request line"};
    QTest::newRow("request line of spaces") << QByteArray("   \r\n\r\n") << QByteArrayList{"error 400: malformed request line"};
    QTest::newRow("missing version") << QByteArray("GET /\r\n\r\n") << QByteArrayList{"error 400: malformed request line"};
    // A well-formed HTTP version that is not supported gets 505, while another protocol's name, in
    // the next row, makes the request line malformed and gets 400.
    QTest::newRow("HTTP/2.0") << QByteArray("GET / HTTP/2.0\r\n\r\n")
                              << QByteArrayList{"error 505: only HTTP/1.0 and HTTP/1.1 are spoken here"};
    QTest::newRow("not HTTP") << QByteArray("GET / SMTP/1.1\r\n\r\n") << QByteArrayList{"error 400: malformed request line"};
    QTest::newRow("relative target") << QByteArray("GET api HTTP/1.1\r\n" + host + "\r\n")
                                     << QByteArrayList{"error 400: malformed request target"};
    // The bracket of the IPv6 address is never closed, so the host cannot be told from the path.
    QTest::newRow("malformed absolute target") << get("http://[::1/")
                                               << QByteArrayList{"error 400: malformed request target"};
    QTest::newRow("control character in the target") << get("/a\x01")
                                                      << QByteArrayList{"error 400: malformed request target"};
    QTest::newRow("header without colon") << QByteArray("GET / HTTP/1.1\r\nHost\r\n\r\n")
                                          << QByteArrayList{"error 400: malformed header line"};
    QTest::newRow("header name not a token") << get("/", "X A: b\r\n") << QByteArrayList{"error 400: malformed header line"};
    // A line that starts with a space would continue the value above it; it is refused instead of
    // being joined.
    QTest::newRow("folded header") << get("/", "A: b\r\n c\r\n")
                                   << QByteArrayList{"error 400: folded header lines are not accepted"};
    QTest::newRow("control character in a value") << get("/", "A: b\x7f\r\n")
                                                   << QByteArrayList{"error 400: control character in a header value"};
    // post() has sent a valid length of 2 before this one; the malformed value is what gets
    // reported, not a conflict between the two.
    QTest::newRow("Content-Length not a number") << post("{}", "Content-Length: 12a\r\n")
                                                 << QByteArrayList{"error 400: malformed Content-Length"};
    // Built with get(), so the negative length is the only one in the head.
    QTest::newRow("Content-Length negative") << get("/", "Content-Length: -1\r\n")
                                             << QByteArrayList{"error 400: malformed Content-Length"};
    QTest::newRow("Content-Length empty") << get("/", "Content-Length:\r\n")
                                          << QByteArrayList{"error 400: malformed Content-Length"};
    // The body really has 2 bytes and post() says so; the added 3 contradicts it, and neither
    // value is preferred.
    QTest::newRow("conflicting Content-Length") << post("{}", "Content-Length: 3\r\n")
                                                << QByteArrayList{"error 400: conflicting Content-Length values"};
    QTest::newRow("HTTP/1.1 without Host") << QByteArray("GET / HTTP/1.1\r\n\r\n")
                                           << QByteArrayList{"error 400: an HTTP/1.1 request needs a Host header"};
    // get() already sends a Host line, and the lower-case name counts as the same header.
    QTest::newRow("two Host lines") << get("/", "host: example.org\r\n")
                                    << QByteArrayList{"error 400: more than one Host header"};
    QTest::newRow("unknown expectation") << post("{}", "Expect: magic\r\n")
                                         << QByteArrayList{"error 417: unsupported expectation"};
    // The final coding is chunked, so the body's end could be found, but gzip is not supported:
    // 501. In the next two rows chunked is not last, or there is no coding at all, so the end
    // cannot be found: 400.
    QTest::newRow("gzip, then chunked") << get("/", "Transfer-Encoding: gzip, chunked\r\n")
                                        << QByteArrayList{"error 501: only the chunked transfer coding is supported"};
    QTest::newRow("chunked, then gzip")
        << get("/", "Transfer-Encoding: chunked, gzip\r\n")
        << QByteArrayList{"error 400: the body's end cannot be found: chunked is not the last transfer coding"};
    QTest::newRow("empty Transfer-Encoding")
        << get("/", "Transfer-Encoding:\r\n")
        << QByteArrayList{"error 400: the body's end cannot be found: chunked is not the last transfer coding"};
    // The Content-Length comes from post(). With both headers present the body could end in two
    // different places, so neither is chosen.
    QTest::newRow("chunked and Content-Length") << post("{}", "Transfer-Encoding: chunked\r\n")
                                                << QByteArrayList{"error 400: both Transfer-Encoding and Content-Length"};
    QTest::newRow("chunked in HTTP/1.0") << QByteArray("POST /AppAnalytics/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
                                         << QByteArrayList{"error 400: Transfer-Encoding in an HTTP/1.0 request"};
}

void tst_HttpRequestParser::readsWhole()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArrayList, expected);
    QCOMPARE(joined(feed(input, {})), joined(expected));
}

void tst_HttpRequestParser::readsSplitAtEveryByte()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArrayList, expected);
    // Starts at 1 and stops before the size, so both pieces always hold at least one byte.
    for (int cut = 1; cut < input.size(); ++cut) {
        const QByteArray got = joined(feed(input, {cut}));
        // The message names the cut, since the row's name alone would not tell which of the splits
        // failed.
        QVERIFY2(got == joined(expected),
                 qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(QString::fromLatin1(got))));
    }
}

void tst_HttpRequestParser::readsByteByByte()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArrayList, expected);
    QList<int> cuts;
    // Every position inside the input becomes a cut, and feed() adds the end, so each piece is one
    // byte long.
    for (int cut = 1; cut < input.size(); ++cut)
        cuts.append(cut);
    QCOMPARE(joined(feed(input, cuts)), joined(expected));
}

void tst_HttpRequestParser::skipsBodiesItIsToldToSkip()
{
    HttpRequestParser parser(maxHead, maxBody);
    parser.append(post(batch) + chunkedPost(chunkedEncoding(batch, 7)) + get("/"));
    // The order matches the input: the Content-Length request was appended first, the chunked one
    // second.
    for (const bool chunkedBody : {false, true}) {
        QCOMPARE(parser.parse(), HttpRequestParser::Progress::HeadComplete);
        QCOMPARE(parser.request().chunked, chunkedBody);
        parser.readBody(HttpRequestParser::Body::Skip);
        QCOMPARE(parser.parse(), HttpRequestParser::Progress::BodyComplete);
        QVERIFY(parser.request().body.isEmpty());
        // The data is counted although it is not kept, and for the chunked request without size
        // lines and line ends: 45 both times, the second time in six chunks of 7 and one of 3.
        QCOMPARE(parser.request().bodyBytes, qint64(batch.size()));
        parser.nextRequest();
    }
    // The skipped bodies were framed exactly: the last request is found whole.
    QCOMPARE(parser.parse(), HttpRequestParser::Progress::HeadComplete);
    QCOMPARE(parser.request().method, QByteArray("GET"));
    // The head of the last request used up every byte that was left.
    QVERIFY(!parser.hasBufferedBytes());
}

void tst_HttpRequestParser::readsNextHeadWithoutReadingAnEmptyBody()
{
    // As the collector does with a request it answers from the head alone.
    HttpRequestParser parser(maxHead, maxBody);
    parser.append(get("/") + get("/api/summary"));
    QCOMPARE(parser.parse(), HttpRequestParser::Progress::HeadComplete);
    QCOMPARE(parser.request().path, QByteArray("/"));
    // Nothing happens until the caller decides what to do with the request.
    QCOMPARE(parser.parse(), HttpRequestParser::Progress::NeedMore);
    // No readBody() came before this: a request without a body can be left straight from its head,
    // and the second request, buffered all along, is found next.
    parser.nextRequest();
    QCOMPARE(parser.parse(), HttpRequestParser::Progress::HeadComplete);
    QCOMPARE(parser.request().path, QByteArray("/api/summary"));
}

void tst_HttpRequestParser::keepsWhatItReadOfAFailedHead()
{
    // The refusal is told with the method and target, when they were read.
    HttpRequestParser parser(maxHead, maxBody);
    // post() has already sent a Host line, so this second one makes the head fail after its
    // request line was read.
    parser.append(post("{}", "Host: example.org\r\n"));
    QCOMPARE(parser.parse(), HttpRequestParser::Progress::Failed);
    QCOMPARE(parser.errorStatus(), 400);
    QCOMPARE(parser.request().method, QByteArray("POST"));
    QCOMPARE(parser.request().target, QByteArray("/AppAnalytics/"));
    // Nothing after a failure can be framed: it stays failed.
    parser.append(get("/"));
    // The appended request is valid on its own, but it must not be taken up.
    QCOMPARE(parser.parse(), HttpRequestParser::Progress::Failed);
}

void tst_HttpRequestParser::tellsWhenChunkedDataIsCompleteBeforeItsTrailer()
{
    // A post refused for its trailer still has its whole body to show.
    HttpRequestParser parser(maxHead, maxBody);
    // One whole chunk, but neither the zero-size chunk nor a trailer yet.
    parser.append(chunkedPost("2\r\n{}\r\n"));
    QCOMPARE(parser.parse(), HttpRequestParser::Progress::HeadComplete);
    QVERIFY(!parser.bodyDataComplete());
    parser.readBody(HttpRequestParser::Body::Keep);
    QCOMPARE(parser.parse(), HttpRequestParser::Progress::NeedMore);
    // Both bytes of "{}" have been read, but another chunk could still follow, so the data does
    // not count as complete.
    QVERIFY(!parser.bodyDataComplete());
    parser.append("0\r\nX-A: 1\r\n");
    QCOMPARE(parser.parse(), HttpRequestParser::Progress::NeedMore);
    // The zero-size chunk has settled that no data follows, while the request itself still waits
    // for the blank line after the trailer field.
    QVERIFY(parser.bodyDataComplete());
    QCOMPARE(parser.request().body, QByteArray("{}"));
    parser.append("\r\n");
    QCOMPARE(parser.parse(), HttpRequestParser::Progress::BodyComplete);
}

// Runs the tests with a QCoreApplication, without a GUI. The moc output is included below because
// the Q_OBJECT class is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(tst_HttpRequestParser)
#include "tst_httprequestparser.moc"
