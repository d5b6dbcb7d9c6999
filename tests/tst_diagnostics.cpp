// The agent's diagnostics: logging categories that say why a post or a store failed and what each
// pass did, silent unless the host switches them on, and never carrying what the host recorded.
// The agent is driven through its public calls, against a real SQLite file that cannot be opened
// and a loopback server (or a closed port) that refuses the post.

#include "kelzoagent.h"

#include "testhttpserver.h"
#include "facadeplatform.h"
#include "testplatform.h"

#include <QDir>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <mutex>

namespace {

struct Message
{
    QtMsgType type;
    QString category;
    QString text;
};

// Guards capturedMessages: messages may come from any thread the agent runs on.
std::mutex messagesMutex;
QList<Message> capturedMessages;
QtMessageHandler previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    const QString category = QString::fromLatin1(context.category ? context.category : "");
    if (category.startsWith(QLatin1String("kelzo"))) {
        std::lock_guard<std::mutex> lock(messagesMutex);
        capturedMessages.append(Message{type, category, text});
        return;
    }
    if (previousHandler)
        previousHandler(type, context, text);
}

QList<Message> takeMessages()
{
    std::lock_guard<std::mutex> lock(messagesMutex);
    QList<Message> messages;
    messages.swap(capturedMessages);
    return messages;
}

QString describe(const QList<Message> &messages)
{
    QStringList lines;
    for (const Message &message : messages)
        lines.append(message.category + QStringLiteral(": ") + message.text);
    return lines.join(QLatin1Char('\n'));
}

const QString secretUserId = QStringLiteral("user-4f1c-secret");
const QString secretValue = QStringLiteral("value-7d2e-secret");
const QString secretParameter = QStringLiteral("param-93ab-secret");
const QString secretDetail = QStringLiteral("detail-5b60-secret");

} // namespace

class tst_Diagnostics : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void silentWithDefaultRules();
    void reportsFailedStoreAndPost_data();
    void reportsFailedStoreAndPost();
    void reportsWhatEachPassDid();

private:
    /// One session end that stores (and fails), then one that posts stored and current events.
    void storeThenPost(const QString &url);

    std::unique_ptr<TestPlatform> platform;
    std::unique_ptr<FacadePlatform> facadePlatform;
    std::unique_ptr<QTemporaryDir> workDir;
    QString previousDir;
};

void tst_Diagnostics::initTestCase()
{
    // A fixed connection keeps recording independent of the machine's network set-up.
    platform = std::make_unique<TestPlatform>();
    platform->setConnection(BearerEthernet);
    facadePlatform = std::make_unique<FacadePlatform>(*platform);
    KelzoAgentPrivate::logger().followConnection();
    previousHandler = qInstallMessageHandler(captureMessage);
    KelzoAgent::setUserId(secretUserId);
    KelzoAgent::setUseOfflineStorage(true);
}

void tst_Diagnostics::cleanupTestCase()
{
    qInstallMessageHandler(previousHandler);
    facadePlatform.reset();
    platform.reset();
}

void tst_Diagnostics::init()
{
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(workDir->path()));
    // A directory where the store's file should be: SQLite cannot open it, whoever runs the test
    // (root included).
    QVERIFY(QDir().mkdir(QStringLiteral("KelzoAnalytics.db1")));
    QLoggingCategory::setFilterRules(QString());
    takeMessages();
}

void tst_Diagnostics::cleanup()
{
    // What a test left undelivered is delivered now, so that the next one starts with no events.
    QLoggingCategory::setFilterRules(QString());
    TestHttpServer sink;
    QVERIFY(sink.start());
    KelzoAgent::setPostURL(sink.url());
    KelzoAgent::onEndSession(true);
    QVERIFY(KelzoAgent::ViewBatch().contains(QLatin1String("\"Events\" : [\n\n ]")));
    QDir::setCurrent(previousDir);
    workDir.reset();
}

void tst_Diagnostics::storeThenPost(const QString &url)
{
    KelzoAgent::setPostURL(url);
    KelzoAgent::onEvent(QStringLiteral("DIAG_EVENT"), secretValue, secretDetail,
                        QMap<QString, QString>{{QStringLiteral("key"), secretParameter}});
    KelzoAgent::onEndSession(false);
    KelzoAgent::onPageView(secretValue);
    KelzoAgent::onEndSession(true);
}

void tst_Diagnostics::silentWithDefaultRules()
{
    // The same failures as below, with no rule set by the host: not a line from the agent.
    storeThenPost(QStringLiteral("http://127.0.0.1:%1/AppAnalytics/").arg(TestHttpServer::unusedPort()));
    const QList<Message> messages = takeMessages();
    QVERIFY2(messages.isEmpty(), qPrintable(describe(messages)));
}

