#include "collectorprocess.h"

#include "childprocess.h"

#include <QTest>

CollectorProcess::~CollectorProcess()
{
    endChildProcess(process, timeoutMsecs);
}

bool CollectorProcess::start(const QString &program, const QStringList &arguments)
{
    QObject::connect(&process, &QProcess::readyReadStandardOutput,
                     [this] { out += process.readAllStandardOutput(); });
    QObject::connect(&process, &QProcess::readyReadStandardError,
                     [this] { err += process.readAllStandardError(); });
    process.start(program, arguments);
    if (!process.waitForStarted(timeoutMsecs))
        return false;
    QByteArray first;
    if (!nextLine(&first))
        return false;
    const QByteArray prefix = QByteArrayLiteral("Listening on ");
    if (!first.startsWith(prefix))
        return false;
    url = QUrl(QString::fromLatin1(first.mid(prefix.size())));
    return url.isValid() && url.host() == QStringLiteral("127.0.0.1") && url.port() > 0;
}

bool CollectorProcess::nextLine(QByteArray *line, int timeout)
{
    const bool arrived = QTest::qWaitFor([this] { return out.indexOf('\n', consumed) >= 0; }, timeout);
    if (!arrived)
        return false;
    const int end = static_cast<int>(out.indexOf('\n', consumed));
    *line = out.mid(consumed, end - consumed);
    consumed = end + 1;
    return true;
}
