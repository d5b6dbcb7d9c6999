/*
 * Drives one collector child process: its output is gathered through signals, and requests go to
 * it over HTTP or a plain socket. A successful start() must come first, because it connects the
 * handlers that fill out and err and sets url, from which urlFor(), send() and connectSocket()
 * take the address. Waiting for output runs the event loop, which lets those handlers append while
 * a test waits.
 */
#include "collectorprocess.h"

#include "childprocess.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <memory>

// Members are destroyed in reverse order, err and out before process, and the output handlers
// append to both, so the child is dealt with here, while they still exist.
CollectorProcess::~CollectorProcess()
{
    endChildProcess(process, timeoutMsecs);
}

bool CollectorProcess::start(const QString &program, const QStringList &arguments)
{
    // Connected before the program starts, so that even its first output reaches the buffers.
    QObject::connect(&process, &QProcess::readyReadStandardOutput,
                     [this] { out += process.readAllStandardOutput(); });
    QObject::connect(&process, &QProcess::readyReadStandardError,
                     [this] { err += process.readAllStandardError(); });
    startHostProgram(process, program, arguments);
    if (!process.waitForStarted(timeoutMsecs))
        return false;
    QByteArray first;
    if (!nextLine(&first))
        return false;
    const QByteArray prefix = QByteArrayLiteral("Listening on ");
    if (!first.startsWith(prefix))
        return false;
    url = QUrl(QString::fromLatin1(first.mid(prefix.size())));
    // QUrl::port() is -1 when the address names no port, which the last test rejects.
    return url.isValid() && url.host() == QStringLiteral("127.0.0.1") && url.port() > 0;
}

bool CollectorProcess::nextLine(QByteArray *line, int timeout)
{
    const bool arrived = QTest::qWaitFor([this] { return out.indexOf('\n', consumed) >= 0; }, timeout);
    if (!arrived)
        return false;
    // With out "ab\ncd\n" and consumed 0, end is 2, the line is "ab" and consumed becomes 3; the
    // next call returns "cd".
    const int end = static_cast<int>(out.indexOf('\n', consumed));
    *line = out.mid(consumed, end - consumed);
    consumed = end + 1;
    return true;
}

bool CollectorProcess::waitForError(const QByteArray &text, int timeout)
{
    // Searches err from its beginning and consumes nothing, so text that came before the call
    // matches at once.
    return QTest::qWaitFor([&] { return err.contains(text); }, timeout);
}

QUrl CollectorProcess::urlFor(const QString &pathAndQuery) const
{
    QUrl address = url;
    // setPath() would encode a question mark as part of the path, hence the split:
    // "/api/batches?after=4" has it at 12, giving "/api/batches" and "after=4".
    const int query = pathAndQuery.indexOf(QLatin1Char('?'));
    address.setPath(query < 0 ? pathAndQuery : pathAndQuery.left(query));
    address.setQuery(query < 0 ? QString() : pathAndQuery.mid(query + 1));
    return address;
}

int CollectorProcess::send(const QByteArray &verb, const QString &pathAndQuery, const QByteArray &body,
                           QByteArray *answer)
{
    QNetworkRequest request(urlFor(pathAndQuery));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    std::unique_ptr<QNetworkReply> reply(
        verb == "GET" ? m_network.get(request) : m_network.sendCustomRequest(request, verb, body));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    // A reply that has already finished would not signal again, so that is checked before waiting.
    if (!reply->isFinished() && !finished.wait(timeoutMsecs))
        return -1;
    if (answer)
        *answer = reply->readAll();
    // Without an HTTP answer the attribute is an invalid QVariant, which toInt() turns into 0.
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool CollectorProcess::connectSocket(QTcpSocket &socket) const
{
    socket.connectToHost(QHostAddress::LocalHost, port());
    return socket.waitForConnected(timeoutMsecs);
}

QList<QJsonObject> CollectorProcess::readJsonLines(const QString &path)
{
    QList<QJsonObject> objects;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return objects;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // The line feed that ends the file leaves an empty last piece. A line that does not parse
        // still adds an empty object.
        if (!line.isEmpty())
            objects.append(QJsonDocument::fromJson(line).object());
    }
    return objects;
}
