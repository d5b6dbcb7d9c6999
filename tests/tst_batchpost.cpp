#include "batchpost.h"
#include "messagecatcher.h"
#include "testhttpserver.h"
#include "trustedauthority.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <QFile>
#include <QTcpSocket>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <zlib.h>

using Response = TestHttpServer::Response;
using Behaviour = TestHttpServer::Behaviour;

Q_DECLARE_METATYPE(TestHttpServer::Response)

namespace {

const QString sampleBatch = QStringLiteral("{\n \"Events\" : [\n\n ],\n \"UserId\" : \"u\"\n}");

// A compressed stream (gzip, or zlib as the "deflate" coding has it) that inflates to `size` zero
// bytes, made piecewise so that the zeros never sit in memory at once.
QByteArray compressedZeros(qint64 size, bool gzip)
{
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, gzip ? 15 + 16 : 15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    const QByteArray zeros(1 << 20, '\0');
    QByteArray out;
    char buffer[1 << 16];
    for (qint64 left = size; left >= 0;) {
        const qint64 piece = qMin<qint64>(left, zeros.size());
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.constData()));
        stream.avail_in = uInt(piece);
        left -= piece;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int result = Z_OK;
        do {
            stream.next_out = reinterpret_cast<Bytef *>(buffer);
            stream.avail_out = sizeof(buffer);
            result = deflate(&stream, flush);
            out.append(buffer, int(sizeof(buffer) - stream.avail_out));
        } while (stream.avail_out == 0);
        if (flush == Z_FINISH) {
            if (result != Z_STREAM_END)
                out.clear();
            break;
        }
    }
    deflateEnd(&stream);
    return out;
}

// Posts the sample batch to url with certificate added to Qt's default TLS configuration for
// the post (none when it is null), as a host that trusts a private authority would.
bool postTrusting(const QString &url, const QSslCertificate &certificate)
{
    const TrustedAuthority authority(certificate);
    return postBatchText(url, QStringLiteral("UA"), sampleBatch, 20000);
}

// Peak resident memory since the last reset, and the reset: Linux keeps the high-water mark per
// process and lets the process set it back to what it holds now.
qint64 residentPeakKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

bool resetResidentPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// Answers every request with a 200 and a body of its own making: `repeat` copies of `chunk`,
// handed to the socket a little at a time as the client takes them, so that a huge body costs this
// server nothing. Counts the body bytes that went out before the client closed the connection.
class FloodServer : public QThread
{
public:
    FloodServer(QByteArray chunk, qint64 repeat, QList<QByteArray> headers)
        : chunk(std::move(chunk)), repeat(repeat), headers(std::move(headers))
    {
    }
    ~FloodServer() override
    {
        quit();
        wait();
        // QThread::wait() orders the thread's end before this only through Qt's own futexes;
        // taking the lock that run() took last shows ThreadSanitizer that order too, before the
        // members go (and the next server takes this one's place on the stack).
        std::lock_guard<std::mutex> lock(mutex);
    }

    quint16 startListening()
    {
        start();
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [this] { return started; });
        return port;
    }

    qint64 bodyBytesSent() const { return sent.load(); }
    QByteArray lastRequest() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return request;
    }

protected:
    void run() override
    {
        QTcpServer server;
        const bool listening = server.listen(QHostAddress::LocalHost, 0);
        {
            std::lock_guard<std::mutex> lock(mutex);
            port = listening ? server.serverPort() : 0;
            started = true;
            ready.notify_all();
        }
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this, &server] {
            QTcpSocket *socket = server.nextPendingConnection();
            auto received = std::make_shared<QByteArray>();
            auto left = std::make_shared<qint64>(repeat);
            auto pump = [this, socket, left] {
                while (*left > 0 && socket->bytesToWrite() < 4 * chunk.size() && socket->state() == QAbstractSocket::ConnectedState) {
                    socket->write(chunk);
                    sent += chunk.size();
                    --*left;
                }
                if (*left == 0)
                    socket->disconnectFromHost();
            };
            QObject::connect(socket, &QTcpSocket::bytesWritten, socket, pump);
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, received, pump] {
                received->append(socket->readAll());
                const int end = received->indexOf("\r\n\r\n");
                if (end < 0 || received->isEmpty())
                    return;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    request = received->left(end);
                }
                received->clear();
                QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(qint64(chunk.size()) * repeat)
                    + "\r\nConnection: close\r\n";
                for (const QByteArray &header : headers)
                    head += header + "\r\n";
                socket->write(head + "\r\n");
                pump();
            });
        });
        if (listening)
            exec();
        // The last thing this thread does; the destructor takes the lock after it.
        std::lock_guard<std::mutex> lock(mutex);
    }

