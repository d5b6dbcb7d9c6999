#include "kelzologger.h"

#include "messagecatcher.h"
#include "testhttpserver.h"
#include "testplatform.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Background passes use Qt's network and SQL modules, which stop working once the application
// object is gone; the host's main() may return while a pass still waits for a slow endpoint.
class tst_ApplicationExit : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void runningPassStopsWhenApplicationGoes();

private:
    TestPlatform platform;
};

void tst_ApplicationExit::runningPassStopsWhenApplicationGoes()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));

    TestHttpServer server;
    server.setDefaultResponse(TestHttpServer::Response::acting(TestHttpServer::Behaviour::HangBeforeHeaders));

    // The logger outlives the application object, as the library's own does.
    auto logger = std::make_unique<KelzoLogger>(platform);
    platform.setPostTimeoutMsecs(60000);
    logger->logNamedEvent(QStringLiteral("pending"), QString(), QString(), {});

    QList<PostFailure> failures;
    {
        MessageCatcher catcher(QStringLiteral("kelzo.delivery.warning=true"));
        {
            int argc = 1;
            char name[] = "tst_applicationexit";
            char *argv[] = {name, nullptr};
            QCoreApplication application(argc, argv);
            QVERIFY(server.start());
            logger->settings().setPostURL(server.url());
            logger->delivery().startPoster(true);
            QVERIFY(server.waitForRequests(1, 10000));
        }
        failures = postFailures(catcher.messages(QStringLiteral("kelzo.delivery")));
    }
    // The post under way was abandoned while the application object went, not waited for to its
    // one-minute limit.
    QCOMPARE(failures.size(), 1);
    QCOMPARE(failures.first().flow, QStringLiteral("current events"));
    QCOMPARE(failures.first().why, QStringLiteral("aborted: the agent is stopping"));
    QCOMPARE(failures.first().stays, QStringLiteral("1 event stays undelivered"));
    QCOMPARE(server.requestCount(), 1);
    const KelzoEventList left = logger->eventSnapshot();
    QCOMPARE(left.size(), 1);
    QVERIFY(!left.first()->posted);
    QVERIFY(!left.first()->inFlight);
    logger.reset();
    server.stop();
    QDir::setCurrent(previous);
}

QTEST_APPLESS_MAIN(tst_ApplicationExit)
#include "tst_applicationexit.moc"
