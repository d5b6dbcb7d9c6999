/*
 * Runs a scripted HTTP server on its own thread. start() launches the thread, which builds the
 * worker there, listens, and hands the port back before entering its event loop. Bytes from a
 * socket collect in that socket's buffer; each complete request cut from it is recorded, matched
 * with a response and acted out on the same socket. Recorded requests and the script are shared
 * between threads under one mutex, but the TLS settings are read without it, so they must be set
 * before start(). stop() ends the loop and joins the thread.
 */
#include "testhttpserver.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <chrono>

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return QByteArrayLiteral("OK");
    case 201: return QByteArrayLiteral("Created");
    case 204: return QByteArrayLiteral("No Content");
    case 301: return QByteArrayLiteral("Moved Permanently");
    case 302: return QByteArrayLiteral("Found");
    case 400: return QByteArrayLiteral("Bad Request");
    case 404: return QByteArrayLiteral("Not Found");
    case 500: return QByteArrayLiteral("Internal Server Error");
    case 503: return QByteArrayLiteral("Service Unavailable");
    // Other codes still get a phrase, so 418 goes out as "HTTP/1.1 418 Status".
    default: return QByteArrayLiteral("Status");
    }
}

// Parses one complete request from the front of buffer; false while it is still incomplete.
bool takeRequest(QByteArray *buffer, TestHttpServer::Request *request)
{
    // The buffer is left untouched until a whole request is there, so after a false return the
    // next bytes are appended and parsing starts over.
    const int headerEnd = buffer->indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return false;
    const QList<QByteArray> lines = buffer->left(headerEnd).split('\n');
    TestHttpServer::Request parsed;
    // value() yields an empty array for a missing part, so a short request line leaves fields
    // empty instead of reading out of range.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    parsed.method = requestLine.value(0);
    parsed.path = requestLine.value(1);
    parsed.version = requestLine.value(2);
    for (int i = 1; i < lines.size(); ++i) {
        // Splitting at '\n' leaves a '\r' on each line but the last, whose line end was cut off
        // with the blank line.
        const QByteArray line = lines.at(i).endsWith('\r') ? lines.at(i).chopped(1) : lines.at(i);
        const int colon = line.indexOf(':');
        if (colon < 0)
            continue;
        parsed.headers.append(qMakePair(line.left(colon), line.mid(colon + 1).trimmed()));
    }
    // A missing or non-numeric length becomes 0, so a request without a body is complete at its
    // blank line.
    const int bodyLength = parsed.header(QByteArrayLiteral("Content-Length")).toInt();
    // For "POST / HTTP/1.1", "Content-Length: 5" and body "hello", headerEnd is 34 and the body
    // starts at 38, so 43 bytes are needed.
    const int bodyStart = headerEnd + 4;
    if (buffer->size() - bodyStart < bodyLength)
        return false;
    parsed.body = buffer->mid(bodyStart, bodyLength);
    // Bytes after the body stay in the buffer as the start of the next request, which readFrom()
    // takes in its loop.
    buffer->remove(0, bodyStart + bodyLength);
    *request = parsed;
    return true;
}

} // namespace

// Lives on the server's thread; owns the listening socket and every accepted connection.
class TestHttpServerWorker : public QTcpServer
{
public:
    explicit TestHttpServerWorker(TestHttpServer *owner)
        : owner(owner)
    {
    }

