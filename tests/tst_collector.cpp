// The development collector, run as its own process exactly as scripts and developers run it, and
// spoken to over 127.0.0.1 with QNetworkAccessManager and with raw sockets for what a well-behaved
// client never sends.

#include "childprocess.h"
#include "chunkedencoding.h"
#include "collectorprocess.h"
#include "testhttpserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <csignal>
#include <memory>

#include <sys/types.h>
#include <signal.h>

namespace {

// Both limits are the helper's own timeout in milliseconds. They bound how long a failing test
// hangs and are not expected durations: a wait returns as soon as its event arrives.
constexpr int processTimeout = CollectorProcess::timeoutMsecs;
constexpr int replyTimeout = CollectorProcess::timeoutMsecs;

// What readResponse() could make of one answer. The status is filled in last, so a body that stops
// short of its announced length also leaves 0, even though the head is already set by then. Tests
// that expect silence rely on that 0.
struct RawResponse
{
    int status = 0; ///< 0 when no complete status line arrived
    QByteArray head;
    QByteArray body;
    bool closedByServer = false;
};

/// Reads one response from a raw socket: the head, then as many body bytes as it announces.
RawResponse readResponse(QTcpSocket &socket, QByteArray &pending, int timeout = replyTimeout)
{
    // Bytes are collected in the caller's pending buffer, and just the part belonging to this
    // response is taken out of it. With pipelined requests one read may deliver several answers,
    // so the same buffer must be passed to the next call or the start of the next answer is lost.
    RawResponse response;
    QElapsedTimer timer;
    timer.start();
    // Data already buffered in the socket is taken without waiting, because waitForReadyRead()
    // waits for new data and would miss it. The wait gets what is left of the overall timeout, at
    // least 1 ms: a timeout of 300 with 301 ms elapsed would otherwise pass -1, which Qt takes as
    // no time limit.
    auto fill = [&]() -> bool {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(qMax<qint64>(1, timeout - timer.elapsed()))) {
            response.closedByServer = socket.state() != QAbstractSocket::ConnectedState;
            return false;
        }
        pending += socket.readAll();
        return true;
    };
    int headEnd = -1;
    while ((headEnd = pending.indexOf("\r\n\r\n")) < 0) {
        if (timer.hasExpired(timeout) || !fill())
            return response;
    }
    // The head is kept without its blank line, while the four bytes of that line are dropped from
    // the buffer too, so pending now starts with the body.
    response.head = pending.left(headEnd);
    pending.remove(0, headEnd + 4);
    // "HTTP/1.1 200 OK" splits into three parts, of which the second is the status. Anything with
    // fewer than two parts or another protocol name returns with status 0.
    const QList<QByteArray> statusLine = response.head.split('\r').first().split(' ');
    if (statusLine.size() < 2 || !statusLine.at(0).startsWith("HTTP/1."))
        return response;
    // An answer without Content-Length counts as having no body and ends with its head. That is
    // what lets an interim 100 response be read on its own, with the final answer read by a second
    // call.
    int length = 0;
    for (const QByteArray &line : response.head.split('\n')) {
        // The name is matched in lower case because header names are case-insensitive.
        // "content-length:" has 15 characters, hence mid(15), and trimmed() removes the space
        // before the number as well as the carriage return that splitting at line feeds leaves
        // behind.
        if (line.toLower().startsWith("content-length:"))
            length = line.mid(15).trimmed().toInt();
    }
    while (pending.size() < length) {
        if (timer.hasExpired(timeout) || !fill())
            return response;
    }
    // Only the announced bytes are cut out. A surplus stays in pending, where tests can detect it
    // with pending.isEmpty() or read it as the next response.
    response.body = pending.left(length);
    pending.remove(0, length);
    response.status = statusLine.at(1).toInt();
    return response;
}

/// Writes @p request to @p socket and reads the one response it gets, as readResponse() does.
RawResponse exchange(QTcpSocket &socket, const QByteArray &request)
{
    socket.write(request);
    // The buffer lives for this call only, so bytes received beyond the first response are
    // dropped. Tests that expect more than one answer to a write keep their own buffer and call
    // readResponse() directly.
    QByteArray pending;
    return readResponse(socket, pending);
}

/// Whether @p socket is unconnected, or becomes so in time.
bool disconnected(QTcpSocket &socket)
{
    // The state is checked first because waitForDisconnected() returns false for a socket that is
    // already unconnected, which would turn an early close into a failure.
    return socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(replyTimeout);
}

/// Whether @p response announces the close and the collector then ends the connection itself,
/// once the answer is out.
bool closesAfter(const RawResponse &response, QTcpSocket &socket)
{
    // The header is compared with this exact spelling. If it is missing, the result is false at
    // once, without spending the timeout on a close that was not announced.
    return response.head.contains("Connection: close") && disconnected(socket);
}

// Builds a complete POST to the collection path as raw bytes, so that tests can cut, alter or
// pipeline it. The extra headers are pasted in just before the blank line, so each one must bring
// its own line end, as in "Connection: close\r\n".
QByteArray rawPost(const QByteArray &body, const QByteArray &extraHeaders = {})
{
    return "POST /AppAnalytics/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " + QByteArray::number(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

// Builds a batch whose events are numbered from 0 in the order of the names, with the fixed user
// "u1" that tests look for later. The indented form puts line feeds between the members, so a test
// that expects one line per batch also proves that the collector does not copy the text as it
// came.
QByteArray batchJson(const QString &applicationId, const QStringList &eventNames)
{
    QJsonArray events;
    int id = 0;
    for (const QString &name : eventNames)
        events.append(QJsonObject{{QStringLiteral("EventId"), id++}, {QStringLiteral("EventName"), name}});
    const QJsonObject batch{{QStringLiteral("ApplicationId"), applicationId},
                            {QStringLiteral("UserId"), QStringLiteral("u1")},
                            {QStringLiteral("SDKType"), 7},
                            {QStringLiteral("Events"), events}};
    return QJsonDocument(batch).toJson(QJsonDocument::Indented);
}

// The standard valid batch: application "probe" and a single event, 110 bytes long. Tests
// recognise it by "accepted 1 event" in the answer and by "application \"probe\"" in the printed
// line, so changing its content affects them and the offsets and chunk sizes derived from its
// length.
const QByteArray goodBatch = QByteArrayLiteral(
    "{\n \"ApplicationId\" : \"probe\",\n \"UserId\" : \"u1\",\n \"Events\" : [\n  {\n"
    "   \"EventName\" : \"KZO_APP_PAGEVIEW\"\n  }\n ]\n}");

} // namespace

// Test slots start their own collector through startCollector(), send it requests, and check the
// answer as well as what the process printed or wrote to its file. Qt Test runs cleanup() after
// each slot and each data row, so batch numbers begin at 1 again and no state carries over. The
// slots ending in _data supply the rows for the slot of the same name. reportsCommandLineErrors()
// runs the program directly, because there the process is meant to exit by itself.
class tst_Collector : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup();

    void answers_data();
    void answers();
    void printsOneLinePerBatch();
    void appendsJsonLines();
    void readsRequestsSplitAcrossWrites_data();
    void readsRequestsSplitAcrossWrites();
    void servesSeveralRequestsPerConnection();
    void honoursConnectionClose_data();
    void honoursConnectionClose();
    void refusesOversizedBodyByContentLength();
    void answersExpectContinue();
    void servesConcurrentConnections();
    void survivesMalformedRequests_data();
    void survivesMalformedRequests();
    void answersUnfinishedRequestAfterIdleTimeout();
    void acceptsChunkedBodies_data();
    void acceptsChunkedBodies();
    void acceptsChunkedBodyFromCurl();
    void requiresExactlyOneHost_data();
    void requiresExactlyOneHost();
    void answersTricklingRequestAtDeadline_data();
    void answersTricklingRequestAtDeadline();
    void limitsConnections();
    void refusesConnectionsBeyondTwiceTheLimit();
    void servesInspectorApi();
    void servesInspectorPage();
    void stopsCleanlyOnSignal_data();
    void stopsCleanlyOnSignal();
    void listensOnGivenPort();
    void reportsCommandLineErrors_data();
    void reportsCommandLineErrors();

private:
    // The result has to be checked with QVERIFY before m_collector is used for requests, as the
    // tests do in their first steps.
    bool startCollector(const QStringList &arguments = {});
    /// Checks that the collector printed the post of goodBatch as its first batch.
    void verifyFirstBatchIsProbe();
    /// Reads the answer to a post of goodBatch from @p socket and checks that it was taken.
    void verifyProbeAccepted(QTcpSocket &socket, QByteArray &pending);

    // Owned by the running test: created by startCollector() and destroyed by cleanup(). It is
    // null in tests that do not start a collector this way.
    std::unique_ptr<CollectorProcess> m_collector;
};

