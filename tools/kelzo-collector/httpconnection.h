#ifndef KELZO_COLLECTOR_HTTPCONNECTION_H
#define KELZO_COLLECTOR_HTTPCONNECTION_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QTimer>

class BatchRecorder;
class InspectorApi;
class PostLog;
class QTcpSocket;

/// What the collector accepts, shared by all connections.
struct CollectorLimits
{
    QByteArray path = QByteArrayLiteral("/AppAnalytics/");
    qint64 maxBodyBytes = 16 * 1024 * 1024;
    int maxHeadBytes = 64 * 1024;
    int idleTimeoutMsecs = 30000;
    /// The whole head must arrive within this from its first byte, however it trickles in.
    int headTimeoutMsecs = 10000;
    /// The whole body must arrive within this from the end of the head.
    int bodyTimeoutMsecs = 60000;
    int lingerMsecs = 2000;
    /// Connections served at once; more are answered 503, and beyond twice as many refused.
    int maxConnections = 64;
};

/// The parts of the collector that a connection hands its requests to.
struct CollectorServices
{
    BatchRecorder *recorder = nullptr;
    PostLog *postLog = nullptr;
    const InspectorApi *inspector = nullptr;
};

/**
 * One HTTP/1.1 connection: reads requests as they arrive, in any split, answers each in order and
 * keeps the connection open unless the client or an error asks to close it. Bodies come with a
 * Content-Length or in chunked transfer coding.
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
    HttpConnection(QTcpSocket *socket, const CollectorLimits &limits, const CollectorServices &services,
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
    enum class ChunkState { Size, Data, DataEnd, Trailer };

    struct Request
    {
        QByteArray method;
        QByteArray target;
        QByteArray path;
        QByteArray query;
        bool http10 = false;
        QList<QPair<QByteArray, QByteArray>> headers; ///< names in lower case
        qint64 contentLength = -1;                     ///< -1 when absent
        bool chunked = false;
        bool closeRequested = false;
        bool keepAliveRequested = false;
        bool expectContinue = false;
    };

    struct Response
    {
        int status = 0;
        QByteArray body;
        QByteArray contentType = QByteArrayLiteral("text/plain; charset=utf-8");
        QByteArray extraHeaders;
    };

    void readIncoming();
    void processBuffer();
    bool takeHead();
    /// Reads what the buffer holds of a chunked body; true once the body is complete.
    bool takeChunked();
    /// Parses the head; on failure returns the status to answer with and sets @p reason.
    int parseHead(const QByteArray &head, Request *request, QByteArray *reason) const;
    void headComplete();
    void bodyComplete();
    /// Sends what the inspector answers to the current request.
    void answerRequest(bool close);
    void respond(int status, const QByteArray &text, bool close, const QByteArray &extraHeaders = {});
    void send(const Response &response, bool close);
    void startClosing();
    void finishWriting();
    void idleTimeout();
    void deadlineExpired();
    bool isCollectionPost() const;
    void appendBody(const char *data, qint64 size);

    QTcpSocket *m_socket;
    const CollectorLimits &m_limits;
    CollectorServices m_services;

    State m_state = State::ReadingHead;
    QByteArray m_buffer;
    int m_headScanFrom = 0;
    Request m_request;
    qint64 m_bodyRemaining = 0;
    QByteArray m_body;
    qint64 m_bodyBytes = 0;      ///< bytes of the current body read so far, kept or dropped
    bool m_discardBody = false;
    ChunkState m_chunkState = ChunkState::Size;
    int m_trailerBytes = 0;
    Response m_pending;          ///< answer decided from the head, sent once the body is skipped
    QTimer m_idleTimer;
    QTimer m_deadlineTimer;      ///< the head's deadline, then the body's
    QTimer m_lingerTimer;
    bool m_writeShutDown = false;
};

#endif
