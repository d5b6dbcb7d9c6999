#include "batchpost.h"

#include <QByteArray>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <memory>

bool postBatchText(const QString &postUrl, const QString &userAgent, const QString &batch, int timeoutMsecs,
                   const std::atomic<bool> *cancelled)
{
    if (cancelled && cancelled->load())
        return false;

    // The writer escapes every character above 127, so the text is ASCII and the body is the
    // text byte for byte.
    const QByteArray body = batch.toLatin1();

    QNetworkRequest request{QUrl(postUrl)};
    QEventLoop loop;
    QNetworkAccessManager manager;

    if (!userAgent.isEmpty())
        request.setRawHeader(QByteArrayLiteral("User-Agent"), userAgent.toLatin1());
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader(QByteArrayLiteral("Connection"), QByteArrayLiteral("close"));
    // A redirection is an answer other than 200, not a new address to post the batch to.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false); // one HTTP/1.1 request on Qt 5 and 6

    std::unique_ptr<QNetworkReply> reply(manager.post(request, body));
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);

    // The limit bounds the whole exchange, not only a silent spell, so a server that trickles
    // bytes cannot hold the flow (and its lock) for ever. Aborting finishes the reply at once.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply.get(), &QNetworkReply::abort);
    if (timeoutMsecs > 0)
        deadline.start(timeoutMsecs);

    // The owner may have to stop (the application is going away): look at its flag now and then.
    QTimer cancelCheck;
    if (cancelled) {
        QObject::connect(&cancelCheck, &QTimer::timeout, reply.get(), [cancelled, &reply] {
            if (cancelled->load())
                reply->abort();
        });
        cancelCheck.start(50);
    }

    if (!reply->isFinished())
        loop.exec();
    deadline.stop();
    cancelCheck.stop();

    // The status line is the endpoint's verdict. Once a 200 has arrived the batch was accepted,
    // even if the rest of the response then stalls or breaks off: sending it again would
    // duplicate it at the endpoint. Without a status in time nothing is known, so the batch stays
    // for the next pass.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();

    reply.reset();
    return status == 200;
}