// Qt Test calls this even when a QVERIFY has returned early from the test, so a failure does not
// carry its collector into the next row. Resetting an empty pointer does nothing.
void tst_Collector::cleanup()
{
    m_collector.reset();
}

// Any earlier collector object is replaced, so a test has one at a time. The program path is a
// string literal supplied by the build, and the arguments go to the program as given.
bool tst_Collector::startCollector(const QStringList &arguments)
{
    m_collector = std::make_unique<CollectorProcess>();
    return m_collector->start(QStringLiteral(KELZO_COLLECTOR_PATH), arguments);
}

// Takes the next unread line of the collector's output, so it must run before anything else has
// consumed one. A failing QVERIFY leaves just this helper and not its caller: a caller with
// further steps has to ask QTest::currentTestFailed().
void tst_Collector::verifyFirstBatchIsProbe()
{
    QByteArray line;
    QVERIFY(m_collector->nextLine(&line));
    QVERIFY2(line.startsWith("Batch 1: application \"probe\""), line.constData());
}

// The buffer is the caller's, so anything received after this answer stays available for a check
// on the same connection. Both sides are examined: the answer to the client and the line the
// collector printed.
void tst_Collector::verifyProbeAccepted(QTcpSocket &socket, QByteArray &pending)
{
    const RawResponse response = readResponse(socket, pending);
    QCOMPARE(response.status, 200);
    QCOMPARE(response.body, QByteArray("accepted 1 event\n"));
    verifyFirstBatchIsProbe();
}

// One row per request, with the status it must get. An unknown path gives 404, while a known path
// asked with the wrong method gives 405, which is why a POST to "/" and a POST to "/Other/"
// differ.
void tst_Collector::answers_data()
{
    QTest::addColumn<QByteArray>("verb");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");

    const QString path = QStringLiteral("/AppAnalytics/");
    // The collector runs with --max-body 4096 here.
    QByteArray atLimit = QByteArrayLiteral("{\"Events\":[],\"pad\":\"\"}");
    // The short object has 22 bytes, and offset 20 lies between the two quotes of the empty "pad"
    // string. Inserting 4096 - 22 = 4074 letters there gives valid JSON of exactly 4096 bytes.
    atLimit.insert(atLimit.size() - 2, QByteArray(4096 - atLimit.size(), 'x'));
    QByteArray overLimit = atLimit;
    // One more letter inside the same string makes 4097 bytes. The JSON stays valid, so size is
    // the sole reason for the 413.
    overLimit.insert(overLimit.size() - 2, 'x');

    QTest::newRow("batch") << QByteArray("POST") << path << goodBatch << 200;
    // An empty Events array is still a batch and is counted as one. What the collector requires is
    // that the member exists and is an array, as the rows further down show.
    QTest::newRow("batch without events") << QByteArray("POST") << path << QByteArray("{\"Events\":[]}") << 200;
    QTest::newRow("batch with a query string") << QByteArray("POST") << QStringLiteral("/AppAnalytics/?v=1")
                                               << goodBatch << 200;
    QTest::newRow("body exactly at the limit") << QByteArray("POST") << path << atLimit << 200;
    QTest::newRow("not JSON") << QByteArray("POST") << path << QByteArray("Events=1") << 400;
    QTest::newRow("empty body") << QByteArray("POST") << path << QByteArray() << 400;
    QTest::newRow("truncated JSON") << QByteArray("POST") << path << QByteArray("{\"Events\":[") << 400;
    QTest::newRow("garbage after the object") << QByteArray("POST") << path << QByteArray("{\"Events\":[]} x")
                                              << 400;
    QTest::newRow("JSON array") << QByteArray("POST") << path << QByteArray("[{\"Events\":[]}]") << 400;
    QTest::newRow("object without Events") << QByteArray("POST") << path
                                           << QByteArray("{\"ApplicationId\":\"k\"}") << 400;
    QTest::newRow("Events not an array") << QByteArray("POST") << path << QByteArray("{\"Events\":{}}") << 400;
    QTest::newRow("raw tab inside a string") << QByteArray("POST") << path
                                             << QByteArray("{\"Events\":[],\"a\":\"x\ty\"}") << 400;
    QTest::newRow("raw line feed after a backslash") << QByteArray("POST") << path
                                                     << QByteArray("{\"Events\":[],\"a\":\"x\\\ny\"}") << 400;
    // The byte 0xFF cannot occur in UTF-8 text, so the body is refused although its structure is
    // otherwise correct.
    QTest::newRow("invalid UTF-8") << QByteArray("POST") << path << QByteArray("{\"Events\":[],\"a\":\"\xff\"}")
                                   << 400;
    QTest::newRow("escaped control character") << QByteArray("POST") << path
                                               << QByteArray("{\"Events\":[],\"a\":\"x\\ty\\u0001\"}") << 200;
    QTest::newRow("body over the limit") << QByteArray("POST") << path << overLimit << 413;
    QTest::newRow("other path") << QByteArray("POST") << QStringLiteral("/Other/") << goodBatch << 404;
    QTest::newRow("path without the slash") << QByteArray("POST") << QStringLiteral("/AppAnalytics") << goodBatch
                                            << 404;
    QTest::newRow("inspector page") << QByteArray("GET") << QStringLiteral("/") << QByteArray() << 200;
    QTest::newRow("inspector API") << QByteArray("GET") << QStringLiteral("/api/batches") << QByteArray() << 200;
    QTest::newRow("unknown API") << QByteArray("GET") << QStringLiteral("/api/nothing") << QByteArray() << 404;
    // The collector has received no post when this is asked, so no batch can have the id 99. The
    // path has a valid form, and the 404 is about the missing record.
    QTest::newRow("post kept by no one") << QByteArray("GET") << QStringLiteral("/api/batches/99") << QByteArray()
                                         << 404;
    QTest::newRow("POST to the page") << QByteArray("POST") << QStringLiteral("/") << goodBatch << 405;
    QTest::newRow("unknown page") << QByteArray("GET") << QStringLiteral("/inspector.png") << QByteArray() << 404;
    QTest::newRow("GET") << QByteArray("GET") << path << QByteArray() << 405;
    QTest::newRow("PUT with a batch") << QByteArray("PUT") << path << goodBatch << 405;
    QTest::newRow("DELETE") << QByteArray("DELETE") << path << QByteArray() << 405;
}

// Sends the row's request, then a batch known to be good, and works out from the first printed
// lines whether the request was counted. If it was, the good batch is number 2; if it was refused
// or was a page, the good batch is number 1.
void tst_Collector::answers()
{
    QFETCH(QByteArray, verb);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    // The limit must stay equal to the 4096 that answers_data() builds its bodies for, or the two
    // rows around the limit test nothing.
    QVERIFY(startCollector({QStringLiteral("--max-body"), QStringLiteral("4096")}));

    QCOMPARE(m_collector->send(verb, path, body), status);
    // A well-formed batch afterwards shows whether the request was counted as a batch and that
    // the collector is still serving.
    QCOMPARE(m_collector->post(goodBatch), 200);

    QByteArray line;
    QVERIFY(m_collector->nextLine(&line));
    if (status == 200 && verb == "POST") {
        QVERIFY2(line.startsWith("Batch 1: "), line.constData());
        QVERIFY(m_collector->nextLine(&line));
        QVERIFY2(line.startsWith("Batch 2: "), line.constData());
    } else if (status == 200) {
        // What the inspector serves is no batch.
        QVERIFY2(line.startsWith("Batch 1: "), line.constData());
        // A page request must leave no refusal in the error output either. The batch posted after
        // it has been answered by now, so the collector has finished with the earlier request.
        QVERIFY(!m_collector->err.contains("refused"));
    } else {
        QVERIFY2(line.startsWith("Batch 1: "), line.constData());
        // Refusals are logged with their status, for example " -> 413: " followed by the reason.
        // The check waits for the text, since error output of another process may arrive later
        // than the HTTP answer.
        const QByteArray refusal = " -> " + QByteArray::number(status) + ": ";
        QVERIFY2(m_collector->waitForError(refusal), m_collector->err.constData());
    }
}