private:
    const QByteArray chunk;
    const qint64 repeat;
    const QList<QByteArray> headers;
    mutable std::mutex mutex;
    std::condition_variable ready;
    bool started = false;
    quint16 port = 0;
    QByteArray request;
    std::atomic<qint64> sent{0};
};

} // namespace

class tst_BatchPost : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void verdict_data();
    void verdict();
    void wireForm_data();
    void wireForm();
    void emptyUserAgentSetsNone();
    void unusableAddress_data();
    void unusableAddress();
    void postsFromThreadsWithoutEventLoop_data();
    void postsFromThreadsWithoutEventLoop();
    void tls_data();
    void tls();
    void userAgentHeader_data();
    void userAgentHeader();
    void hostileAnswer_data();
    void hostileAnswer();
    void timeLimitIsNeverEarly_data();
    void timeLimitIsNeverEarly();
    void http11EvenWhereHttp2IsOffered();
    void answerAllInBeforeItIsRead_data();
    void answerAllInBeforeItIsRead();

private:
    std::unique_ptr<TestHttpServer> server;
};

void tst_BatchPost::init()
{
    server.reset(new TestHttpServer);
    QVERIFY(server->start());
}

void tst_BatchPost::cleanup()
{
    server.reset();
}

void tst_BatchPost::verdict_data()
{
    QTest::addColumn<Response>("response");
    QTest::addColumn<int>("timeoutMsecs");
    QTest::addColumn<bool>("accepted");
    // Why the post was not accepted, as it reports it: what ended its wait. The start of the text
    // for a network error, whose rest is Qt's own wording.
    QTest::addColumn<QString>("failure");

    Response moved = Response::withStatus(301);
    moved.extraHeaders.append(qMakePair(QByteArrayLiteral("Location"), QByteArrayLiteral("/AppAnalytics/moved")));
    Response found = Response::withStatus(302);
    found.extraHeaders.append(qMakePair(QByteArrayLiteral("Location"), QByteArrayLiteral("/AppAnalytics/moved")));
    Response slowButInTime = Response::withStatus(200, "late");
    slowButInTime.delayMsecs = 200;
    // Four times the limit: a post that waited past its limit would take this answer.
    Response tooLate = Response::withStatus(200, "too late");
    tooLate.delayMsecs = 2000;
    Response stalledWithError = Response::acting(Behaviour::StallBody);
    stalledWithError.status = 500;
    const QString accepted;
    const QString timedOut = QStringLiteral("no answer within 500 ms");

    QTest::newRow("200 with a body") << Response::withStatus(200, "{\"ok\":true}") << 10000 << true << accepted;
    QTest::newRow("200 without a body") << Response::withStatus(200) << 10000 << true << accepted;
    QTest::newRow("200 without a time limit") << Response::withStatus(200, "x") << 0 << true << accepted;
    QTest::newRow("201") << Response::withStatus(201, "created") << 10000 << false << QStringLiteral("HTTP status 201");
    QTest::newRow("204") << Response::withStatus(204) << 10000 << false << QStringLiteral("HTTP status 204");
    QTest::newRow("301 not followed") << moved << 10000 << false << QStringLiteral("HTTP status 301");
    QTest::newRow("302 not followed") << found << 10000 << false << QStringLiteral("HTTP status 302");
    QTest::newRow("400") << Response::withStatus(400) << 10000 << false << QStringLiteral("HTTP status 400");
    QTest::newRow("500") << Response::withStatus(500, "oops") << 10000 << false << QStringLiteral("HTTP status 500");
    QTest::newRow("closed without a reply") << Response::acting(Behaviour::CloseWithoutReply) << 10000 << false
                                            << QStringLiteral("network error: ");
    QTest::newRow("slow 200 within the limit") << slowButInTime << 2000 << true << accepted;
    QTest::newRow("200 after the limit") << tooLate << 500 << false << timedOut;
    QTest::newRow("no headers before the limit") << Response::acting(Behaviour::HangBeforeHeaders) << 500 << false
                                                 << timedOut;
    // The status line is the endpoint's verdict: a 200 that arrived in time is an acceptance even
    // when the response body then stalls (posting again would duplicate the batch).
    QTest::newRow("200 then the body stalls") << Response::acting(Behaviour::StallBody) << 500 << true << accepted;
    QTest::newRow("500 then the body stalls") << stalledWithError << 500 << false << QStringLiteral("HTTP status 500");
}

