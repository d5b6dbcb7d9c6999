#ifndef KELZO_COLLECTOR_HTTPCONNECTION_H
#define KELZO_COLLECTOR_HTTPCONNECTION_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QTimer>

class BatchRecorder;
class QTcpSocket;

/// What the collector accepts, shared by all connections.
struct CollectorLimits
{
    QByteArray path = QByteArrayLiteral("/AppAnalytics/");
    qint64 maxBodyBytes = 16 * 1024 * 1024;
    int maxHeadBytes = 64 * 1024;
    int idleTimeoutMsecs = 30000;
    int lingerMsecs = 2000;
};

/**
 * One HTTP/1.1 connection: reads requests as they arrive, in any split, answers each in order and
 * keeps the connection open unless the client or an error asks to close it.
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
    HttpConnection(QTcpSocket *socket, const CollectorLimits &limits, BatchRecorder *recorder,
                   QObject *parent = nullptr);
    ~HttpConnection() override;

    /// Starts serving; call once the signals are connected.
    void start();

Q_SIGNALS:
    /// A request was answered with something other than 200; @p what says which and why.
    void requestRefused(const QByteArray &what);

private:
    enum class State { ReadingHead, ReadingBody, Closing };

    struct Request
    {
        QByteArray method;
        QByteArray target;
        QByteArray path;
        bool http10 = false;
        QList<QPair<QByteArray, QByteArray>> headers; ///< names in lower case
        qint64 contentLength = -1;                     ///< -1 when absent
        bool closeRequested = false;
        bool keepAliveRequested = false;
        bool expectContinue = false;
    };

    void readIncoming();
    void processBuffer();
    bool takeHead();
    /// Parses the head; on failure returns the status to answer with and sets @p reason.
    int parseHead(const QByteArray &head, Request *request, QByteArray *reason) const;
    void headComplete();
    void bodyComplete();
    void respond(int status, const QByteArray &text, bool close, const QByteArray &extraHeaders = {});
    void startClosing();
    void finishWriting();
    void idleTimeout();

    QTcpSocket *m_socket;
    const CollectorLimits &m_limits;
    BatchRecorder *m_recorder;

    State m_state = State::ReadingHead;
    QByteArray m_buffer;
    int m_headScanFrom = 0;
    Request m_request;
    qint64 m_bodyRemaining = 0;
    QByteArray m_body;
    bool m_discardBody = false;
    int m_pendingStatus = 0;     ///< status decided from the head, sent once the body is skipped
    QByteArray m_pendingText;
    QByteArray m_pendingHeaders;
    QTimer m_idleTimer;
    QTimer m_lingerTimer;
    bool m_writeShutDown = false;
};

#endif