// The names cover text outside ASCII and a line feed inside a name. Printed raw, the line feed
// would split the report in two, so the expected line contains it as a backslash and an n.
void tst_Collector::printsOneLinePerBatch()
{
    QVERIFY(startCollector());
    const QStringList names{QStringLiteral("KZO_APP_SESSION_START"), QStringLiteral("Café Zürich"),
                            QStringLiteral("two\nlines"), QStringLiteral("KZO_APP_SESSION_END")};
    QCOMPARE(m_collector->post(batchJson(QStringLiteral("demo-key"), names)), 200);
    // This event has an id but no name, and the batch names neither application nor user, so the
    // expected line has null in all three places. It also checks the singular "1 event" against
    // the "4 events" of the first batch.
    QCOMPARE(m_collector->post(QByteArray("{\"Events\":[{\"EventId\":0}]}")), 200);

    QByteArray line;
    QVERIFY(m_collector->nextLine(&line));
    QCOMPARE(QString::fromUtf8(line),
             QStringLiteral("Batch 1: application \"demo-key\", user \"u1\", 4 events "
                            "[\"KZO_APP_SESSION_START\",\"Café Zürich\",\"two\\nlines\",\"KZO_APP_SESSION_END\"]"));
    // Missing members read as null rather than being left out, so the line keeps its shape.
    QVERIFY(m_collector->nextLine(&line));
    QCOMPARE(line, QByteArray("Batch 2: application null, user null, 1 event [null]"));
}

// Checks that the file is appended to and not truncated, that a refused post leaves no line, and
// that a batch sent over several lines is stored on a single one.
void tst_Collector::appendsJsonLines()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("batches.jsonl"));
    {
        // The inner block closes the file, which flushes the earlier line to disk before the
        // collector opens the same path.
        QFile earlier(path);
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("{\"earlier\":true}\n");
    }
    QVERIFY(startCollector({QStringLiteral("--jsonl"), path}));

    const QByteArray first = batchJson(QStringLiteral("a"), {QStringLiteral("KZO_APP_PAGEVIEW")});
    const QByteArray second = batchJson(QStringLiteral("b"), {QStringLiteral("Café Zürich"), QStringLiteral("x")});
    QCOMPARE(m_collector->post(first), 200);
    QCOMPARE(m_collector->post(QByteArray("[1]")), 400);
    QCOMPARE(m_collector->post(second), 200);

    // The line is written before the batch is answered, so no wait is needed here.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 4); // three lines and the empty rest after the last line feed
    QCOMPARE(lines.at(0), QByteArray("{\"earlier\":true}"));
    // Compared as parsed objects because the stored text differs from the posted one in its white
    // space: batchJson() indents, while a JSON-lines record has to fit on one line.
    QCOMPARE(QJsonDocument::fromJson(lines.at(1)).object(), QJsonDocument::fromJson(first).object());
    QCOMPARE(QJsonDocument::fromJson(lines.at(2)).object(), QJsonDocument::fromJson(second).object());
    QVERIFY(lines.at(3).isEmpty());
}

// Each row names places where the request is cut into separate writes. The offsets come from the
// same rawPost(goodBatch) that the test sends, so they follow any change to the batch.
void tst_Collector::readsRequestsSplitAcrossWrites_data()
{
    QTest::addColumn<QList<int>>("cuts"); // offsets into the request at which a write ends; -1: every byte

    const QByteArray request = rawPost(goodBatch);
    const int headEnd = request.indexOf("\r\n\r\n");
    QTest::newRow("inside the method") << QList<int>{2};
    QTest::newRow("between CR and LF of the blank line") << QList<int>{headEnd + 3};
    QTest::newRow("head and body apart") << QList<int>{headEnd + 4};
    // "Length: " has 8 characters, so adding 9 cuts after the first digit of the value. With a
    // length of 110 the collector first sees just "1" and must not take that for the number.
    QTest::newRow("inside the Content-Length value") << QList<int>{int(request.indexOf("Length: ")) + 9};
    // The body starts at headEnd + 4, so the first piece carries the head and 6 body bytes. The
    // last cut holds back a single byte, the closing brace.
    QTest::newRow("body in three pieces") << QList<int>{headEnd + 10, headEnd + 30, int(request.size()) - 1};
    QTest::newRow("every byte on its own") << QList<int>{-1};
}

void tst_Collector::readsRequestsSplitAcrossWrites()
{
    QFETCH(QList<int>, cuts);
    QVERIFY(startCollector());
    const QByteArray request = rawPost(goodBatch);
    // The marker -1 is expanded to cuts after each byte. For a request of n bytes that is 1 to n -
    // 1, and the append below adds n itself, so the loop finishes the request in each row.
    if (cuts == QList<int>{-1}) {
        cuts.clear();
        for (int i = 1; i < request.size(); ++i)
            cuts.append(i);
    }
    cuts.append(request.size());

    QTcpSocket socket;
    QVERIFY(m_collector->connectSocket(socket));
    // Turns off the delay by which TCP gathers small writes, so the pieces have a chance to reach
    // the collector one by one instead of merged into one segment.
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    int from = 0;
    for (const int cut : qAsConst(cuts)) {
        // The piece runs from the end of the previous write up to this cut, so the cuts must be in
        // ascending order.
        socket.write(request.mid(from, cut - from));
        QVERIFY(socket.waitForBytesWritten(replyTimeout));
        from = cut;
        // Nothing may be answered before the request is complete.
        if (from < request.size())
            QVERIFY(!socket.waitForReadyRead(cuts.size() > 10 ? 1 : 30));
    }
    QByteArray pending;
    verifyProbeAccepted(socket, pending);
}

// Keeps one connection through accepted and refused requests. If the collector misjudged where a
// refused body ends, the rest of it would be read as the next request and the following status
// would be wrong.
void tst_Collector::servesSeveralRequestsPerConnection()
{
    QVERIFY(startCollector());
    QTcpSocket socket;
    QVERIFY(m_collector->connectSocket(socket));

    // Three pipelined requests in one write, each with a body the collector must skip or read
    // exactly, then one more after the answers.
    QByteArray wrongPath = rawPost(goodBatch);
    // Only the request line contains this path, so the body and its Content-Length still agree.
    wrongPath.replace("/AppAnalytics/", "/Elsewhere/");
    socket.write(rawPost(goodBatch) + wrongPath + rawPost("[]"));
    QByteArray pending;
    QCOMPARE(readResponse(socket, pending).status, 200);
    QCOMPARE(readResponse(socket, pending).status, 404);
    QCOMPARE(readResponse(socket, pending).status, 400);
    // Three answers were read for three requests, and no bytes received so far are left over.
    QVERIFY(pending.isEmpty());
    socket.write(rawPost(goodBatch));
    const RawResponse last = readResponse(socket, pending);
    QCOMPARE(last.status, 200);
    QVERIFY(last.head.contains("Connection: keep-alive"));
    QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);

    QByteArray line;
    QVERIFY(m_collector->nextLine(&line));
    QVERIFY(line.startsWith("Batch 1: "));
    QVERIFY(m_collector->nextLine(&line));
    // The last request is batch 2, not 4: the 404 and the 400 in between took no number.
    QVERIFY(line.startsWith("Batch 2: "));
}

// Requests after which the collector must close the connection: because the client asks for it,
// because HTTP/1.0 closes unless told otherwise, or because unread body bytes would be mistaken
// for the next request.
void tst_Collector::honoursConnectionClose_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");

    QTest::newRow("HTTP/1.1 with Connection: close") << rawPost(goodBatch, "Connection: close\r\n") << 200;
    QTest::newRow("refused request with Connection: close")
        << QByteArray("GET /AppAnalytics/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n") << 405;
    QByteArray http10 = rawPost(goodBatch);
    http10.replace("HTTP/1.1", "HTTP/1.0");
    QTest::newRow("HTTP/1.0 without keep-alive") << http10 << 200;
    // The body waits for a 100 Continue that a GET does not get: it is never read, so the
    // connection cannot carry another request.
    QTest::newRow("page asked for with an unsent body")
        << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n") << 200;
}