void tst_BatchPost::verdict()
{
    QFETCH(Response, response);
    QFETCH(int, timeoutMsecs);
    QFETCH(bool, accepted);
    QFETCH(QString, failure);
    server->setDefaultResponse(response);

    QString reported;
    QCOMPARE(postBatchText(server->url(), QStringLiteral("KelzoTest/1.0"), sampleBatch, timeoutMsecs, nullptr, &reported),
             accepted);
    // What ended the wait: the status, the end of the connection or the time limit (the one it
    // was given), never another of them.
    if (accepted)
        QCOMPARE(reported, QString());
    else if (failure.endsWith(QLatin1String(": ")))
        QVERIFY2(reported.startsWith(failure), qPrintable(reported));
    else
        QCOMPARE(reported, failure);

    // Every case reached the server with the whole batch, and a redirection was not followed.
    // Qt resends a request whose connection closed without a reply, so that case may show more.
    QVERIFY(server->requestCount() >= 1);
    const QList<TestHttpServer::Request> requests = server->requests();
    for (const TestHttpServer::Request &request : requests) {
        QCOMPARE(request.path, QByteArrayLiteral("/AppAnalytics/"));
        QCOMPARE(request.body, sampleBatch.toLatin1());
    }
    if (response.behaviour != Behaviour::CloseWithoutReply)
        QCOMPARE(server->requestCount(), 1);
}

void tst_BatchPost::wireForm_data()
{
    QTest::addColumn<QString>("userAgent");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("batch");

    QTest::newRow("default path") << QStringLiteral("KelzoTest/1.0 (X11; Linux x86_64) Build/7")
                                  << QStringLiteral("/AppAnalytics/") << sampleBatch;
    QTest::newRow("deeper path and query") << QStringLiteral("UA")
                                           << QStringLiteral("/v1/AppAnalytics/?app=demo&x=1") << sampleBatch;
    QTest::newRow("non-ASCII only as escapes")
        << QStringLiteral("UA") << QStringLiteral("/AppAnalytics/")
        << QStringLiteral("{\n \"EventValue\" : \"Caf\\u00e9 \\u4e2d\\u6587 \\ud83d\\ude00\"\n}");
    QTest::newRow("large batch") << QStringLiteral("UA") << QStringLiteral("/AppAnalytics/")
                                 << QStringLiteral("[") + QString(2 * 1024 * 1024, QLatin1Char('7')) + QStringLiteral("]");
}