    // Must run on the server's thread, which the sockets belong to, and before the worker is
    // destroyed.
    void closeAll()
    {
        close();
        const QList<QTcpSocket *> open = buffers.keys();
        for (QTcpSocket *socket : open) {
            // Disconnected first, because abort() emits disconnected(), whose handler would
            // otherwise change buffers and schedule a second deletion.
            socket->disconnect(this);
            socket->abort();
            delete socket;
        }
        buffers.clear();
    }

protected:
    // Overridden to choose the socket class. The socket is served through its signals and never
    // queued as a pending connection.
    void incomingConnection(qintptr descriptor) override
    {
        QTcpSocket *socket = nullptr;
        if (owner->tls) {
            auto *ssl = new QSslSocket(this);
            ssl->setLocalCertificate(owner->tlsCertificate);
            ssl->setPrivateKey(owner->tlsKey);
            // The client is not asked for a certificate.
            ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
            if (!owner->tlsNextProtocols.isEmpty()) {
                // sslConfiguration() returns a copy, so the change must be set back. Taken after
                // the calls above, it carries the certificate, key and verify mode along.
                QSslConfiguration configuration = ssl->sslConfiguration();
                configuration.setAllowedNextProtocols(owner->tlsNextProtocols);
                ssl->setSslConfiguration(configuration);
            }
            socket = ssl;
        } else {
            socket = new QTcpSocket(this);
        }
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        // Being a key in buffers marks a socket as live; readFrom() and act() check that before
        // using it.
        buffers.insert(socket, QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // Only the call that removes the entry schedules the deletion. It is deferred because
            // the socket is still emitting this signal.
            if (buffers.remove(socket))
                socket->deleteLater();
        });
        // The handshake needs the descriptor set above; from then on readyRead announces decrypted
        // bytes.
        if (owner->tls)
            static_cast<QSslSocket *>(socket)->startServerEncryption();
    }

private:
    void readFrom(QTcpSocket *socket)
    {
        if (!buffers.contains(socket))
            return;
        buffers[socket].append(socket->readAll());
        TestHttpServer::Request request;
        // Acting on a request may close the socket and drop its buffer, so look it up each time.
        while (buffers.contains(socket) && takeRequest(&buffers[socket], &request)) {
            // Recorded before the response is chosen, so responseFor() can count this request, and
            // one that gets no answer is recorded too.
            owner->record(request);
            const TestHttpServer::Response response = owner->responseFor(request);
            // The socket is the timer's context, so deleting it cancels the pending answer. The
            // delay does not block the thread, and other connections are served meanwhile.
            if (response.delayMsecs > 0)
                QTimer::singleShot(response.delayMsecs, socket, [this, socket, response] { act(socket, response); });
            else
                act(socket, response);
        }
    }

    void act(QTcpSocket *socket, const TestHttpServer::Response &response)
    {
        // During a delay the client may have disconnected; its socket is then out of buffers and
        // only awaits deletion.
        if (!buffers.contains(socket))
            return;
        switch (response.behaviour) {
        case TestHttpServer::Behaviour::HangBeforeHeaders:
            // The socket stays open until the client leaves or closeAll() aborts it.
            return;
        case TestHttpServer::Behaviour::CloseWithoutReply:
            socket->disconnectFromHost();
            return;
        case TestHttpServer::Behaviour::Reply:
        case TestHttpServer::Behaviour::StallBody:
            break;
        }
        const bool stall = response.behaviour == TestHttpServer::Behaviour::StallBody;
        // An empty body would leave nothing to stall in, so "partial" stands in: 7 bytes are sent
        // and 1007 announced, and the client waits for the rest.
        const QByteArray body = stall && response.body.isEmpty() ? QByteArrayLiteral("partial") : response.body;
        const int announced = stall ? body.size() + 1000 : body.size();
        QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status)
            + "\r\nContent-Length: " + QByteArray::number(announced) + "\r\nConnection: close\r\n";
        for (const auto &header : response.extraHeaders)
            out += header.first + ": " + header.second + "\r\n";
        out += "\r\n";
        out += body;
        socket->write(out);
        // disconnectFromHost() closes only after the written bytes have gone out, so the reply is
        // not cut short. A stalled reply must keep its connection open.
        if (!stall)
            socket->disconnectFromHost();
    }

    TestHttpServer *owner;
    // Bytes received but not yet taken as a request, for each live connection.
    QHash<QTcpSocket *, QByteArray> buffers;
};

QByteArray TestHttpServer::Request::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

QList<QByteArray> TestHttpServer::Request::headerNames() const
{
    QList<QByteArray> names;
    for (const auto &h : headers)
        names.append(h.first);
    return names;
}

TestHttpServer::Response TestHttpServer::Response::withStatus(int status, const QByteArray &body)
{
    Response response;
    response.status = status;
    response.body = body;
    return response;
}

