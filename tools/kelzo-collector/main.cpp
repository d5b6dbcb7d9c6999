// kelzo-collector: a local collection endpoint for developing and testing the Kelzo agent.

#include "batchrecorder.h"
#include "collectorserver.h"
#include "shutdownsignalwatcher.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <csignal>
#include <cstdio>

namespace {

void printLine(std::FILE *stream, const QString &text)
{
    const QByteArray line = text.toLocal8Bit() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stream);
    std::fflush(stream);
}

int usageError(const QString &message)
{
    printLine(stderr, QStringLiteral("kelzo-collector: %1").arg(message));
    printLine(stderr, QStringLiteral("Try 'kelzo-collector --help' for more information."));
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kelzo-collector"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A local collection endpoint for developing and testing the Kelzo agent; a development aid,\n"
        "not a production service. It listens on 127.0.0.1 only and accepts batches posted to\n"
        "/AppAnalytics/: 200 for a JSON object with an \"Events\" array, 400 for anything else,\n"
        "413 for a body over the size limit, 404 for other paths, 405 for other methods.\n"
        "\n"
        "The first line on standard output is the address to post to, e.g.\n"
        "  Listening on http://127.0.0.1:PORT/AppAnalytics/\n"
        "followed by one line per accepted batch (application id, user id, number of events and\n"
        "their names). Refused requests are reported on standard error. SIGINT or SIGTERM stops it."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
        QStringLiteral("Port to listen on; 0 (the default) picks a free one."), QStringLiteral("N"),
        QStringLiteral("0"));
    const QCommandLineOption maxBodyOption(QStringLiteral("max-body"),
        QStringLiteral("Largest accepted body in bytes (default 16777216); larger ones are refused "
                       "with 413 by their Content-Length, before they are read."),
        QStringLiteral("BYTES"), QStringLiteral("16777216"));
    const QCommandLineOption jsonlOption(QStringLiteral("jsonl"),
        QStringLiteral("Append every accepted batch to FILE as one JSON line."), QStringLiteral("FILE"));
    const QCommandLineOption idleOption(QStringLiteral("idle-timeout"),
        QStringLiteral("Seconds a connection may stay silent (default 30); a request left unfinished "
                       "that long is answered with 408."),
        QStringLiteral("SECONDS"), QStringLiteral("30"));
    parser.addOptions({portOption, maxBodyOption, jsonlOption, idleOption});

    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(helpOption)) {
        printLine(stdout, parser.helpText());
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));

    bool ok = false;
    const uint port = parser.value(portOption).toUInt(&ok);
    if (!ok || port > 65535)
        return usageError(QStringLiteral("--port needs a number from 0 to 65535"));

    CollectorLimits limits;
    // QByteArray and QJsonDocument hold well under 1 GiB; a larger limit would only fail later.
    constexpr qint64 largestBody = qint64(1) << 30;
    limits.maxBodyBytes = parser.value(maxBodyOption).toLongLong(&ok);
    if (!ok || limits.maxBodyBytes < 0 || limits.maxBodyBytes > largestBody)
        return usageError(QStringLiteral("--max-body needs a number of bytes from 0 to %1").arg(largestBody));
    const double idleSeconds = parser.value(idleOption).toDouble(&ok);
    if (!ok || idleSeconds <= 0 || idleSeconds > 86400)
        return usageError(QStringLiteral("--idle-timeout needs a number of seconds above 0"));
    limits.idleTimeoutMsecs = qMax(1, static_cast<int>(idleSeconds * 1000));

    BatchRecorder recorder(stdout);
    if (parser.isSet(jsonlOption)) {
        QString error;
        if (!recorder.openJsonLines(parser.value(jsonlOption), &error)) {
            printLine(stderr, QStringLiteral("kelzo-collector: cannot open %1: %2")
                                  .arg(parser.value(jsonlOption), error));
            return 1;
        }
    }

#ifdef SIGPIPE
    // A client that vanishes mid-answer must not take the collector down with it.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    ShutdownSignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &ShutdownSignalWatcher::shutdownRequested, &app,
                     &QCoreApplication::quit);

    CollectorServer server(limits, &recorder);
    QString error;
    if (!server.listen(static_cast<quint16>(port), &error)) {
        printLine(stderr, QStringLiteral("kelzo-collector: cannot listen on 127.0.0.1:%1: %2").arg(port).arg(error));
        return 1;
    }
    printLine(stdout, QStringLiteral("Listening on %1").arg(server.collectionUrl()));

    const int status = app.exec();
    printLine(stderr, QStringLiteral("kelzo-collector: stopped after %1 accepted batch(es)")
                          .arg(recorder.batchCount()));
    return status;
}
