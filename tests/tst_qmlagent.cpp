// Runs tests/qml/tst_*.qml against the QML module of the build tree. The C++ side of the host is
// this program: it links the shared library, as a host does, and offers the QML tests a C++ caller
// of the same agent and a loopback collection endpoint.
#include <KelzoAgent/kelzoagent.h>

#include "testhttpserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QVariant>
#include <QtQuickTest>

#include <memory>

class CppHost : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int requestCount READ requestCount)

public:
    std::unique_ptr<TestHttpServer> server;
    std::unique_ptr<QQmlEngine> otherEngine;
    std::unique_ptr<QObject> otherRoot;

    int requestCount() const { return server ? server->requestCount() : 0; }

    // Calls made from C++, to show that they meet the QML calls in one agent.
    Q_INVOKABLE void onPageView(const QString &value, const QVariantMap &parameters)
    {
        QMap<QString, QString> map;
        for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
            map.insert(it.key(), it.value().toString());
        KelzoAgent::onPageView(value, map);
    }
    Q_INVOKABLE QString viewBatch() const { return KelzoAgent::ViewBatch(); }

    // The agent's settings as C++ reads them.
    Q_INVOKABLE QVariant setting(const QString &name) const
    {
        if (name == QLatin1String("logEnabled"))
            return KelzoAgent::getLogEnabled();
        if (name == QLatin1String("continueSessionSeconds"))
            return KelzoAgent::getContinueSessionSeconds();
        if (name == QLatin1String("useOfflineStorage"))
            return KelzoAgent::getUseOfflineStorage();
        if (name == QLatin1String("findLocation"))
            return KelzoAgent::getFindLocation();
        if (name == QLatin1String("postURL"))
            return KelzoAgent::getPostURL();
        if (name == QLatin1String("applicationType"))
            return KelzoAgent::getApplicationType();
        if (name == QLatin1String("applicationChannel"))
            return KelzoAgent::getApplicationChannel();
        if (name == QLatin1String("applicationVersion"))
            return KelzoAgent::getApplicationVersion();
        if (name == QLatin1String("userId"))
            return KelzoAgent::getUserId();
        return QVariant();
    }

    // A second QML engine of the process, with a binding on a setting of its own singleton.
    Q_INVOKABLE QString otherEnginePostUrl()
    {
        if (!otherRoot) {
            otherEngine = std::make_unique<QQmlEngine>();
            otherEngine->addImportPath(QStringLiteral(KELZO_QML_IMPORT_DIR));
            // A local URL keeps the loading synchronous; the text itself comes from here.
            QQmlComponent component(otherEngine.get());
            component.setData("import QtQml 2.15\nimport Kelzo.Agent 1.0\n"
                              "QtObject { property string url: KelzoAgent.postURL }\n",
                              QUrl::fromLocalFile(QDir::current().filePath(QStringLiteral("OtherEngine.qml"))));
            otherRoot.reset(component.create());
            if (!otherRoot) {
                qWarning() << component.errors();
                return QStringLiteral("<no second engine>");
            }
        }
        return otherRoot->property("url").toString();
    }

    Q_INVOKABLE QString serverUrl() const { return server->url(); }
    // The agent's categories are off unless the host switches them on, as a host would.
    Q_INVOKABLE void setLoggingRules(const QString &rules) { QLoggingCategory::setFilterRules(rules); }
    Q_INVOKABLE QStringList requestBodies() const
    {
        QStringList bodies;
        const QList<TestHttpServer::Request> requests = server->requests();
        for (const TestHttpServer::Request &request : requests)
            bodies.append(QString::fromLatin1(request.body));
        return bodies;
    }
};

class Setup : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    void applicationAvailable()
    {
        // Session end and start open the offline store in the working directory.
        if (!directory.isValid() || !QDir::setCurrent(directory.path()))
            qFatal("no temporary working directory");
        QCoreApplication::setApplicationVersion(QStringLiteral("4.5.6"));
        host.server = std::make_unique<TestHttpServer>();
        if (!host.server->start())
            qFatal("the loopback server did not start");
    }

    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine->addImportPath(QStringLiteral(KELZO_QML_IMPORT_DIR));
        engine->rootContext()->setContextProperty(QStringLiteral("cppHost"), &host);
    }

    void cleanupTestCase()
    {
        host.otherRoot.reset();
        host.otherEngine.reset();
        host.server.reset();
    }

private:
    QTemporaryDir directory;
    CppHost host;
};

#if defined(__SANITIZE_ADDRESS__)
#define KELZO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELZO_ASAN 1
#endif
#endif
#ifdef KELZO_ASAN
// Qt's libraries have no frame pointers, so the fast unwinder stops one frame into Qt and a leak
// of Qt's own cannot be told from one of ours. Full stacks let tests/lsan.supp name Qt's frames.
extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
#endif

QUICK_TEST_MAIN_WITH_SETUP(tst_qmlagent, Setup)

#include "tst_qmlagent.moc"
