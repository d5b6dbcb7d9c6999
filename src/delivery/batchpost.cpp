#include "batchpost.h"

#include <QByteArray>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace {

// Takes the status as soon as it arrives and ends the wait there. A named slot rather than a
// lambda: Qt 6 releases a lambda's slot object on its network thread, an ordering made by Qt's
// own locks that ThreadSanitizer cannot see, so every post would be reported as a race.
//
// An answer of 400 or more is not aborted from inside the reply's signal: the network thread may
// already have queued its own error for it, which would then reach a reply that abort() had
// already given an error, and Qt warns that its error handling ran twice. Leaving the wait and
// destroying the reply ends that request just as abort() would, and drops whatever the network
// thread still had queued for it. Any other answer has no such error coming and is aborted at
// once, so that the network thread stops reading its body there.
class StatusWatch : public QObject
{
    Q_OBJECT
public:
    StatusWatch(QNetworkReply *reply, QEventLoop *loop)
        : reply(reply)
        , loop(loop)
    {
        connect(reply, SIGNAL(metaDataChanged()), this, SLOT(readStatus()));
    }
    int status = 0;

private Q_SLOTS:
    void readStatus()
    {
        const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (code.isValid() && status == 0) {
            status = code.toInt();
            // Any other answer is cut off here, before Qt's network thread reads on into its body.
            if (status < 400)
                reply->abort();
            loop->quit();
        }
    }

private:
    QNetworkReply *reply;
    QEventLoop *loop;
};

// Header text that a server reads as one header line: every control character (U+0000 to U+001F
// and U+007F) becomes a space, so no line break or NUL from a setting or an application name can
// end the header or the request; everything else outside printable ASCII, and the "%" itself,
// goes out percent-encoded as UTF-8 (U+00E9 is "%C3%A9"), so that decoding gives the text back.
// A lone surrogate encodes as U+FFFD.
QByteArray headerValue(const QString &text)
{
    const QChar *units = text.constData();
    const int length = text.size();
    QString spaced;
    spaced.reserve(length);
    for (int i = 0; i < length; ++i) {
        const QChar c = units[i];
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            spaced.append(QLatin1Char(' '));
        } else if (c.isHighSurrogate() && i + 1 < length && units[i + 1].isLowSurrogate()) {
            spaced.append(c);
            spaced.append(units[++i]);
        } else if (c.isSurrogate()) {
            spaced.append(QChar(0xfffd));
        } else {
            spaced.append(c);
        }
    }
    const QByteArray utf8 = spaced.toUtf8();
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(utf8.size());
    for (const char ch : utf8) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte >= 0x80 || byte == '%') {
            out.append('%');
            out.append(hex[byte >> 4]);
            out.append(hex[byte & 0xf]);
        } else {
            out.append(ch);
        }
    }
    return out;
}

// Enough for any status line and headers a collector sends back; the body is never wanted.
constexpr qint64 answerBufferBytes = 16 * 1024;

} // namespace

bool postBatchText(const QString &postUrl, const QString &userAgent, const QString &batch, int timeoutMsecs,
                   const std::atomic<bool> *cancelled, QString *failure)
{
    if (cancelled && cancelled->load()) {
        if (failure)
            *failure = QStringLiteral("not sent: the agent is stopping");
        return false;
    }

    // "127.0.0.1:8080/x" or "collect.example.com/x" is no address Qt can post to, and Qt's own
    // answer ("Protocol \"\" is unknown") does not say why.
    const QUrl url(postUrl);
    if (url.scheme().isEmpty()) {
        if (failure)
            *failure = QStringLiteral("not sent: the address has no scheme; it must begin with http:// or https://");
        return false;
    }

    // The writer escapes every character above 127, so the text is ASCII and the body is the
    // text byte for byte.
    const QByteArray body = batch.toLatin1();

    QNetworkRequest request{url};
    QEventLoop loop;
    QNetworkAccessManager manager;

    if (!userAgent.isEmpty())
        request.setRawHeader(QByteArrayLiteral("User-Agent"), headerValue(userAgent));
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader(QByteArrayLiteral("Connection"), QByteArrayLiteral("close"));
    // Asked for explicitly, Qt leaves any encoding the server uses anyway as it is instead of
    // inflating it: a small compressed answer cannot grow into gigabytes here.
    request.setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity"));
    // A redirection is an answer other than 200, not a new address to post the batch to.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false); // one HTTP/1.1 request on Qt 5 and 6

    std::unique_ptr<QNetworkReply> reply(manager.post(request, body));
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The verdict is the status alone: once it is in, the exchange ends, whatever the server still
    // sends; until then Qt keeps no more than a small buffer of the answer.
    reply->setReadBufferSize(answerBufferBytes);
    StatusWatch watch(reply.get(), &loop);

    // The limit bounds the whole exchange, not only a silent spell, so a server that trickles
    // bytes cannot hold the flow (and its lock) for ever. Each way of ending the wait early leaves
    // the reply unfinished; destroying it below aborts the request.
    QTimer deadline;
    deadline.setSingleShot(true);
    // A coarse timer may fire up to 5 % early, cutting off an answer that came in time.
    deadline.setTimerType(Qt::PreciseTimer);
    bool timedOut = false;
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&timedOut, &loop] {
        timedOut = true;
        loop.quit();
    });
    if (timeoutMsecs > 0)
        deadline.start(timeoutMsecs);

    // The owner may have to stop (the application is going away): look at its flag now and then.
    QTimer cancelCheck;
    if (cancelled) {
        QObject::connect(&cancelCheck, &QTimer::timeout, &loop, [cancelled, &loop] {
            if (cancelled->load())
                loop.quit();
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
    int status = watch.status;
    if (status == 0)
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();

    if (failure && status != 200) {
        if (status != 0)
            *failure = QStringLiteral("HTTP status ") + QString::number(status);
        else if (timedOut)
            *failure = QStringLiteral("no answer within ") + QString::number(timeoutMsecs) + QStringLiteral(" ms");
        else if (cancelled && cancelled->load())
            *failure = QStringLiteral("aborted: the agent is stopping");
        else
            *failure = QStringLiteral("network error: ") + reply->errorString();
    }

    reply.reset();
    return status == 200;
}

#include "batchpost.moc"
