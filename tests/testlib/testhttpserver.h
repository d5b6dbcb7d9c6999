#ifndef KELZO_TESTHTTPSERVER_H
#define KELZO_TESTHTTPSERVER_H

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>

#include <condition_variable>
#include <functional>
#include <mutex>

// In a Qt Test function: makes `server` (a TestHttpServer) serve TLS with a fresh self-signed
// identity for 127.0.0.1, whose certificate goes to `certificate` (a QSslCertificate), and starts
// it. Skips the test where this machine cannot serve TLS; fails it when the server does not start.
// Call setTlsNextProtocols() before, if at all.
#define KELZO_START_TLS_SERVER(server, certificate)                                                \
    do {                                                                                           \
        QTemporaryDir kelzoIdentityDir_;                                                           \
        QVERIFY(kelzoIdentityDir_.isValid());                                                      \
        QString kelzoSkipReason_;                                                                  \
        if (!(server).useSelfSignedIdentity(kelzoIdentityDir_.path(), &(certificate), &kelzoSkipReason_)) \
            QSKIP(qPrintable(kelzoSkipReason_));                                                   \
        QVERIFY((server).start());                                                                 \
    } while (false)

class QThread;
class TestHttpServerThread;
class TestHttpServerWorker;

/**
 * A loopback HTTP/1.1 server for tests, listening on 127.0.0.1 on a free port. It runs in a
 * thread of its own, so a post that blocks the test's thread in a local event loop is served all
 * the same. Every request is recorded raw; each is answered as the test has scripted: a status
 * with a body, a delayed answer, an answer whose body stalls, no answer at all, or a connection
 * closed without a reply. Given a certificate and key, it speaks TLS instead.
 */
class TestHttpServer
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray path;
        QByteArray version;
        QList<QPair<QByteArray, QByteArray>> headers; ///< in the order received, names as sent
        QByteArray body;

        /// Value of the first header of that name (compared case-insensitively); null if absent.
        QByteArray header(const QByteArray &name) const;
        /// Names of all headers, in order, as sent.
        QList<QByteArray> headerNames() const;
    };

    enum class Behaviour {
        Reply,             ///< status line, headers and the whole body
        HangBeforeHeaders, ///< read the request, then send nothing and keep the connection open
        StallBody,         ///< send the headers and part of the announced body, then nothing more
        CloseWithoutReply, ///< read the request, then close the connection without a byte
    };

    struct Response
    {
        int status = 200;
        QByteArray body;
        Behaviour behaviour = Behaviour::Reply;
        int delayMsecs = 0;                          ///< wait this long after the request before acting
        QList<QPair<QByteArray, QByteArray>> extraHeaders;

        static Response withStatus(int status, const QByteArray &body = QByteArray());
        static Response acting(Behaviour behaviour);
    };

    /// Decides the response to one request; called on the server's thread.
    using Responder = std::function<Response(const Request &request, int index)>;

    TestHttpServer();
    ~TestHttpServer();

    /// Serves TLS with this identity; call before start().
    void setTlsIdentity(const QSslCertificate &certificate, const QSslKey &key);
    /// Protocols the TLS server offers in ALPN (none unless set), e.g. "h2" and "http/1.1".
    void setTlsNextProtocols(const QList<QByteArray> &protocols);

    /// Starts listening; false when no port could be opened.
    bool start();
    void stop();

    quint16 port() const { return serverPort; }
    /// "http://127.0.0.1:<port><path>" (or https with a TLS identity).
    QString url(const QString &path = QStringLiteral("/AppAnalytics/")) const;

    /// Every request gets this response unless a responder or a queued response says otherwise.
    void setDefaultResponse(const Response &response);
    /// Responses for the next requests, one each, in order; afterwards the default again.
    void queueResponses(const QList<Response> &responses);
    /// Takes precedence over everything else while set.
    void setResponder(Responder responder);

    QList<Request> requests() const;
    int requestCount() const;
    /// Waits until at least count requests have been received, at most timeoutMsecs.
    bool waitForRequests(int count, int timeoutMsecs) const;
    void clearRequests();

    /// Makes a self-signed certificate for 127.0.0.1 with the openssl tool in dir. False (with
    /// a reason in error) when the tool is missing or fails.
    static bool generateSelfSignedIdentity(const QString &dir, QSslCertificate *certificate, QSslKey *key,
                                           QString *error);
    /// Serves TLS with a fresh self-signed identity made in dir (see generateSelfSignedIdentity()),
    /// whose certificate goes to @p certificate; call before start(). False, with the reason to
    /// skip the test in @p skipReason, when Qt has no TLS back-end here or no identity could be made.
    bool useSelfSignedIdentity(const QString &dir, QSslCertificate *certificate, QString *skipReason);

    /// A port on 127.0.0.1 that was free a moment ago and that nothing listens on now; 0 when no
    /// port could be had.
    static quint16 unusedPort();

private:
    friend class TestHttpServerThread;
    friend class TestHttpServerWorker;

    Response responseFor(const Request &request);
    void record(const Request &request);

    QThread *thread = nullptr;
    quint16 serverPort = 0;
    bool tls = false;
    QSslCertificate tlsCertificate;
    QSslKey tlsKey;
    QList<QByteArray> tlsNextProtocols;

    mutable std::mutex mutex;
    mutable std::condition_variable requestArrived;
    QList<Request> received;
    QList<Response> queued;
    Response defaultResponse;
    Responder responder;
};

#endif