// The status is checked as well as the close, so a connection that is simply dropped without an
// answer does not pass.
void tst_Collector::honoursConnectionClose()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QVERIFY(startCollector());
    QTcpSocket socket;
    QVERIFY(m_collector->connectSocket(socket));
    const RawResponse response = exchange(socket, request);
    QCOMPARE(response.status, status);
    QVERIFY(closesAfter(response, socket));
}

void tst_Collector::refusesOversizedBodyByContentLength()
{
    QVERIFY(startCollector({QStringLiteral("--max-body"), QStringLiteral("4096")}));
    // The lengths are one byte over the limit, far over it, and too large for a 64-bit integer.
    // The last one must also give 413, so a number that overflows is treated as too large and not
    // as malformed.
    const QList<QByteArray> lengths{"4097", "1000000000", "123456789012345678901234567890"};
    for (const QByteArray &length : lengths) {
        // Each length needs a new connection, since the collector closes the connection after
        // refusing a body it has not read.
        QTcpSocket socket;
        QVERIFY(m_collector->connectSocket(socket));
        // Only the head is sent: the answer must come without waiting for the body.
        const RawResponse response =
            exchange(socket, "POST /AppAnalytics/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + length + "\r\n\r\n{");
        QCOMPARE(response.status, 413);
        QVERIFY(closesAfter(response, socket));
    }
    QCOMPARE(m_collector->post(goodBatch), 200);
}

// With Expect: 100-continue a client sends the head alone and holds the body back until it is
// invited. The test plays both halves by hand and then repeats the step with a length the
// collector refuses.
void tst_Collector::answersExpectContinue()
{
    QVERIFY(startCollector({QStringLiteral("--max-body"), QStringLiteral("4096")}));
    QTcpSocket socket;
    QVERIFY(m_collector->connectSocket(socket));
    const QByteArray request = rawPost(goodBatch, "Expect: 100-continue\r\n");
    const int bodyStart = request.indexOf("\r\n\r\n") + 4;
    // Only the head goes out at first. A collector that waited for the body before answering would
    // fail the next check, because no body byte is sent until the 100 has been read.
    socket.write(request.left(bodyStart));
    QByteArray pending;
    QCOMPARE(readResponse(socket, pending).status, 100);
    socket.write(request.mid(bodyStart));
    QCOMPARE(readResponse(socket, pending).status, 200);

    // Too large: the final answer comes instead of the invitation to send the body.
    socket.write("POST /AppAnalytics/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n");
    // readResponse() returns the first answer on the wire, so a 100 sent before the refusal would
    // show up here as the wrong status.
    QCOMPARE(readResponse(socket, pending).status, 413);
}

// Holds 20 unfinished requests open at once and completes them last to first. A collector that
// handled one connection to its end before the next would block on client 0, which is completed
// last.
void tst_Collector::servesConcurrentConnections()
{
    QVERIFY(startCollector());
    constexpr int count = 20;
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    QList<QByteArray> requests;
    for (int i = 0; i < count; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        QVERIFY(m_collector->connectSocket(*sockets.back()));
        requests.append(rawPost(batchJson(QStringLiteral("client-%1").arg(i), {QStringLiteral("E")})));
        // Every connection is left in the middle of its request...
        sockets.back()->write(requests.last().left(requests.last().size() / 2));
        QVERIFY(sockets.back()->waitForBytesWritten(replyTimeout));
    }
    // ...and completed in the opposite order, so no connection can wait for another.
    for (int i = count - 1; i >= 0; --i) {
        QCOMPARE(exchange(*sockets[i], requests.at(i).mid(requests.at(i).size() / 2)).status, 200);
    }
    QSet<QByteArray> applications;
    for (int i = 0; i < count; ++i) {
        QByteArray line;
        QVERIFY(m_collector->nextLine(&line));
        // Batch numbers must rise by one without gaps, but no client is tied to a number, as the
        // printed order follows completion and not connection.
        QVERIFY2(line.startsWith("Batch " + QByteArray::number(i + 1) + ": application \"client-"), line.constData());
        // Cuts the quoted name out of the line, from the first quote to the first comma, for
        // example "client-19" with its quotes. Twenty different names in the set show that no
        // request was lost or counted twice.
        applications.insert(line.mid(line.indexOf('"'), line.indexOf(',') - line.indexOf('"')));
    }
    QCOMPARE(applications.size(), count);
}

// Broken or unfinished requests with the status each must get. Where the request is merely
// incomplete, the expected 0 means that the collector keeps waiting instead of guessing.
void tst_Collector::survivesMalformedRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status"); // 0: no answer expected, the request is simply incomplete

    // The fixed seed makes the noise the same in each run, so a failure can be reproduced.
    QRandomGenerator random(20260101);
    QByteArray noise(70000, Qt::Uninitialized);
    for (char &c : noise)
        c = static_cast<char>(random.bounded(256));
    noise.replace('\n', 'n'); // keep it a single overlong "line"

    QTest::newRow("binary noise without a line end") << noise << 431;
    QTest::newRow("NUL bytes") << QByteArray(64, '\0') + "\r\n\r\n" << 400;
    // Empty lines ahead of a request line are skipped, so these bytes do not amount to a request
    // and get no answer.
    QTest::newRow("blank line only") << QByteArray("\r\n\r\n") << 0;
    QTest::newRow("request line of spaces") << QByteArray("   \r\n\r\n") << 400;
    QTest::newRow("missing version") << QByteArray("POST /AppAnalytics/\r\n\r\n") << 400;
    QTest::newRow("HTTP/2.0") << QByteArray("POST /AppAnalytics/ HTTP/2.0\r\n\r\n") << 505;
    QTest::newRow("not HTTP") << QByteArray("POST /AppAnalytics/ SMTP/1.1\r\n\r\n") << 400;
    QTest::newRow("relative target") << QByteArray("POST AppAnalytics HTTP/1.1\r\n\r\n") << 400;
    QTest::newRow("header without colon") << QByteArray("POST /AppAnalytics/ HTTP/1.1\r\nHost\r\n\r\n") << 400;
    // The line " c" begins with a space, the old way of continuing the header above it. The
    // request is refused instead of having the two lines joined.
    QTest::newRow("folded header") << QByteArray("POST /AppAnalytics/ HTTP/1.1\r\nHost: 127.0.0.1\r\nA: b\r\n c\r\n\r\n") << 400;
    QTest::newRow("non-numeric Content-Length")
        << QByteArray("POST /AppAnalytics/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 12a\r\n\r\n") << 400;
    QTest::newRow("negative Content-Length")
        << QByteArray("POST /AppAnalytics/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\n") << 400;
    // Two different lengths leave it open where the body ends, so neither is chosen and the
    // request is refused.
    QTest::newRow("conflicting Content-Length")
        << QByteArray("POST /AppAnalytics/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}") << 400;
    QTest::newRow("missing Content-Length") << QByteArray("POST /AppAnalytics/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << 411;
    // A correct head shared by the chunked rows, so that only the bytes added to it can be the
    // cause of the result.
    const QByteArray chunkedHead = "POST /AppAnalytics/ HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    QTest::newRow("chunked: size not hex") << chunkedHead + "zz\r\n{}\r\n0\r\n\r\n" << 400;
    QTest::newRow("chunked: empty size line") << chunkedHead + "\r\n{}\r\n0\r\n\r\n" << 400;
    QTest::newRow("chunked: negative size") << chunkedHead + "-2\r\n{}\r\n0\r\n\r\n" << 400;
    // The size line announces 1 byte, so after "{" a line end must follow. The "}" found there
    // shows that size and data disagree.
    QTest::newRow("chunked: data longer than its size") << chunkedHead + "1\r\n{}\r\n0\r\n\r\n" << 400;
    // The hexadecimal size does not fit into 64 bits. It must be recognised as too large and must
    // not wrap round to a small number.
    QTest::newRow("chunked: size beyond any limit") << chunkedHead + "1000000000000000000\r\n" << 413;
    // Hexadecimal 1000001 is 16777217, one more than 16 MiB. No --max-body is given in this test,
    // so the default limit applies, and the refusal comes after one byte of the chunk's data.
    QTest::newRow("chunked: chunks over the body limit") << chunkedHead + "1000001\r\n{" << 413;
    // The 5000 digits come without a line end, so the size is never complete. The collector has to
    // give up on the line itself instead of storing it without bound, and the expected status is
    // 400, not 413.
    QTest::newRow("chunked: size line without end") << chunkedHead + QByteArray(5000, '1') << 400;
    QTest::newRow("chunked: body never ends") << chunkedHead + "2\r\n{}\r\n" << 0;
    // With chunked as the last coding the end of the body can be found, but the gzip layer is not
    // supported, hence 501. In the next row chunked is not last, so the framing itself is invalid
    // and the status is 400.
    QTest::newRow("gzip then chunked")
        << QByteArray("POST /AppAnalytics/ HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n")
        << 501;
    QTest::newRow("chunked then gzip")
        << QByteArray("POST /AppAnalytics/ HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n")
        << 400;
    QTest::newRow("chunked in HTTP/1.0")
        << QByteArray("POST /AppAnalytics/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n") << 400;
    // Trailer fields come after the last chunk and count as header text, so too many of them give
    // 431, like an oversized head, and not 413.
    QTest::newRow("trailer section too large")
        << chunkedHead + "0\r\nX-Pad: " + QByteArray(70000, 'p') + "\r\n\r\n" << 431;
    // Each header would place the end of the body elsewhere, so the combination is refused even
    // though both are well formed.
    QTest::newRow("chunked and Content-Length")
        << QByteArray("POST /AppAnalytics/ HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}")
        << 400;
    QTest::newRow("unknown expectation")
        << QByteArray("POST /AppAnalytics/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nExpect: magic\r\n\r\n{}") << 417;
    // The body sent has 13 of the 100 announced bytes. It is valid JSON already, yet it must not
    // be answered before the rest arrives.
    QTest::newRow("body shorter than announced")
        << QByteArray("POST /AppAnalytics/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"Events\":[]}") << 0;
}

// Sends one broken request, checks its status, drops the connection, and then shows with a normal
// post on another connection that the same process still serves.
void tst_Collector::survivesMalformedRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QVERIFY(startCollector());
    {
        QTcpSocket socket;
        QVERIFY(m_collector->connectSocket(socket));
        socket.write(request);
        QVERIFY(socket.waitForBytesWritten(replyTimeout));
        QByteArray pending;
        // Rows that expect no answer can only be confirmed by waiting, so they use 300 ms instead
        // of the full timeout. Silence leaves the status at 0, which equals the expected value.
        const RawResponse response = readResponse(socket, pending, status == 0 ? 300 : replyTimeout);
        QCOMPARE(response.status, status);
        // The client vanishes without finishing, as a crashed one would.
        socket.abort();
    }
    QCOMPARE(m_collector->post(goodBatch), 200);
    QCOMPARE(m_collector->process.state(), QProcess::Running);
}

// Covers the two ways an idle connection can end. In the middle of a request the client is told
// 408 before the close; without a request begun, the close comes with no bytes, since there is
// nothing to answer.
void tst_Collector::answersUnfinishedRequestAfterIdleTimeout()
{
    QVERIFY(startCollector({QStringLiteral("--idle-timeout"), QStringLiteral("0.3")}));
    QTcpSocket socket;
    QVERIFY(m_collector->connectSocket(socket));
    // The head announces 10 body bytes and 4 are sent, so the collector waits for the remaining 6
    // until its 0.3 seconds without traffic have passed.
    const RawResponse response =
        exchange(socket, "POST /AppAnalytics/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{\"Ev");
    QCOMPARE(response.status, 408);
    QVERIFY(disconnected(socket));

    // A connection that is merely idle between requests is closed without an answer.
    QTcpSocket idle;
    QVERIFY(m_collector->connectSocket(idle));
    QVERIFY(idle.waitForDisconnected(replyTimeout));
    QCOMPARE(idle.bytesAvailable(), 0);
}

// The same batch in different chunked forms, all of which must decode to the 110 original bytes.
// Sending byte by byte additionally splits size lines and line ends across reads.
void tst_Collector::acceptsChunkedBodies_data()
{
    QTest::addColumn<QByteArray>("encodedBody");
    QTest::addColumn<bool>("byteByByte");

    QTest::newRow("one chunk") << chunkedEncoding(goodBatch, goodBatch.size()) << false;
    QTest::newRow("chunks of 7 bytes") << chunkedEncoding(goodBatch, 7) << false;
    QTest::newRow("chunks of one byte, sent byte by byte") << chunkedEncoding(goodBatch, 1) << true;
    // A chunk size of 26 is 1a in hexadecimal, which contains a letter whose case can be changed.
    // The batch divides into four such chunks and a last one of 6 bytes.
    QByteArray upper = chunkedEncoding(goodBatch, 26);
    upper.replace("1a\r\n", "1A\r\n");
    QTest::newRow("upper-case hex sizes") << upper << false;
    QByteArray extensions = chunkedEncoding(goodBatch, 20);
    // 20 is 14 in hexadecimal. The extension after the semicolon, with a quoted value and a space
    // before the line end, has to be ignored while the size in front of it is still read.
    extensions.replace("14\r\n", "14;name=\"value\" \r\n");
    QTest::newRow("chunk extensions") << extensions << false;
    // The third argument takes the place of the usual ending: the zero-size chunk, two trailer
    // fields and the blank line. The collector must read past the fields to find where the request
    // ends.
    QTest::newRow("trailer fields") << chunkedEncoding(goodBatch, 30, "0\r\nX-Checksum: abc\r\nX-Other: 1\r\n\r\n") << false;
    QByteArray bareLf = chunkedEncoding(goodBatch, 30);
    // goodBatch holds line feeds but no carriage returns, so the replacement alters the framing
    // alone and leaves the chunk sizes correct. The request head keeps its full line ends.
    bareLf.replace("\r\n", "\n");
    QTest::newRow("bare LF line ends") << bareLf << true;
}

void tst_Collector::acceptsChunkedBodies()
{
    QFETCH(QByteArray, encodedBody);
    QFETCH(bool, byteByByte);
    QVERIFY(startCollector());
    QTcpSocket socket;
    QVERIFY(m_collector->connectSocket(socket));
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const QByteArray request = "POST /AppAnalytics/ HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                               "Content-Type: application/json\r\n\r\n" + encodedBody;
    if (byteByByte) {
        for (const char c : request) {
            socket.write(&c, 1);
            QVERIFY(socket.waitForBytesWritten(replyTimeout));
        }
    } else {
        socket.write(request);
    }
    QByteArray pending;
    verifyProbeAccepted(socket, pending);
    // The checks above run inside a helper, whose failure does not end this function. Without this
    // test a failed row would go on to send a second request and report misleading follow-up
    // errors.
    if (QTest::currentTestFailed())
        return;

    // The body's end was found exactly: the same connection serves the next request.
    socket.write(rawPost(goodBatch));
    QCOMPARE(readResponse(socket, pending).status, 200);
    QVERIFY(pending.isEmpty());
}

// Runs the collector against an independent client, so that the chunked encoding is not just
// checked against the encoder used by the other tests.
void tst_Collector::acceptsChunkedBodyFromCurl()
{
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    // A missing curl fails the test instead of skipping it, so the gap cannot go unnoticed.
    if (curl.isEmpty())
        QFAIL("curl is not installed (scripts/install-deps.sh installs it)");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString jsonLines = dir.filePath(QStringLiteral("batches.jsonl"));
    QVERIFY(startCollector({QStringLiteral("--jsonl"), jsonLines}));
    const QString bodyFile = dir.filePath(QStringLiteral("batch.json"));
    {
        // The block closes the file before curl is started, so that curl reads the complete body.
        QFile file(bodyFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(goodBatch);
    }
    QProcess process;
    // The Transfer-Encoding header makes curl send chunks instead of a Content-Length.
    // --data-binary keeps the line feeds of the body, --noproxy "*" keeps proxy settings of the
    // environment out of the way, and --write-out adds the status after the answer.
    process.start(curl, {QStringLiteral("--silent"), QStringLiteral("--show-error"), QStringLiteral("--noproxy"),
                         QStringLiteral("*"), QStringLiteral("--max-time"), QStringLiteral("10"),
                         QStringLiteral("--header"), QStringLiteral("Transfer-Encoding: chunked"),
                         QStringLiteral("--header"), QStringLiteral("Content-Type: application/json"),
                         QStringLiteral("--data-binary"), QLatin1Char('@') + bodyFile,
                         QStringLiteral("--write-out"), QStringLiteral("\n%{http_code}"), m_collector->url.toString()});
    QVERIFY(process.waitForFinished(processTimeout));
    QCOMPARE(process.exitCode(), 0);
    // The answer ends with its own line feed, and --write-out adds another in front of the status,
    // hence the empty line before 200.
    QCOMPARE(process.readAllStandardOutput(), QByteArray("accepted 1 event\n\n200"));
    QFile file(jsonLines);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QJsonDocument::fromJson(file.readLine()).object(), QJsonDocument::fromJson(goodBatch).object());
}

// HTTP/1.1 demands exactly one Host line, while HTTP/1.0 may leave it out but still may not repeat
// it. Two equal lines are refused as well, so it is the count that matters and not a conflict
// between values.
void tst_Collector::requiresExactlyOneHost_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");

    const QByteArray body = goodBatch;
    const QByteArray length = "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    QTest::newRow("HTTP/1.1 with one Host") << "POST /AppAnalytics/ HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length + "\r\n" + body
                                            << 200;
    QTest::newRow("HTTP/1.1 without Host") << "POST /AppAnalytics/ HTTP/1.1\r\n" + length + "\r\n" + body << 400;
    // The second line is written in lower case and stands apart from the first, so it is found
    // only if header names are compared without regard to case and the whole head is examined.
    QTest::newRow("HTTP/1.1 with two Host lines")
        << "POST /AppAnalytics/ HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length + "host: example.org\r\n\r\n" + body << 400;
    QTest::newRow("HTTP/1.1 with two equal Host lines")
        << "POST /AppAnalytics/ HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n" + length + "\r\n" + body << 400;
    QTest::newRow("HTTP/1.1 GET of the page without Host") << QByteArray("GET / HTTP/1.1\r\n\r\n") << 400;
    QTest::newRow("HTTP/1.0 without Host") << "POST /AppAnalytics/ HTTP/1.0\r\n" + length + "\r\n" + body << 200;
    QTest::newRow("HTTP/1.0 with two Host lines")
        << "POST /AppAnalytics/ HTTP/1.0\r\nHost: a\r\nHost: b\r\n" + length + "\r\n" + body << 400;
}

