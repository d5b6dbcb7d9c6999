// What a host does to reach its endpoint through its own network set-up: the agent posts with
// Qt's default TLS configuration and Qt's application proxy, so a CA or a proxy that the host
// installs there is used by the worker threads' posts as well.
#include "kelzoagent.h"

#include "kelzoagent_p.h"
#include "testhttpserver.h"
#include "trustedauthority.h"

#include <QDir>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QTemporaryDir>
#include <QtTest>

class tst_HostNetwork : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void privateCertificateAuthority_data();
    void privateCertificateAuthority();
    void proxy_data();
    void proxy();

private:
    // Records one event with a unique value, runs a background pass and waits for it to end.
    QString recordAndPost();
    bool undelivered(const QString &value) const { return KelzoAgent::ViewBatch().contains(value); }

    QTemporaryDir directory;
    int sequence = 0;
};

void tst_HostNetwork::initTestCase()
{
    QVERIFY(directory.isValid());
    QVERIFY(QDir::setCurrent(directory.path()));
    KelzoAgent::setUseOfflineStorage(false);
    KelzoAgent::setFindLocation(false);
}

void tst_HostNetwork::cleanup()
{
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    qunsetenv("http_proxy");
}

QString tst_HostNetwork::recordAndPost()
{
    const QString value = QStringLiteral("host-network-%1").arg(++sequence);
    KelzoAgent::onEvent(QStringLiteral("HostNetwork"), value);
    KelzoAgent::PostEvents();
    KelzoAgentPrivate::logger().delivery().waitForPosters();
    return value;
}

void tst_HostNetwork::privateCertificateAuthority_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::newRow("certificate of an unknown authority") << false;
    QTest::newRow("authority added to the default configuration") << true;
}

void tst_HostNetwork::privateCertificateAuthority()
{
    QFETCH(bool, trusted);
    TestHttpServer server;
    QSslCertificate certificate;
    KELZO_START_TLS_SERVER(server, certificate);
    KelzoAgent::setPostURL(server.url());

    QString value;
    {
        // What the README tells a host to do, on its own thread, before the agent posts.
        const TrustedAuthority authority(trusted ? certificate : QSslCertificate());
        value = recordAndPost();
    }

    QCOMPARE(server.requestCount() > 0, trusted);
    QCOMPARE(!undelivered(value), trusted);
}

void tst_HostNetwork::proxy_data()
{
    QTest::addColumn<bool>("systemConfiguration");
    QTest::newRow("application proxy") << false;
    QTest::newRow("system configuration from http_proxy") << true;
}

// The endpoint's name does not resolve: only a post through the proxy can arrive.
void tst_HostNetwork::proxy()
{
    QFETCH(bool, systemConfiguration);
    TestHttpServer proxyServer;
    QVERIFY(proxyServer.start());
    const QString endpoint = QStringLiteral("http://collector.invalid/AppAnalytics/");
    KelzoAgent::setPostURL(endpoint);

    if (systemConfiguration) {
        qputenv("http_proxy", QStringLiteral("http://127.0.0.1:%1").arg(proxyServer.port()).toLatin1());
        QNetworkProxyFactory::setUseSystemConfiguration(true);
    } else {
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxyServer.port()));
    }
    const QString value = recordAndPost();

    QCOMPARE(proxyServer.requestCount(), 1);
    const TestHttpServer::Request request = proxyServer.requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(QString::fromLatin1(request.path), endpoint);
    QVERIFY(request.body.contains(value.toLatin1()));
    QVERIFY(!undelivered(value));
}

QTEST_GUILESS_MAIN(tst_HostNetwork)
#include "tst_hostnetwork.moc"