// The other fields keep their defaults: acting(StallBody) has status 200 and an empty body, which
// act() replaces with "partial".
TestHttpServer::Response TestHttpServer::Response::acting(Behaviour behaviour)
{
    Response response;
    response.behaviour = behaviour;
    return response;
}

TestHttpServer::TestHttpServer() = default;

TestHttpServer::~TestHttpServer()
{
    // The server's thread uses this object's members, so it must have ended before they are
    // destroyed.
    stop();
}

void TestHttpServer::setTlsNextProtocols(const QList<QByteArray> &protocols)
{
    // Applied to each TLS socket as it is accepted; without a TLS identity the list is not used.
    tlsNextProtocols = protocols;
}

void TestHttpServer::setTlsIdentity(const QSslCertificate &certificate, const QSslKey &key)
{
    // This flag also switches url() to https.
    tls = true;
    tlsCertificate = certificate;
    tlsKey = key;
}

// Everything of the server is made, used and destroyed on this thread, and what the test's
// thread learns from it goes through std::mutex, which ThreadSanitizer sees.
class TestHttpServerThread : public QThread
{
public:
    explicit TestHttpServerThread(TestHttpServer *owner)
        : owner(owner)
    {
    }

    quint16 waitForPort()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers both a notification sent before the wait began and a spurious
        // wake-up.
        ready.wait(lock, [this] { return started; });
        return port;
    }

protected:
    void run() override
    {
        // Made here and not in the constructor, so that it and its sockets belong to this thread
        // and its event loop.
        TestHttpServerWorker worker(owner);
        // Port 0 lets the system pick a free port.
        const bool listening = worker.listen(QHostAddress::LocalHost, 0);
        {
            // Notified under the lock: the waiter's taking the lock afterwards then orders this
            // thread's use of the condition variable before its destruction, which QThread::wait()
            // alone does not show ThreadSanitizer.
            std::lock_guard<std::mutex> lock(mutex);
            port = listening ? worker.serverPort() : 0;
            started = true;
            ready.notify_all();
        }
        // When listening failed the thread runs out by itself; stop() still joins and deletes it.
        if (listening)
            exec();
        worker.closeAll();
        // Sockets closed by the peer were released with deleteLater.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

private:
    TestHttpServer *owner;
    std::mutex mutex;
    std::condition_variable ready;
    // Tells "not tried yet" from "tried and failed", since port is 0 in both cases.
    bool started = false;
    quint16 port = 0;
};

bool TestHttpServer::start()
{
    // A repeated call returns the first outcome. After a failure the thread object remains, so
    // stop() must come before another try.
    if (thread)
        return serverPort != 0;
    auto *serverThread = new TestHttpServerThread(this);
    thread = serverThread;
    thread->setObjectName(QStringLiteral("TestHttpServer"));
    thread->start();
    serverPort = serverThread->waitForPort();
    return serverPort != 0;
}

void TestHttpServer::stop()
{
    if (!thread)
        return;
    thread->quit();
    // Returns once run() has closed every connection, so no request is recorded after this.
    thread->wait();
    delete thread;
    // Allows a later start(), probably on another port; the script and the recorded requests are
    // kept.
    thread = nullptr;
    serverPort = 0;
}

QString TestHttpServer::url(const QString &path) const
{
    // The path is filled in last, so a percent escape in it, such as %20, is not taken for a place
    // marker.
    return QStringLiteral("%1://127.0.0.1:%2%3")
        .arg(tls ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(serverPort)
        .arg(path);
}

void TestHttpServer::setDefaultResponse(const Response &response)
{
    std::lock_guard<std::mutex> lock(mutex);
    defaultResponse = response;
}

void TestHttpServer::queueResponses(const QList<Response> &responses)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Adds to responses still waiting from earlier calls instead of replacing them.
    queued.append(responses);
}

void TestHttpServer::setResponder(Responder function)
{
    std::lock_guard<std::mutex> lock(mutex);
    // An empty function removes the responder. Queued responses are not used up while one is set,
    // and apply again afterwards.
    responder = std::move(function);
}