// In both cases the probe must end up as batch 1: for an accepted row it is the request itself,
// for a refused one the post sent afterwards.
void tst_Collector::requiresExactlyOneHost()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QVERIFY(startCollector());
    QTcpSocket socket;
    QVERIFY(m_collector->connectSocket(socket));
    const RawResponse response = exchange(socket, request);
    QCOMPARE(response.status, status);
    if (status == 400) {
        // Several faults lead to 400, so the body has to name Host to show that the request was
        // refused for the intended reason.
        QVERIFY2(response.body.contains("Host"), response.body.constData());
        // Nothing was recorded for the refused request: the next batch is the first.
        QCOMPARE(m_collector->post(goodBatch), 200);
    }
    verifyFirstBatchIsProbe();
}

// Each row has a part sent in one write and a part sent slowly. The split decides which deadline
// runs: with the whole head sent at once, just the body can be late, and the expected text names
// the part that was.
void tst_Collector::answersTricklingRequestAtDeadline_data()
{
    QTest::addColumn<QByteArray>("sentAtOnce");
    QTest::addColumn<QByteArray>("trickled");
    QTest::addColumn<QByteArray>("answer");

    const QByteArray request = rawPost(goodBatch);
    const int bodyStart = request.indexOf("\r\n\r\n") + 4;
    // One byte every 20 ms: the idle timeout (30 s) never runs out, and the request would take
    // several seconds to complete, far longer than the deadline of 0.5 s.
    QTest::newRow("head") << QByteArray() << request << QByteArray("request head was not complete within 0.5 s");
    // The 300 line feeds take about 6 seconds at this pace, so the deadline passes before the
    // request line begins. Skipped blank lines must therefore count towards the time for the head.
    QTest::newRow("head after blank lines") << QByteArray() << QByteArray(300, '\n') + request
                                            << QByteArray("request head was not complete within 0.5 s");
    QTest::newRow("body") << request.left(bodyStart) << request.mid(bodyStart)
                          << QByteArray("request body was not complete within 0.5 s");
    QTest::newRow("chunked body")
        << QByteArray("POST /AppAnalytics/ HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n")
        << chunkedEncoding(goodBatch, 1) << QByteArray("request body was not complete within 0.5 s");
}

