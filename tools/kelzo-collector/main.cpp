// kelzo-collector: a local collection endpoint for developing and testing the Kelzo agent.

#include "batchrecorder.h"
#include "collectionendpoint.h"
#include "collectorserver.h"
#include "inspectorapi.h"
#include "inspectorpage.h"
#include "postlog.h"
#include "requestrouter.h"
#include "shutdownsignalwatcher.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <limits>

namespace {

// Flushes after each line because output to a pipe or file is otherwise buffered in blocks, and a
// script waiting for the listening address would not see it in time.
void printLine(std::FILE *stream, const QString &text)
{
    const QByteArray line = text.toLocal8Bit() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stream);
    std::fflush(stream);
}

// Returns the exit status so that main() can report and leave in one statement. A wrong command
// line gives 2, while a file or port that cannot be opened gives 1.
int usageError(const QString &message)
{
    printLine(stderr, QStringLiteral("kelzo-collector: %1").arg(message));
    printLine(stderr, QStringLiteral("Try 'kelzo-collector --help' for more information."));
    return 2;
}

// An option's value as a whole number from min to max (both within Number's range); false, and
// number left as it was, for anything else.
template<typename Number>
bool wholeNumber(const QString &value, qint64 min, qint64 max, Number *number)
{
    bool ok = false;
    // Parsed at 64 bits and compared with the bounds before the cast to Number, so a value too
    // large for an int is refused, not wrapped. Empty text, fractions and values beyond 64 bits
    // already clear ok.
    const qint64 parsed = value.toLongLong(&ok);
    if (!ok || parsed < min || parsed > max)
        return false;
    *number = static_cast<Number>(parsed);
    return true;
}