void tst_BatchPost::wireForm()
{
    QFETCH(QString, userAgent);
    QFETCH(QString, path);
    QFETCH(QString, batch);

    QVERIFY(postBatchText(server->url(path), userAgent, batch, 30000));
    QCOMPARE(server->requestCount(), 1);
    const TestHttpServer::Request request = server->requests().first();
    QCOMPARE(request.method, QByteArrayLiteral("POST"));
    QCOMPARE(request.path, path.toLatin1());
    QCOMPARE(request.version, QByteArrayLiteral("HTTP/1.1"));

    // Our headers go out once each, in the order they are set, among those Qt adds (Host and
    // others). Content-Length is the exception: Qt 5 sets it again from the body's size when it
    // sends, which moves it behind the others; its value is still ours.
    const QList<QByteArray> ours{"User-Agent", "Content-Type", "Connection"};
    QList<QByteArray> seen;
    int contentLengths = 0;
    for (const QByteArray &name : request.headerNames()) {
        for (const QByteArray &wanted : ours) {
            if (name.compare(wanted, Qt::CaseInsensitive) == 0)
                seen.append(wanted);
        }
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            ++contentLengths;
    }
    QCOMPARE(seen, ours);
    QCOMPARE(contentLengths, 1);
    QCOMPARE(request.header("User-Agent"), userAgent.toLatin1());
    QCOMPARE(request.header("Content-Type"), QByteArrayLiteral("application/json"));
    QCOMPARE(request.header("Connection"), QByteArrayLiteral("close"));
    QCOMPARE(request.header("Accept-Encoding"), QByteArrayLiteral("identity"));
    QCOMPARE(request.header("Content-Length"), QByteArray::number(batch.size()));

    // The body is the text byte for byte: every character is ASCII, so bytes equal characters.
    QCOMPARE(request.body.size(), batch.size());
    QCOMPARE(request.body, batch.toLatin1());
    for (char c : request.body)
        QVERIFY(static_cast<unsigned char>(c) < 128);
}

void tst_BatchPost::emptyUserAgentSetsNone()
{
    QVERIFY(postBatchText(server->url(), QString(), sampleBatch, 30000));
    QCOMPARE(server->requestCount(), 1);
    const TestHttpServer::Request request = server->requests().first();
    int userAgentHeaders = 0;
    for (const auto &header : request.headers) {
        if (header.first.compare("User-Agent", Qt::CaseInsensitive) == 0)
            ++userAgentHeaders;
    }
    // Without ours, Qt's network stack puts in its generic one; an empty header of ours must not go out.
    QVERIFY(userAgentHeaders <= 1);
    if (userAgentHeaders == 1)
        QCOMPARE(request.header("User-Agent"), QByteArrayLiteral("Mozilla/5.0"));
    QCOMPARE(request.body, sampleBatch.toLatin1());
}

void tst_BatchPost::unusableAddress_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("failureStart"); // how the failure begins

    const quint16 closedPort = TestHttpServer::unusedPort();
    QVERIFY(closedPort != 0);
    const QString networkError = QStringLiteral("network error: ");
    // Qt would say 'Protocol "" is unknown', which does not tell what is wrong with the address.
    const QString noScheme = QStringLiteral("not sent: the address has no scheme; it must begin with http://");

    QTest::newRow("closed port") << QStringLiteral("http://127.0.0.1:%1/AppAnalytics/").arg(closedPort) << networkError;
    QTest::newRow("empty") << QString() << noScheme;
    QTest::newRow("no scheme") << QStringLiteral("127.0.0.1/AppAnalytics/") << noScheme;
    QTest::newRow("host and port, no scheme") << QStringLiteral("127.0.0.1:%1/AppAnalytics/").arg(closedPort) << noScheme;
    QTest::newRow("unknown scheme") << QStringLiteral("gopher://127.0.0.1/AppAnalytics/") << networkError;
    QTest::newRow("scheme only") << QStringLiteral("http://") << networkError;
    QTest::newRow("port out of range") << QStringLiteral("http://127.0.0.1:99999/AppAnalytics/") << networkError;
    QTest::newRow("garbage") << QStringLiteral("::not a url::") << noScheme;
}

void tst_BatchPost::unusableAddress()
{
    QFETCH(QString, url);
    QFETCH(QString, failureStart);
    QString failure;
    QVERIFY(!postBatchText(url, QStringLiteral("UA"), sampleBatch, 20000, nullptr, &failure));
    // The post ended with what is wrong with the address; it did not wait for its time limit.
    QVERIFY2(failure.startsWith(failureStart), qPrintable(failure));
    QCOMPARE(server->requestCount(), 0);
}