// Both deadlines are set to half a second and the bytes keep coming, so the timeout for silence
// cannot be what ends the request.
void tst_Collector::answersTricklingRequestAtDeadline()
{
    QFETCH(QByteArray, sentAtOnce);
    QFETCH(QByteArray, trickled);
    QFETCH(QByteArray, answer);
    QVERIFY(startCollector({QStringLiteral("--head-timeout"), QStringLiteral("0.5"), QStringLiteral("--body-timeout"),
                            QStringLiteral("0.5")}));
    QTcpSocket socket;
    QVERIFY(m_collector->connectSocket(socket));
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket.write(sentAtOnce);
    int sent = 0;
    // Stops when an answer arrives or the connection is gone. On leaving by break, sent is the
    // index of the byte just written, so the check below, sent < size - 1, means that at least the
    // last byte was still missing.
    for (; sent < trickled.size() && socket.state() == QAbstractSocket::ConnectedState; ++sent) {
        socket.write(trickled.constData() + sent, 1);
        socket.waitForBytesWritten(replyTimeout);
        // This wait does two jobs: it sets the pace of one byte per 20 ms, and it notices the
        // answer as soon as it comes.
        if (socket.waitForReadyRead(20))
            break;
    }
    // The answer came while the request was still incomplete.
    QVERIFY2(sent < trickled.size() - 1, "the collector waited for the whole request");
    QByteArray pending;
    const RawResponse response = readResponse(socket, pending);
    QCOMPARE(response.status, 408);
    QVERIFY2(response.body.contains(answer), response.body.constData());
    QVERIFY(closesAfter(response, socket));
}

// Fills both places with requests that cannot finish yet, then checks that a third client is
// turned away with an answer, that the first two are not disturbed, and that a freed place can be
// used again.
void tst_Collector::limitsConnections()
{
    QVERIFY(startCollector({QStringLiteral("--max-connections"), QStringLiteral("2")}));
    const QByteArray request = rawPost(goodBatch);
    std::vector<std::unique_ptr<QTcpSocket>> served;
    for (int i = 0; i < 2; ++i) {
        served.push_back(std::make_unique<QTcpSocket>());
        QVERIFY(m_collector->connectSocket(*served.back()));
        // Ten bytes are enough to keep the connection in the middle of a request, so it holds its
        // place until the rest is sent below.
        served.back()->write(request.left(10));
        QVERIFY(served.back()->waitForBytesWritten(replyTimeout));
    }

    // The collector takes connections in order: the third is over the limit and told so at once.
    QTcpSocket third;
    QVERIFY(m_collector->connectSocket(third));
    const RawResponse busy = exchange(third, request);
    QCOMPARE(busy.status, 503);
    QVERIFY(busy.head.contains("Retry-After: 1"));
    QVERIFY(closesAfter(busy, third));

    // The two within the limit are served as usual.
    for (auto &socket : served) {
        QCOMPARE(exchange(*socket, request.mid(10)).status, 200);
    }

    // Once one of them has gone, a new connection is served again.
    served.front()->disconnectFromHost();
    QVERIFY(disconnected(*served.front()));
    int status = 0;
    // The collector may notice the departure slightly later than the client, and until then a new
    // connection can still get 503. The attempt is therefore repeated until it succeeds or time
    // runs out, each time on a new socket that asks to be closed.
    QVERIFY(QTest::qWaitFor([&] {
        QTcpSocket again;
        if (!m_collector->connectSocket(again))
            return false;
        status = exchange(again, rawPost(goodBatch, "Connection: close\r\n")).status;
        return status == 200;
    }, processTimeout));
    QVERIFY2(m_collector->waitForError("-> 503: "), m_collector->err.constData());
}