// A timeout option's value, seconds above 0 and at most a day, as whole milliseconds (at least 1);
// false for anything else.
bool timeoutMsecs(const QString &value, int *msecs)
{
    bool ok = false;
    const double seconds = value.toDouble(&ok);
    // The upper bound also keeps the product within an int: 86400 seconds are 86400000 ms. At the
    // other end, 0.0004 seconds would truncate to 0 ms and is raised to 1.
    if (!ok || seconds <= 0 || seconds > 86400)
        return false;
    *msecs = qMax(1, static_cast<int>(seconds * 1000));
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    // Has to exist before the arguments are read through QCoreApplication and before any object
    // that works with the event loop is made.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kelzo-collector"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A local collection endpoint for developing and testing the Kelzo agent; a development aid,\n"
        "not a production service. It listens on 127.0.0.1 only and accepts batches posted to\n"
        "/AppAnalytics/: 200 for a JSON object with an \"Events\" array, 400 for anything else,\n"
        "413 for a body over the size limit, 404 for other paths, 405 for other methods.\n"
        "\n"
        "The inspector page at http://127.0.0.1:PORT/ shows the last posts as they arrive, refused\n"
        "ones too, with their events, profile and text; /api/batches, /api/batches/ID, /api/events\n"
        "and /api/summary give the same as JSON.\n"
        "\n"
        "The first line on standard output is the address to post to, e.g.\n"
        "  Listening on http://127.0.0.1:PORT/AppAnalytics/\n"
        "followed by one line per accepted batch (application id, user id, number of events and\n"
        "their names). Standard error tells the inspector's address and every refused request.\n"
        "SIGINT or SIGTERM stops it."));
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
    const QCommandLineOption headTimeoutOption(QStringLiteral("head-timeout"),
        QStringLiteral("Seconds a request's head may take from its first byte (default 10), however "
                       "slowly it trickles in; then it is answered with 408."),
        QStringLiteral("SECONDS"), QStringLiteral("10"));
    const QCommandLineOption bodyTimeoutOption(QStringLiteral("body-timeout"),
        QStringLiteral("Seconds a request's body may take after its head (default 60); then it is "
                       "answered with 408."),
        QStringLiteral("SECONDS"), QStringLiteral("60"));
    const QCommandLineOption maxConnectionsOption(QStringLiteral("max-connections"),
        QStringLiteral("Connections served at once (default 64); more are answered with 503, and "
                       "beyond twice as many refused."),
        QStringLiteral("N"), QStringLiteral("64"));
    const QCommandLineOption keepOption(QStringLiteral("keep"),
        QStringLiteral("Posts the inspector keeps, newest first (default 200); the JSON-lines file "
                       "keeps every batch."),
        QStringLiteral("N"), QStringLiteral("200"));
    const QCommandLineOption keepBytesOption(QStringLiteral("keep-bytes"),
        QStringLiteral("Bytes of post bodies the inspector keeps (default 268435456); the oldest "
                       "posts go first when more would be kept."),
        QStringLiteral("BYTES"), QStringLiteral("268435456"));
    parser.addOptions({portOption, maxBodyOption, jsonlOption, idleOption, headTimeoutOption, bodyTimeoutOption,
                       maxConnectionsOption, keepOption, keepBytesOption});

    // parse() only records errors, where process() would print them and exit by itself; so the
    // message and exit status 2 come from usageError(), and --help has to be handled by hand
    // below.
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    // Comes before the checks of positional arguments and option values, so "--help --port x"
    // still prints the help and returns 0. An unknown option has already failed in parse().
    if (parser.isSet(helpOption)) {
        printLine(stdout, parser.helpText());
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));

    bool ok = false;
    // toUInt() refuses a minus sign and empty text. The 65535 bound matters for the cast to
    // quint16 at listen(): 65536 would wrap to 0 there and silently pick a free port.
    const uint port = parser.value(portOption).toUInt(&ok);
    if (!ok || port > 65535)
        return usageError(QStringLiteral("--port needs a number from 0 to 65535"));

    CollectorLimits limits;
    // QByteArray and QJsonDocument hold well under 1 GiB; a larger limit would only fail later.
    constexpr qint64 largestBody = qint64(1) << 30;
    if (!wholeNumber(parser.value(maxBodyOption), 0, largestBody, &limits.maxBodyBytes))
        return usageError(QStringLiteral("--max-body needs a number of bytes from 0 to %1").arg(largestBody));
    // Pairs each timeout option with the limit it sets, so one loop converts all three and names
    // the failing option in its message. The references are to options local to main(), which
    // outlive the table.
    const struct {
        const QCommandLineOption &option;
        int *msecs;
    } timeouts[] = {{idleOption, &limits.idleTimeoutMsecs},
                    {headTimeoutOption, &limits.headTimeoutMsecs},
                    {bodyTimeoutOption, &limits.bodyTimeoutMsecs}};
    for (const auto &timeout : timeouts) {
        if (!timeoutMsecs(parser.value(timeout.option), timeout.msecs))
            return usageError(QStringLiteral("--%1 needs a number of seconds above 0")
                                  .arg(timeout.option.names().constFirst()));
    }
    if (!wholeNumber(parser.value(maxConnectionsOption), 1, 100000, &limits.maxConnections))
        return usageError(QStringLiteral("--max-connections needs a number from 1 to 100000"));
    int keep = 0;
    if (!wholeNumber(parser.value(keepOption), 1, 1000000, &keep))
        return usageError(QStringLiteral("--keep needs a number of posts from 1 to 1000000"));
    qint64 keepBytes = 0;
    // The upper bound is the type's own maximum, so only negative or unreadable values are refused
    // here. 0 is allowed: the log then lists posts but keeps no body bytes.
    if (!wholeNumber(parser.value(keepBytesOption), 0, std::numeric_limits<qint64>::max(), &keepBytes))
        return usageError(QStringLiteral("--keep-bytes needs a number of bytes from 0"));

    // The recorder is set up before the server listens, so a JSON-lines file that cannot be opened
    // ends the program before any address is announced or any batch taken.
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
    // A shutdown request becomes quit(), which makes app.exec() return; main() then runs to its
    // end, printing the batch count and destroying its objects in order.
    ShutdownSignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &ShutdownSignalWatcher::shutdownRequested, &app,
                     &QCoreApplication::quit);

    // From here on the objects are given pointers to earlier ones. Locals are destroyed in reverse
    // order, so the server goes first and the log and recorder outlast the handlers that point to
    // them; keep the declarations in this order.
    PostLog postLog(keep, keepBytes);
    CollectionEndpoint collection(limits.path, limits.maxBodyBytes, &recorder, &postLog);
    InspectorPage page;
    InspectorApi inspector(&postLog);
    RequestRouter router;
    // The router gets its handlers and its hint before the server is constructed with it, so it is
    // complete when listening starts.
    router.addHandler(&collection);
    router.addHandler(&page);
    router.addHandler(&inspector);
    router.setNotFoundHint("batches are posted to " + limits.path + ", the inspector is at /");
    CollectorServer server(limits, router);
    QString error;
    if (!server.listen(static_cast<quint16>(port), &error)) {
        printLine(stderr, QStringLiteral("kelzo-collector: cannot listen on 127.0.0.1:%1: %2").arg(port).arg(error));
        return 1;
    }
    // Set only after listen() has succeeded, because with --port 0 the port is not known earlier,
    // and before the event loop starts.
    inspector.setCollectionUrl(server.collectionUrl());
    // Must stay the first line on standard output, as the help text promises to scripts that read
    // the address from it. The inspector's address goes to standard error for that reason.
    printLine(stdout, QStringLiteral("Listening on %1").arg(server.collectionUrl()));
    printLine(stderr, QStringLiteral("kelzo-collector: inspector at %1").arg(server.inspectorUrl()));

    // Blocks until quit() is called, which gives status 0.
    const int status = app.exec();
    printLine(stderr, QStringLiteral("kelzo-collector: stopped after %1 accepted batch(es)")
                          .arg(recorder.batchCount()));
    return status;
}