void tst_BatchPost::postsFromThreadsWithoutEventLoop_data()
{
    QTest::addColumn<bool>("qthread");
    QTest::newRow("std::thread") << false;
    QTest::newRow("QThread without exec") << true;
}

void tst_BatchPost::postsFromThreadsWithoutEventLoop()
{
    QFETCH(bool, qthread);
    server->queueResponses({Response::withStatus(200), Response::withStatus(500), Response::withStatus(200)});
    const QString url = server->url();
    std::atomic<int> outcomes{0};
    auto posts = [&] {
        // Three posts on one thread: nothing left over from one disturbs the next.
        const bool first = postBatchText(url, QStringLiteral("UA"), sampleBatch, 10000);
        const bool second = postBatchText(url, QStringLiteral("UA"), sampleBatch, 10000);
        const bool third = postBatchText(url, QStringLiteral("UA"), sampleBatch, 10000);
        outcomes = (first ? 1 : 0) | (second ? 2 : 0) | (third ? 4 : 0) | 8;
    };
    if (qthread) {
        std::unique_ptr<QThread> thread(QThread::create(posts));
        thread->start();
        QVERIFY(thread->wait(60000));
    } else {
        std::thread thread(posts);
        thread.join();
    }
    QCOMPARE(outcomes.load(), 1 | 4 | 8);
    QCOMPARE(server->requestCount(), 3);
}

void tst_BatchPost::tls_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::newRow("untrusted self-signed certificate") << false;
    QTest::newRow("certificate added to the trusted list") << true;
}

void tst_BatchPost::tls()
{
    QFETCH(bool, trusted);
    TestHttpServer tlsServer;
    QSslCertificate certificate;
    KELZO_START_TLS_SERVER(tlsServer, certificate);
    QVERIFY(tlsServer.url().startsWith(QStringLiteral("https://127.0.0.1:")));

    const bool accepted = postTrusting(tlsServer.url(), trusted ? certificate : QSslCertificate());

    QCOMPARE(accepted, trusted);
    if (trusted) {
        QCOMPARE(tlsServer.requestCount(), 1);
        QCOMPARE(tlsServer.requests().first().body, sampleBatch.toLatin1());
    } else {
        // The certificate was refused during the handshake: no request went out.
        QCOMPARE(tlsServer.requestCount(), 0);
    }
}

void tst_BatchPost::userAgentHeader_data()
{
    QTest::addColumn<QString>("userAgent");
    QTest::addColumn<QByteArray>("sent");

    QTest::newRow("plain ASCII unchanged") << QStringLiteral("KelzoTest/1.0 (X11; Linux x86_64) Build/7")
                                           << QByteArray("KelzoTest/1.0 (X11; Linux x86_64) Build/7");
    QTest::newRow("CR LF and a header of its own") << QStringLiteral("x\r\nX-Injected: yes")
                                                   << QByteArray("x  X-Injected: yes");
    QTest::newRow("blank line and a second request")
        << QStringLiteral("x\r\n\r\nPOST /evil HTTP/1.1\r\nX-Injected: yes")
        << QByteArray("x    POST /evil HTTP/1.1  X-Injected: yes");
    QTest::newRow("lone line feed") << QStringLiteral("a\nX-Injected: yes") << QByteArray("a X-Injected: yes");
    QTest::newRow("NUL") << QString(QStringLiteral("a")) + QChar(0) + QStringLiteral("b") << QByteArray("a b");
    QTest::newRow("tab, DEL and other controls") << QStringLiteral("a\tb\x7f" "c\x01\x1b" "d") << QByteArray("a b c  d");
    QTest::newRow("e acute") << QStringLiteral("Caf\u00e9/1.0") << QByteArray("Caf%C3%A9/1.0");
    QTest::newRow("euro sign") << QStringLiteral("\u20ac 5") << QByteArray("%E2%82%AC 5");
    QTest::newRow("outside the BMP") << QString::fromUcs4(U"a\U0001F600") << QByteArray("a%F0%9F%98%80");
    QTest::newRow("lone surrogate") << QString(QStringLiteral("a")) + QChar(0xd83d) + QStringLiteral("b")
                                    << QByteArray("a%EF%BF%BDb");
    QTest::newRow("percent sign itself") << QStringLiteral("100%") << QByteArray("100%25");
}