// With a limit of 1 the three stages show with three clients: the first is served, the second is
// told 503, and the third is closed without a word. Even connections that are only being refused
// are thus limited in number.
void tst_Collector::refusesConnectionsBeyondTwiceTheLimit()
{
    QVERIFY(startCollector({QStringLiteral("--max-connections"), QStringLiteral("1")}));
    QTcpSocket served;
    QVERIFY(m_collector->connectSocket(served));
    QTcpSocket told;
    QVERIFY(m_collector->connectSocket(told));
    QByteArray pending;
    // Kept open by the client: the collector lingers on it while the next one arrives.
    QCOMPARE(readResponse(told, pending).status, 503);

    QTcpSocket refused;
    QVERIFY(m_collector->connectSocket(refused));
    refused.write(rawPost(goodBatch));
    QVERIFY(disconnected(refused));
    // No bytes at all, in contrast to the second client: at this point the collector does not
    // spend an answer on the connection.
    QCOMPARE(refused.bytesAvailable(), 0);

    // The first connection, open since before the other two came, must still be usable.
    served.write(rawPost(goodBatch));
    QCOMPARE(readResponse(served, pending).status, 200);
}

// Five posts with --keep 3 give the ids 1 to 5, of which 3, 4 and 5 remain: a refused one, the
// batch "third" and an oversized one. The expected values below follow from that order, so another
// post in the sequence shifts them. Ids count refused posts too, unlike the batch numbers printed
// on standard output.
void tst_Collector::servesInspectorApi()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString jsonLines = dir.filePath(QStringLiteral("batches.jsonl"));
    QVERIFY(startCollector({QStringLiteral("--keep"), QStringLiteral("3"), QStringLiteral("--max-body"),
                            QStringLiteral("4096"), QStringLiteral("--jsonl"), jsonLines}));
    // Returns the parsed answer and, if wanted, the status. An answer that is not a JSON object
    // gives an empty object, so value() then returns defaults and the comparison that follows
    // fails instead of crashing.
    auto get = [this](const QString &pathAndQuery, int *status = nullptr) {
        QByteArray answer;
        const int answered = m_collector->send("GET", pathAndQuery, {}, &answer);
        if (status)
            *status = answered;
        return QJsonDocument::fromJson(answer).object();
    };

    const QByteArray first = batchJson(QStringLiteral("first"), {QStringLiteral("A"), QStringLiteral("B")});
    const QByteArray second = batchJson(QStringLiteral("second"), {QStringLiteral("A")});
    const QByteArray third = batchJson(QStringLiteral("third"), {QStringLiteral("Café"), QStringLiteral("A")});
    QCOMPARE(m_collector->post(first), 200);
    QCOMPARE(m_collector->post(second), 200);
    // The raw byte 0x01 inside the string makes this body invalid, yet its ApplicationId is
    // expected in the list further down. The inspector thus shows what can be recognised even in a
    // refused post.
    QCOMPARE(m_collector->post(QByteArray("{\"ApplicationId\":\"bad\",\"Events\":[],\"a\":\"\x01\"}")),
             400);
    QCOMPARE(m_collector->post(third), 200);
    QCOMPARE(m_collector->post(QByteArray(5000, ' ')), 413);

    // Kept: the last three posts, newest first, the refused ones with the collector's answer.
    int status = 0;
    const QJsonObject list = get(QStringLiteral("/api/batches"), &status);
    QCOMPARE(status, 200);
    const QJsonArray batches = list.value(QStringLiteral("batches")).toArray();
    QCOMPARE(batches.size(), 3);
    QCOMPARE(batches.at(0).toObject().value(QStringLiteral("id")).toInt(), 5);
    QCOMPARE(batches.at(0).toObject().value(QStringLiteral("status")).toInt(), 413);
    QCOMPARE(batches.at(0).toObject().value(QStringLiteral("accepted")).toBool(), false);
    QVERIFY(batches.at(0).toObject().value(QStringLiteral("reason")).toString().contains(QStringLiteral("exceeds the limit")));
    // The size is the full 5000 bytes that were sent, not the 4096 the limit allows.
    QCOMPARE(batches.at(0).toObject().value(QStringLiteral("size")).toInt(), 5000);
    const QJsonObject accepted = batches.at(1).toObject();
    QCOMPARE(accepted.value(QStringLiteral("id")).toInt(), 4);
    QCOMPARE(accepted.value(QStringLiteral("applicationId")).toString(), QStringLiteral("third"));
    QCOMPARE(accepted.value(QStringLiteral("userId")).toString(), QStringLiteral("u1"));
    QCOMPARE(accepted.value(QStringLiteral("eventCount")).toInt(), 2);
    QCOMPARE(accepted.value(QStringLiteral("size")).toInt(), third.size());
    QCOMPARE(accepted.value(QStringLiteral("accepted")).toBool(), true);
    QVERIFY(!accepted.value(QStringLiteral("received")).toString().isEmpty());
    const QJsonObject refused = batches.at(2).toObject();
    QCOMPARE(refused.value(QStringLiteral("status")).toInt(), 400);
    QCOMPARE(refused.value(QStringLiteral("applicationId")).toString(), QStringLiteral("bad"));
    QVERIFY(refused.value(QStringLiteral("reason")).toString().contains(QStringLiteral("raw control character")));
    // The two counters cover the five posts since the start, 3 accepted and 2 refused, and not
    // just the three still kept, where 1 is accepted and 2 are refused.
    QCOMPARE(list.value(QStringLiteral("accepted")).toInt(), 3);
    QCOMPARE(list.value(QStringLiteral("refused")).toInt(), 2);
    QCOMPARE(list.value(QStringLiteral("oldestKept")).toInt(), 3);
    QCOMPARE(list.value(QStringLiteral("collectionUrl")).toString(), m_collector->url.toString());
    // The parameter is exclusive: after id 4 only id 5 is left.
    QCOMPARE(get(QStringLiteral("/api/batches?after=4")).value(QStringLiteral("batches")).toArray().size(), 1);

    // One post: the exact text as received, its profile and its events; a refused body as sent.
    const QJsonObject detail = get(QStringLiteral("/api/batches/4"));
    QCOMPARE(detail.value(QStringLiteral("raw")).toString().toUtf8(), third);
    QCOMPARE(detail.value(QStringLiteral("profile")).toObject().value(QStringLiteral("ApplicationId")).toString(),
             QStringLiteral("third"));
    // The profile holds the members of the batch apart from Events, which are delivered separately
    // in the member compared next.
    QVERIFY(!detail.value(QStringLiteral("profile")).toObject().contains(QStringLiteral("Events")));
    QCOMPARE(detail.value(QStringLiteral("events")).toArray(),
             QJsonDocument::fromJson(third).object().value(QStringLiteral("Events")).toArray());
    QCOMPARE(get(QStringLiteral("/api/batches/3")).value(QStringLiteral("raw")).toString(),
             QStringLiteral("{\"ApplicationId\":\"bad\",\"Events\":[],\"a\":\"\x01\"}"));
    get(QStringLiteral("/api/batches/1"), &status);
    QCOMPARE(status, 404); // no longer kept by the page...
    QFile file(jsonLines);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll().count('\n'), 3); // ...while the file keeps every accepted batch

    // Events across the kept batches, filtered by name and by text.
    const QJsonArray named = get(QStringLiteral("/api/events?name=A")).value(QStringLiteral("events")).toArray();
    // An event named A was sent in three batches, but the first two have been pushed out by newer
    // posts, so only the one in batch 4 is found.
    QCOMPARE(named.size(), 1);
    QCOMPARE(named.at(0).toObject().value(QStringLiteral("batch")).toInt(), 4);
    QCOMPARE(named.at(0).toObject().value(QStringLiteral("EventName")).toString(), QStringLiteral("A"));
    QUrlQuery byText;
    // The upper-case search text has to find "Café", so case is ignored for letters outside ASCII
    // too. The query is percent-encoded below because É cannot stand in a URL as it is.
    byText.addQueryItem(QStringLiteral("text"), QStringLiteral("CAFÉ"));
    const QJsonArray texts = get(QStringLiteral("/api/events?") + byText.toString(QUrl::FullyEncoded))
                                 .value(QStringLiteral("events")).toArray();
    QCOMPARE(texts.size(), 1);
    QCOMPARE(texts.at(0).toObject().value(QStringLiteral("EventName")).toString(), QStringLiteral("Café"));
    QCOMPARE(get(QStringLiteral("/api/events")).value(QStringLiteral("events")).toArray().size(), 2);

    const QJsonObject summary = get(QStringLiteral("/api/summary"));
    QCOMPARE(summary.value(QStringLiteral("events")).toInt(), 2);
    const QJsonArray perName = summary.value(QStringLiteral("perName")).toArray();
    QCOMPARE(perName.size(), 2);
    // Both names occur once, and in the batch Café comes before A, so this order is not the one in
    // which the events were sent.
    QCOMPARE(perName.at(0).toObject().value(QStringLiteral("name")).toString(), QStringLiteral("A"));
    QCOMPARE(perName.at(0).toObject().value(QStringLiteral("count")).toInt(), 1);

    get(QStringLiteral("/api/batches?after=x"), &status);
    QCOMPARE(status, 400);
}