QList<TestHttpServer::Request> TestHttpServer::requests() const
{
    // A list of its own, not a shared copy of ours: Qt 6 decides whether a list is shared with a
    // relaxed read, so a caller's copy released on its thread and our next append on the server's
    // thread would not be ordered (ThreadSanitizer reports it).
    std::lock_guard<std::mutex> lock(mutex);
    QList<Request> copy;
    copy.reserve(received.size());
    for (const Request &request : received)
        copy.append(request);
    return copy;
}

int TestHttpServer::requestCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return received.size();
}

bool TestHttpServer::waitForRequests(int count, int timeoutMsecs) const
{
    std::unique_lock<std::mutex> lock(mutex);
    // Counts all requests recorded since the last clearRequests(), not those arriving during the
    // wait: with 2 recorded, waiting for one more takes a count of 3. Returns at once if the count
    // is already reached.
    return requestArrived.wait_for(lock, std::chrono::milliseconds(timeoutMsecs),
                                   [this, count] { return received.size() >= count; });
}

void TestHttpServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(mutex);
    // A responder's index starts from 0 again after this; queued responses stay.
    received.clear();
}

void TestHttpServer::record(const Request &request)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        received.append(request);
    }
    // Notified after the lock is released, so a woken waiter can take it straight away.
    requestArrived.notify_all();
}

// A responder comes first, then the queue, then the default. Runs on the server's thread, right
// after record().
TestHttpServer::Response TestHttpServer::responseFor(const Request &request)
{
    Responder function;
    int index = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!responder) {
            if (!queued.isEmpty())
                return queued.takeFirst();
            return defaultResponse;
        }
        // Copied, so the test may set another responder while this one runs.
        function = responder;
        // The request was appended just before, so the third one recorded gets index 2.
        index = received.size() - 1;
    }
    // Called without the lock, so a responder may look at the recorded requests.
    return function(request, index);
}

bool TestHttpServer::generateSelfSignedIdentity(const QString &dir, QSslCertificate *certificate, QSslKey *key,
                                                QString *error)
{
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty()) {
        *error = QStringLiteral("the openssl tool is not installed");
        return false;
    }
    const QString keyPath = dir + QStringLiteral("/key.pem");
    const QString certPath = dir + QStringLiteral("/cert.pem");
    QProcess process;
    // Sends the tool's error output into readAll() below, so the failure text includes it.
    process.setProcessChannelMode(QProcess::MergedChannels);
    // The key is written unencrypted (-nodes), so it loads without a passphrase. The address is
    // also given as subjectAltName, for clients that check the host they connect to against it.
    process.start(openssl, {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                            QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                            QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                            QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
                            QStringLiteral("-keyout"), keyPath, QStringLiteral("-out"), certPath});
    // waitForFinished() also returns false when the tool could not be started or runs longer than
    // 60 seconds.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("openssl failed: ") + QString::fromLocal8Bit(process.readAll());
        return false;
    }
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(certPath);
    QFile keyFile(keyPath);
    if (certificates.isEmpty() || !keyFile.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("openssl wrote no usable certificate");
        return false;
    }
    *certificate = certificates.first();
    *key = QSslKey(keyFile.readAll(), QSsl::Rsa, QSsl::Pem);
    // QSslKey reports unreadable key data only by being null.
    if (key->isNull()) {
        *error = QStringLiteral("the private key written by openssl does not load");
        return false;
    }
    return true;
}

bool TestHttpServer::useSelfSignedIdentity(const QString &dir, QSslCertificate *certificate, QString *skipReason)
{
    if (!QSslSocket::supportsSsl()) {
        *skipReason = QStringLiteral("Qt's network module has no TLS back-end on this machine");
        return false;
    }
    QSslKey key;
    QString error;
    if (!generateSelfSignedIdentity(dir, certificate, &key, &error)) {
        *skipReason = QStringLiteral("cannot make a test certificate: ") + error;
        return false;
    }
    // Reached only when the whole identity is there, so after a failure the server's TLS settings
    // are unchanged.
    setTlsIdentity(*certificate, key);
    return true;
}

// Nothing reserves the port once the probe is gone, so another program may take it later.
quint16 TestHttpServer::unusedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort(); // closed again when probe goes
}