// Whatever the user agent holds, it reaches the server as one header of visible ASCII: control
// characters as spaces, the rest of Unicode percent-encoded as UTF-8.
void tst_BatchPost::userAgentHeader()
{
    QFETCH(QString, userAgent);
    QFETCH(QByteArray, sent);
    QVERIFY(postBatchText(server->url(), userAgent, sampleBatch, 30000));
    QVERIFY(!server->waitForRequests(2, 300));
    QCOMPARE(server->requestCount(), 1);
    const TestHttpServer::Request request = server->requests().first();
    QCOMPARE(request.method, QByteArrayLiteral("POST"));
    QCOMPARE(request.path, QByteArrayLiteral("/AppAnalytics/"));
    QVERIFY(request.header("X-Injected").isNull());
    int userAgents = 0;
    for (const auto &header : request.headers) {
        if (header.first.compare("User-Agent", Qt::CaseInsensitive) == 0)
            ++userAgents;
    }
    QCOMPARE(userAgents, 1);
    QCOMPARE(request.header("User-Agent"), sent);
    QCOMPARE(request.body, sampleBatch.toLatin1());
}

void tst_BatchPost::hostileAnswer_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<qint64>("repeat");
    QTest::addColumn<QList<QByteArray>>("headers");

    const QByteArray gzipBomb = compressedZeros(qint64(512) << 20, true);
    const QByteArray deflateBomb = compressedZeros(qint64(512) << 20, false);
    QVERIFY(!gzipBomb.isEmpty() && gzipBomb.size() < (2 << 20));
    QVERIFY(!deflateBomb.isEmpty() && deflateBomb.size() < (2 << 20));
    QTest::newRow("100 MB body") << QByteArray(64 * 1024, 'x') << qint64(1600) << QList<QByteArray>();
    QTest::newRow("gzip body that inflates to 512 MB")
        << gzipBomb << qint64(1) << QList<QByteArray>{QByteArrayLiteral("Content-Encoding: gzip")};
    QTest::newRow("deflate body that inflates to 512 MB")
        << deflateBomb << qint64(1) << QList<QByteArray>{QByteArrayLiteral("Content-Encoding: deflate")};
}

// The verdict needs the status only: a huge or compressed answer costs neither memory nor time.
void tst_BatchPost::hostileAnswer()
{
    QFETCH(QByteArray, chunk);
    QFETCH(qint64, repeat);
    QFETCH(QList<QByteArray>, headers);
#if defined(__SANITIZE_THREAD__) || (defined(__SANITIZE_ADDRESS__) && QT_VERSION >= QT_VERSION_CHECK(6, 0, 0))
    // Known open fault: with the host's thread slowed this much (ThreadSanitizer on both Qt
    // versions, AddressSanitizer on Qt 6), Qt's HTTP thread reads much of the plain body before
    // the end of the exchange and the smaller read buffer reach it. The normal build checks the
    // bound.
    if (repeat > 1)
        QSKIP("under a sanitizer: the plain body is read ahead before the end of the exchange arrives");
#endif
    // Under a user-mode emulator (a cross build) the host is slowed as much as under a sanitizer.
    if (repeat > 1 && qEnvironmentVariableIsSet("KELZO_TEST_EMULATOR"))
        QSKIP("under emulation: the plain body is read ahead before the end of the exchange arrives");
    FloodServer flood(chunk, repeat, headers);
    const quint16 port = flood.startListening();
    QVERIFY(port != 0);
    const QString url = QStringLiteral("http://127.0.0.1:%1/AppAnalytics/").arg(port);

    const bool measured = resetResidentPeak();
    const qint64 before = residentPeakKiB();
    QVERIFY(postBatchText(url, QStringLiteral("UA"), sampleBatch, 60000));
    const qint64 growthKiB = residentPeakKiB() - before;
    qInfo("body bytes the server got out: %lld of %lld; resident peak grew by %lld KiB", flood.bodyBytesSent(),
          qint64(chunk.size()) * repeat, growthKiB);
    // Loopback buffers take a few megabytes before the client has stopped reading.
    QVERIFY2(flood.bodyBytesSent() < (16 << 20) || repeat == 1, qPrintable(QString::number(flood.bodyBytesSent())));
    if (measured)
        QVERIFY2(growthKiB < 32 * 1024, qPrintable(QString::number(growthKiB)));
    QVERIFY(flood.lastRequest().contains("Accept-Encoding: identity"));
    if (!measured)
        QSKIP("this kernel does not let a process reset its resident high-water mark");
}