// Fetches the page and the two files it needs over one connection, then checks the HEAD form
// separately. The security policy is required on each of the three, not only on the HTML.
void tst_Collector::servesInspectorPage()
{
    QVERIFY(startCollector());
    QTcpSocket socket;
    QVERIFY(m_collector->connectSocket(socket));
    QByteArray pending;
    // Each entry pairs a path with the content type it must have and a piece of text that must
    // appear in its body.
    const struct { QByteArray path; QByteArray type; QByteArray contains; } pages[] = {
        {"/", "text/html", "<script src=\"/inspector.js\""},
        {"/inspector.js", "text/javascript", "textContent"},
        {"/inspector.css", "text/css", ".panel"},
    };
    for (const auto &page : pages) {
        socket.write("GET " + page.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const RawResponse response = readResponse(socket, pending);
        QCOMPARE(response.status, 200);
        QVERIFY2(response.head.contains("Content-Type: " + page.type), response.head.constData());
        QVERIFY(response.head.contains("Content-Security-Policy: default-src 'none'; script-src 'self'"));
        QVERIFY(response.body.contains(page.contains));
    }
    // HEAD: the same head, no body.
    QTcpSocket headSocket;
    QVERIFY(m_collector->connectSocket(headSocket));
    // readResponse() is no use here: it would wait for the body if the head announces a length,
    // and HEAD sends none. The connection is closed after the answer instead, and what arrived
    // until then is the whole response.
    headSocket.write("HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray everything;
    // The condition becomes true only once the connection has ended. Until then each round
    // collects what has arrived and waits up to 50 ms for more.
    QVERIFY(QTest::qWaitFor([&] {
        everything += headSocket.readAll();
        return headSocket.state() == QAbstractSocket::UnconnectedState || !headSocket.waitForReadyRead(50)
            ? headSocket.state() == QAbstractSocket::UnconnectedState : false;
    }, replyTimeout));
    // Picks up bytes that came in together with the close, after the last read inside the loop.
    everything += headSocket.readAll();
    QVERIFY2(everything.startsWith("HTTP/1.1 200 OK\r\n"), everything.constData());
    // Ending with the blank line shows that nothing followed the head.
    QVERIFY2(everything.endsWith("\r\n\r\n"), everything.constData());
    QVERIFY(m_collector->waitForError("inspector at " + m_collector->inspectorUrl().toEncoded()));
}

void tst_Collector::stopsCleanlyOnSignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

// A clean stop means a normal exit with code 0, a closing message with the number of batches, and
// a file that holds exactly the accepted one. A process killed by the signal itself would show up
// as a crash exit instead.
void tst_Collector::stopsCleanlyOnSignal()
{
    QFETCH(int, signalNumber);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("batches.jsonl"));
    QVERIFY(startCollector({QStringLiteral("--jsonl"), path}));
    QCOMPARE(m_collector->post(goodBatch), 200);
    // A connection in the middle of a request must not keep the collector from stopping.
    QTcpSocket socket;
    QVERIFY(m_collector->connectSocket(socket));
    socket.write("POST /AppAnalytics/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{");
    QVERIFY(socket.waitForBytesWritten(replyTimeout));

    // Sends the real signal to the process id; a result of 0 confirms that it was delivered to an
    // existing process.
    QCOMPARE(::kill(static_cast<pid_t>(m_collector->process.processId()), signalNumber), 0);
    QVERIFY(m_collector->process.waitForFinished(processTimeout));
    QCOMPARE(m_collector->process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_collector->process.exitCode(), 0);
    QVERIFY2(m_collector->err.contains("stopped after 1 accepted batch"), m_collector->err.constData());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The one line is the accepted batch. The request cut short by the stop has left nothing in
    // the file.
    QCOMPARE(file.readAll().count('\n'), 1);
}

// Checks the port from both sides: the address the collector reports contains it, and a second
// process cannot have it as long as the first is running.
void tst_Collector::listensOnGivenPort()
{
    // Find a port that is free right now, then let the collector take it.
    const quint16 port = TestHttpServer::unusedPort();
    QVERIFY(port != 0);
    QVERIFY(startCollector({QStringLiteral("--port"), QString::number(port)}));
    QCOMPARE(m_collector->url.toString(), QStringLiteral("http://127.0.0.1:%1/AppAnalytics/").arg(port));
    QCOMPARE(m_collector->post(goodBatch), 200);

    // A second collector on the same port cannot listen and says so.
    QProcess second;
    startHostProgram(second, QStringLiteral(KELZO_COLLECTOR_PATH), {QStringLiteral("--port"), QString::number(port)});
    QVERIFY(second.waitForFinished(processTimeout));
    // Exit code 1 stands for a failure while starting up, as opposed to 2 for wrong arguments in
    // the rows of reportsCommandLineErrors().
    QCOMPARE(second.exitCode(), 1);
    QVERIFY(second.readAllStandardError().contains("cannot listen on 127.0.0.1:" + QByteArray::number(port)));
    // Nothing may appear on standard output, so whoever reads it cannot take the failed process
    // for a collector that is listening.
    QVERIFY(second.readAllStandardOutput().isEmpty());
}

// Three outcomes are told apart: 0 for help, 2 for arguments that cannot be used, and 1 for valid
// arguments that fail when applied, such as a file in a directory that does not exist.
void tst_Collector::reportsCommandLineErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("output"); // expected in stdout for exit code 0, else in stderr

    QTest::newRow("help") << QStringList{QStringLiteral("--help")} << 0 << QByteArray("development aid");
    QTest::newRow("help names the size option") << QStringList{QStringLiteral("--help")} << 0
                                                << QByteArray("--max-body <BYTES>");
    QTest::newRow("port not a number") << QStringList{QStringLiteral("--port"), QStringLiteral("http")} << 2
                                       << QByteArray("--port");
    // 65536 is the first number past the highest port, 65535. It must be refused and not wrapped
    // round to 0.
    QTest::newRow("port out of range") << QStringList{QStringLiteral("--port"), QStringLiteral("65536")} << 2
                                       << QByteArray("--port");
    QTest::newRow("negative size limit") << QStringList{QStringLiteral("--max-body"), QStringLiteral("-1")} << 2
                                         << QByteArray("--max-body");
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--listen-everywhere")} << 2
                                    << QByteArray("listen-everywhere");
    QTest::newRow("stray argument") << QStringList{QStringLiteral("8080")} << 2 << QByteArray("8080");
    QTest::newRow("unwritable JSON-lines file")
        << QStringList{QStringLiteral("--jsonl"), QStringLiteral("/nonexistent-dir/x.jsonl")} << 1
        << QByteArray("cannot open /nonexistent-dir/x.jsonl");
}

// These calls end by themselves, so the program is started directly and its exit awaited. A
// collector that started listening in spite of the bad arguments would run into the timeout here.
void tst_Collector::reportsCommandLineErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, output);
    QProcess process;
    startHostProgram(process, QStringLiteral(KELZO_COLLECTOR_PATH), arguments);
    QVERIFY(process.waitForFinished(processTimeout));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    // Help is the requested result and belongs on standard output, while errors go to standard
    // error. Looking in only one of them also catches text printed to the wrong one.
    const QByteArray text = exitCode == 0 ? process.readAllStandardOutput() : process.readAllStandardError();
    QVERIFY2(text.contains(output), text.constData());
}

// Creates a QCoreApplication, which the sockets, processes and timed waits need, without requiring
// a display. The generated moc code is included after it because the class with Q_OBJECT is
// defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_Collector)
#include "tst_collector.moc"
