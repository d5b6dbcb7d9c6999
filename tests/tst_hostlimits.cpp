// What a host can do to the agent's resources: a burst of PostEvents() calls and a run of session
// starts and ends under a lowered limit of open descriptors, and a fork() while a pass waits for
// the server. Each host is a real child process that uses only the public header and the real
// shared library (tests/hosts/limitshost.cpp); the endpoint is a loopback server.

#include "childprocess.h"
#include "testhttpserver.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Far beyond what any of these hosts needs (sanitizer builds and emulators included); a host still
// running then has hung, and the test fails instead of waiting for it.
constexpr int hangMsecs = 180000;

/// How often each EventValue arrived, over every request the server received.
QMap<QString, int> eventNamesReceived(const TestHttpServer &server)
{
    QMap<QString, int> names;
    for (const TestHttpServer::Request &request : server.requests()) {
        const QJsonObject batch = QJsonDocument::fromJson(request.body).object();
        for (const QJsonValue &event : batch.value(QStringLiteral("Events")).toArray())
            ++names[event.toObject().value(QStringLiteral("EventValue")).toString()];
    }
    return names;
}

/// Waits until every one of @p names has arrived at least once.
bool waitForEvents(const TestHttpServer &server, const QStringList &names)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const QMap<QString, int> received = eventNamesReceived(server);
        bool all = true;
        for (const QString &name : names)
            all = all && received.value(name) > 0;
        if (all)
            return true;
        if (timer.elapsed() > hangMsecs)
            return false;
        QTest::qWait(50);
    }
}

/// One run of a host process, driven over its stdin and stdout.
class HostRun
{
public:
    explicit HostRun(const QString &workDir)
    {
        process.setWorkingDirectory(workDir);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    ~HostRun() { endChildProcess(process, hangMsecs); }

    bool start(const QStringList &arguments)
    {
        startHostProgram(process, QStringLiteral(KELZO_LIMITS_HOST_PATH), arguments);
        return process.waitForStarted(hangMsecs);
    }

    /// Waits for one line of the host's output; empty when none came in time.
    QByteArray readLine() { return readChildLine(process, hangMsecs); }

    void go() { process.write("go\n"); }

    bool endedWith(int status)
    {
        return process.waitForFinished(hangMsecs) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == status;
    }

    QProcess process;
};

struct Figures
{
    int threads = 0;
    int descriptors = 0;
    qint64 heap = 0;
};

} // namespace

class tst_HostLimits : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void manyCalls_data();
    void manyCalls();
    void forkWhilePassRuns();

private:
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TestHttpServer> server;
};

void tst_HostLimits::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    server.reset(new TestHttpServer);
    server->setDefaultResponse(TestHttpServer::Response::withStatus(200));
    QVERIFY(server->start());
}

void tst_HostLimits::cleanup()
{
    server.reset();
    dir.reset();
}

void tst_HostLimits::manyCalls_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("calls");
    // Each call while a pass runs used to start a thread of its own that waited for it: the host
    // ran out of descriptors within a few hundred calls.
    QTest::newRow("PostEvents() burst") << QStringLiteral("burst") << 3000;
    // 300 cycles pass the host's limit of 256 descriptors that one thread per call ran into; each
    // cycle writes the store, so more would only wait for the disk on a loaded machine.
    const int cycles = 300;
    QTest::newRow("session starts and ends") << QStringLiteral("cycles") << cycles;
}

void tst_HostLimits::manyCalls()
{
    QFETCH(QString, scenario);
    QFETCH(int, calls);

    HostRun host(dir->path());
    QVERIFY(host.start({scenario, server->url(), QString::number(calls)}));
    QCOMPARE(host.readLine(), QByteArray("warm"));
    QVERIFY(waitForEvents(*server, {QStringLiteral("warm")}));
    host.go();
    QCOMPARE(host.readLine(), QByteArray("called"));
    QStringList burst;
    if (scenario == QStringLiteral("burst")) {
        for (int i = 0; i < calls; ++i)
            burst.append(QStringLiteral("burst %1").arg(i));
        QVERIFY(waitForEvents(*server, burst));
    }
    host.go();
    const QList<QByteArray> words = host.readLine().split(' ');
    QCOMPARE(words.size(), 12);
    QCOMPARE(words.at(0), QByteArray("figures"));
    const Figures base{words.at(2).toInt(), words.at(3).toInt(), words.at(4).toLongLong()};
    const Figures peak{words.at(6).toInt(), words.at(7).toInt(), 0};
    const Figures after{words.at(9).toInt(), words.at(10).toInt(), words.at(11).toLongLong()};
    qInfo("%s: threads %d, peak %d, after %d; descriptors %d, peak %d, after %d; heap %lld, after %lld",
          qPrintable(scenario), base.threads, peak.threads, after.threads, base.descriptors, peak.descriptors,
          after.descriptors, base.heap, after.heap);
    host.go();
    QVERIFY(host.endedWith(0));

    // One poster at a time, with the network thread of its pass.
    QVERIFY2(peak.threads <= base.threads + 3, words.join(' ').constData());
    // Its event dispatcher, a connection or two, the store's files.
    QVERIFY2(peak.descriptors <= base.descriptors + 24, words.join(' ').constData());
    QCOMPARE(after.threads, base.threads);
    QCOMPARE(after.descriptors, base.descriptors);
    const QMap<QString, int> received = eventNamesReceived(*server);
    for (const QString &name : qAsConst(burst))
        QCOMPARE(received.value(name), 1);
}

void tst_HostLimits::forkWhilePassRuns()
{
    // The parent's first post is held long enough for the child to be forked while it waits.
    server->setResponder([](const TestHttpServer::Request &, int index) {
        TestHttpServer::Response response = TestHttpServer::Response::withStatus(200);
        if (index == 0)
            response.delayMsecs = 3000;
        return response;
    });
    HostRun host(dir->path());
    QVERIFY(host.start({QStringLiteral("fork"), server->url(), QStringLiteral("2")}));
    QCOMPARE(host.readLine(), QByteArray("posting"));
    QVERIFY(server->waitForRequests(1, hangMsecs));
    host.go();
    // The child's post is not held: it waits for no lock of the parent's pass, and its exit for no
    // thread of the parent's.
    QCOMPARE(host.readLine(), QByteArray("child ended its session"));
    QCOMPARE(host.readLine(), QByteArray("child exit handlers of the agent ran"));
    QCOMPARE(host.readLine(), QByteArray("child exited 0"));
    QCOMPARE(host.readLine(), QByteArray("parent ended its session"));
    host.go();
    QVERIFY(host.endedWith(0));

    const QMap<QString, int> received = eventNamesReceived(*server);
    // Recorded before the fork, whether in the parent's pass then or not: posted by the parent only.
    for (const QString &name : {QStringLiteral("parent 0"), QStringLiteral("parent 1"), QStringLiteral("parent 2"),
                                QStringLiteral("before fork 0"), QStringLiteral("before fork 1")})
        QCOMPARE(received.value(name), 1);
    // The child's own, posted by the child.
    QCOMPARE(received.value(QStringLiteral("child 0")), 1);
    QCOMPARE(received.value(QStringLiteral("child 1")), 1);
}

QTEST_GUILESS_MAIN(tst_HostLimits)
#include "tst_hostlimits.moc"
