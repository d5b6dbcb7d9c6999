// The smallest host of the agent: record one event and show the batch it would deliver, without
// starting a session, so that nothing leaves the machine and no store file is written.
#include <KelzoAgent/kelzoagent.h>

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    // Nothing listens there; the agent posts only when asked, and this host never asks.
    KelzoAgent::setPostURL(QStringLiteral("http://127.0.0.1:9/AppAnalytics/"));
    KelzoAgent::setApplicationVersion(QStringLiteral("1.0"));

    QMap<QString, QString> parameters;
    parameters.insert(QStringLiteral("source"), QStringLiteral("kelzo-consumer"));
    KelzoAgent::onEvent(QStringLiteral("ConsumerStarted"), QStringLiteral("ok"), parameters);
    KelzoAgent::onPageView(QStringLiteral("Home"));

    QTextStream(stdout) << KelzoAgent::ViewBatch() << '\n';
    return 0;
}