void tst_Diagnostics::reportsFailedStoreAndPost_data()
{
    QTest::addColumn<QString>("endpoint");    // "answers", "closed" or "no scheme"
    QTest::addColumn<QString>("postFailure"); // what the failed post's message names

    QTest::newRow("refused by the endpoint") << QStringLiteral("answers") << QStringLiteral("HTTP status 404");
    QTest::newRow("no endpoint") << QStringLiteral("closed") << QStringLiteral("Connection refused");
    // Qt's own answer would be 'Protocol "" is unknown', with the address shown empty.
    QTest::newRow("an address without a scheme")
        << QStringLiteral("no scheme") << QStringLiteral("the address has no scheme; it must begin with http://");
}

void tst_Diagnostics::reportsFailedStoreAndPost()
{
    QFETCH(QString, endpoint);
    QFETCH(QString, postFailure);
    QLoggingCategory::setFilterRules(QStringLiteral("kelzo.*=true"));

    TestHttpServer server;
    QString url;
    if (endpoint == QLatin1String("answers")) {
        server.setDefaultResponse(TestHttpServer::Response::withStatus(404, "no such collection"));
        QVERIFY(server.start());
        url = server.url();
    } else if (endpoint == QLatin1String("closed")) {
        url = QStringLiteral("http://127.0.0.1:%1/AppAnalytics/").arg(TestHttpServer::unusedPort());
    } else {
        url = QStringLiteral("127.0.0.1:%1/AppAnalytics/").arg(TestHttpServer::unusedPort());
    }
    storeThenPost(url);
    const QList<Message> messages = takeMessages();
    const QString all = describe(messages);

    // The store: what SQLite said, and what that meant for the events.
    bool sqliteSaid = false;
    bool eventsKept = false;
    for (const Message &message : messages) {
        if (message.category != QLatin1String("kelzo.store") || message.type != QtWarningMsg)
            continue;
        sqliteSaid = sqliteSaid || message.text.contains(QLatin1String("unable to open database file"));
        eventsKept = eventsKept || message.text.contains(QLatin1String("stay undelivered"));
    }
    QVERIFY2(sqliteSaid, qPrintable(all));
    QVERIFY2(eventsKept, qPrintable(all));

    // The post: its address, what went wrong and how many events stay undelivered (the event of
    // the failed store, the page view and the two session ends).
    QList<Message> posts;
    for (const Message &message : messages) {
        if (message.category == QLatin1String("kelzo.delivery") && message.type == QtWarningMsg
            && message.text.contains(url))
            posts.append(message);
    }
    QVERIFY2(posts.size() == 1, qPrintable(all));
    QVERIFY2(posts.first().text.contains(postFailure), qPrintable(posts.first().text));
    QVERIFY2(posts.first().text.contains(QLatin1String("4 events stay undelivered")), qPrintable(posts.first().text));

    // Nothing the host recorded, and no batch text, is in any message.
    for (const Message &message : messages) {
        for (const QString &secret : {secretUserId, secretValue, secretParameter, secretDetail,
                                      QStringLiteral("DIAG_EVENT"), QStringLiteral("\"Events\"")})
            QVERIFY2(!message.text.contains(secret), qPrintable(message.category + QStringLiteral(": ") + message.text));
    }
}

void tst_Diagnostics::reportsWhatEachPassDid()
{
    QLoggingCategory::setFilterRules(QStringLiteral("kelzo.*=true"));
    TestHttpServer server;
    QVERIFY(server.start());
    // A store that works this time: the session end stores, the next one posts what was stored.
    QVERIFY(QDir().rmdir(QStringLiteral("KelzoAnalytics.db1")));
    KelzoAgent::setPostURL(server.url());
    KelzoAgent::onEvent(QStringLiteral("DIAG_EVENT"), secretValue);
    KelzoAgent::onEndSession(false);
    KelzoAgent::onEndSession(true);
    const QList<Message> messages = takeMessages();
    const QString all = describe(messages);
    QVERIFY2(all.contains(QLatin1String("kelzo.store: stored 2 events as batch 1")), qPrintable(all));
    QVERIFY2(all.contains(QLatin1String("kelzo.delivery: stored batches: 1 of 1 posted")), qPrintable(all));
    QVERIFY2(all.contains(QLatin1String("kelzo.delivery: current events: 1 event posted to ")
                          + server.url()),
             qPrintable(all));
    for (const Message &message : messages)
        QVERIFY2(message.type != QtWarningMsg, qPrintable(message.text));
}

int main(int argc, char *argv[])
{
    // The default rules are the point of one test: nothing from the environment or from a user's
    // or the system's Qt configuration may switch a category on before the test does.
    qunsetenv("QT_LOGGING_RULES");
    qunsetenv("QT_LOGGING_CONF");
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);
    tst_Diagnostics test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_diagnostics.moc"