void tst_BatchPost::timeLimitIsNeverEarly_data()
{
    QTest::addColumn<int>("limitMsecs");
    for (int limit : {430, 610, 790, 970, 1150, 1330, 1510, 1690})
        QTest::newRow(qPrintable(QStringLiteral("%1 ms").arg(limit))) << limit;
}

// A post that gets no answer gives up at its time limit, never before it: a timer that may fire
// 5 % early would cut off answers that came in time.
void tst_BatchPost::timeLimitIsNeverEarly()
{
    QFETCH(int, limitMsecs);
    server->setDefaultResponse(Response::acting(Behaviour::HangBeforeHeaders));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!postBatchText(server->url(), QStringLiteral("UA"), sampleBatch, limitMsecs));
    const qint64 elapsed = clock.elapsed();
    QVERIFY2(elapsed >= limitMsecs, qPrintable(QStringLiteral("gave up after %1 ms").arg(elapsed)));
}

void tst_BatchPost::http11EvenWhereHttp2IsOffered()
{
    // Qt 6 would take HTTP/2 when the server offers it, and HTTP/2 has no "Connection: close": the
    // request must be the same on both Qt versions.
    TestHttpServer tlsServer;
    tlsServer.setTlsNextProtocols({QByteArrayLiteral("h2"), QByteArrayLiteral("http/1.1")});
    QSslCertificate certificate;
    KELZO_START_TLS_SERVER(tlsServer, certificate);

    const bool accepted = postTrusting(tlsServer.url(), certificate);

    QVERIFY(accepted);
    QCOMPARE(tlsServer.requestCount(), 1);
    const TestHttpServer::Request request = tlsServer.requests().first();
    QCOMPARE(request.version, QByteArrayLiteral("HTTP/1.1"));
    QCOMPARE(request.header("Connection"), QByteArrayLiteral("close"));
    QCOMPARE(request.body, sampleBatch.toLatin1());
}

void tst_BatchPost::answerAllInBeforeItIsRead_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("200") << 200 << true;
    QTest::newRow("404") << 404 << false;
    QTest::newRow("500") << 500 << false;
    QTest::newRow("503") << 503 << false;
}

// The posting thread is busy while the whole answer comes in, so Qt's network thread has queued
// everything it has to say about the reply, including its own error for a status of 400 or more,
// before the post looks at the status. Ending the exchange there gives the same verdict, and Qt
// has nothing to warn about (Qt 6 warns when a reply's error handling runs twice).
void tst_BatchPost::answerAllInBeforeItIsRead()
{
    QFETCH(int, status);
    QFETCH(bool, accepted);
    Response answer = Response::withStatus(status, "answer");
    answer.delayMsecs = 50;
    server->setDefaultResponse(answer);
    MessageCatcher catcher;
    // Runs from the post's own wait, after the request has gone out and before the answer is due.
    QTimer::singleShot(20, [] { QThread::msleep(400); });
    QCOMPARE(postBatchText(server->url(), QStringLiteral("UA"), sampleBatch, 10000), accepted);
    QCOMPARE(server->requestCount(), 1);
    QCOMPARE(catcher.messages(), QStringList());
}

QTEST_GUILESS_MAIN(tst_BatchPost)
#include "tst_batchpost.moc"
