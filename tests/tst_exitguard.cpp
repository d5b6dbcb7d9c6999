// The exit guard's rule for its exit handler (ExitGuard::reregisterAfterQtGlobals()): exit
// handlers run in the reverse order of their registration, and Qt makes its global objects at
// their first use, so a handler registered before a global is made runs after that global is
// gone, while a poster may still be using it. Each row is a real child process (tests/hosts/
// exitguardhost.cpp) whose background pass waits for a loopback endpoint that never answers while
// the host makes a global the way Qt does and calls std::exit(); the pass reports, as the exit
// handler stops it, whether the global still lived.

#include "childprocess.h"
#include "testhttpserver.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class tst_ExitGuard : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void exitHandlerRunsBeforeGlobalsMadeBeforeItsRegistration_data();
    void exitHandlerRunsBeforeGlobalsMadeBeforeItsRegistration();
};

namespace {

// Far beyond what the host needs (sanitizer builds included); a host still running then has hung.
constexpr int hangMsecs = 20000;

QByteArray readLine(QProcess &process)
{
    return readChildLine(process, hangMsecs);
}

} // namespace

void tst_ExitGuard::exitHandlerRunsBeforeGlobalsMadeBeforeItsRegistration_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QByteArray>("passFound");
    // What a flow's end does: the handler, registered again, comes before the global at exit.
    QTest::newRow("registered again after the global") << QStringLiteral("reregistered")
                                                       << QByteArrayLiteral("pass ended: global alive");
    // The same, with the global made inside a flow (a store flow), whose end applies the rule.
    QTest::newRow("made during a flow") << QStringLiteral("in-flow") << QByteArrayLiteral("pass ended: global alive");
    // Why the rule exists: a handler registered only before the global's first use runs after the
    // global is destroyed, while the pass still runs.
    QTest::newRow("registered only before the global") << QStringLiteral("not-registered")
                                                       << QByteArrayLiteral("pass ended: global destroyed");
    // The rule registers the handler a bounded number of times in the process's life; after that
    // a new global stays ahead of it, as in the row above.
    QTest::newRow("registrations spent before the global") << QStringLiteral("limit-spent")
                                                           << QByteArrayLiteral("pass ended: global destroyed");
}

void tst_ExitGuard::exitHandlerRunsBeforeGlobalsMadeBeforeItsRegistration()
{
    QFETCH(QString, scenario);
    QFETCH(QByteArray, passFound);

    QTemporaryDir dir; // the pass opens the offline store in the working directory
    QVERIFY(dir.isValid());
    TestHttpServer server;
    server.setDefaultResponse(TestHttpServer::Response::acting(TestHttpServer::Behaviour::HangBeforeHeaders));
    QVERIFY(server.start());

    QProcess host;
    host.setWorkingDirectory(dir.path());
    host.setProcessChannelMode(QProcess::SeparateChannels);
    startHostProgram(host, QStringLiteral(KELZO_EXIT_GUARD_HOST_PATH), {scenario, server.url()});
    QVERIFY(host.waitForStarted(hangMsecs));
    QCOMPARE(readLine(host), QByteArrayLiteral("ready"));
    QVERIFY(server.waitForRequests(1, hangMsecs));

    host.write("go\n");
    host.closeWriteChannel();
    const bool ended = host.waitForFinished(hangMsecs);
    const QByteArray errors = host.readAllStandardError();
    endChildProcess(host, hangMsecs);
    QVERIFY2(ended, "the host did not end");
    QVERIFY2(host.exitStatus() == QProcess::NormalExit, errors.constData());
    QCOMPARE(host.exitCode(), 0);
    // The exit handler stopped the pass (the post did not wait for its one-minute limit) and the
    // pass found the global as the order of registration left it.
    QCOMPARE(readLine(host), passFound);
    QCOMPARE(server.requestCount(), 1);
}

QTEST_GUILESS_MAIN(tst_ExitGuard)
#include "tst_exitguard.moc"
