#ifndef KELZO_COLLECTORPROCESS_H
#define KELZO_COLLECTORPROCESS_H

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QStringList>
#include <QUrl>

class QTcpSocket;

/**
 * The development collector (tools/kelzo-collector) as a child process, run as scripts and
 * developers run it, with its output gathered as it arrives, and what the tests ask of it: its
 * addresses, requests over QNetworkAccessManager or a raw socket, the file it writes. It is ended
 * when the object goes.
 */
class CollectorProcess
{
public:
    /// How long the collector may take to start, to end, to print an expected line or to answer.
    static constexpr int timeoutMsecs = 10000;

    CollectorProcess() = default;
    ~CollectorProcess();
    CollectorProcess(const CollectorProcess &) = delete;
    CollectorProcess &operator=(const CollectorProcess &) = delete;

    /// Starts the collector at @p program and reads its collection URL from the first output
    /// line; false when it does not start or does not say where it listens on 127.0.0.1.
    bool start(const QString &program, const QStringList &arguments);

    /// The next complete stdout line, without its line feed; false when none comes in time.
    bool nextLine(QByteArray *line, int timeout = timeoutMsecs);

    /// What the collector has printed on stdout since the last line that nextLine() returned.
    QByteArray unreadOutput() const { return out.mid(consumed); }

    /// Whether the collector has printed @p text on stderr, or does so in time.
    bool waitForError(const QByteArray &text, int timeout = timeoutMsecs);

    quint16 port() const { return static_cast<quint16>(url.port()); }
    /// The collector's address for @p pathAndQuery, e.g. "/api/batches?after=4".
    QUrl urlFor(const QString &pathAndQuery) const;
    /// The inspector page: http://127.0.0.1:PORT/.
    QUrl inspectorUrl() const { return urlFor(QStringLiteral("/")); }

    /// The status of one request with a JSON body, sent with QNetworkAccessManager; 0 when no
    /// HTTP answer came, -1 when none came in time. @p answer, when given, receives its body.
    int send(const QByteArray &verb, const QString &pathAndQuery, const QByteArray &body = {},
             QByteArray *answer = nullptr);
    /// A batch posted to the collection path, as send() does.
    int post(const QByteArray &body) { return send(QByteArrayLiteral("POST"), url.path(), body); }

    /// Connects @p socket to the collector; false when no connection came in time.
    bool connectSocket(QTcpSocket &socket) const;

    /// The objects of a JSON-lines file such as the collector's --jsonl file, in order; empty
    /// when the file cannot be read.
    static QList<QJsonObject> readJsonLines(const QString &path);

    QProcess process;
    QUrl url;        ///< where batches are posted, e.g. http://127.0.0.1:PORT/AppAnalytics/
    QByteArray out;  ///< everything on stdout so far
    QByteArray err;  ///< everything on stderr so far
    int consumed = 0; ///< bytes of out that nextLine() has returned

private:
    QNetworkAccessManager m_network;
};

#endif
