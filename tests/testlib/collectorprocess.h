#ifndef KELZO_COLLECTORPROCESS_H
#define KELZO_COLLECTORPROCESS_H

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QUrl>

/**
 * The development collector (tools/kelzo-collector) as a child process, run as scripts and
 * developers run it, with its output gathered as it arrives. It is ended when the object goes.
 */
class CollectorProcess
{
public:
    /// How long the collector may take to start, to end, or to print an expected line.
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

    quint16 port() const { return static_cast<quint16>(url.port()); }

    QProcess process;
    QUrl url;        ///< where batches are posted, e.g. http://127.0.0.1:PORT/AppAnalytics/
    QByteArray out;  ///< everything on stdout so far
    QByteArray err;  ///< everything on stderr so far
    int consumed = 0; ///< bytes of out that nextLine() has returned
};

#endif
