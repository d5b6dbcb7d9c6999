#include "inspectorapi.h"

#include "postlog.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QUrlQuery>

namespace {

// Batch texts are outside input shown on the page: the page itself writes them as text only, and
// this policy forbids any script or style but the page's own should one slip through anyway.
const QByteArray pageHeaders = QByteArrayLiteral(
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
    "img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Cache-Control: no-store\r\n");

InspectorApi::Reply jsonReply(const QJsonObject &object, int status = 200)
{
    InspectorApi::Reply reply;
    reply.status = status;
    reply.contentType = QByteArrayLiteral("application/json; charset=utf-8");
    reply.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    reply.extraHeaders = pageHeaders;
    return reply;
}

InspectorApi::Reply jsonError(int status, const QString &message)
{
    return jsonReply(QJsonObject{{QStringLiteral("error"), message}}, status);
}

QString queryValue(const QUrlQuery &query, const QString &key)
{
    return query.queryItemValue(key, QUrl::FullyDecoded);
}

} // namespace

InspectorApi::InspectorApi(const PostLog *log)
    : m_log(log)
{
}

bool InspectorApi::serves(const QByteArray &path) const
{
    return path == "/" || path == "/index.html" || path == "/inspector.js" || path == "/inspector.css"
        || path == "/api" || path.startsWith("/api/");
}

InspectorApi::Reply InspectorApi::answer(const QByteArray &path, const QByteArray &query) const
{
    if (path == "/" || path == "/index.html")
        return resource(QStringLiteral(":/inspector/index.html"), QByteArrayLiteral("text/html; charset=utf-8"));
    if (path == "/inspector.js")
        return resource(QStringLiteral(":/inspector/inspector.js"),
                        QByteArrayLiteral("text/javascript; charset=utf-8"));
    if (path == "/inspector.css")
        return resource(QStringLiteral(":/inspector/inspector.css"), QByteArrayLiteral("text/css; charset=utf-8"));
    return api(path, query);
}

InspectorApi::Reply InspectorApi::resource(const QString &name, const QByteArray &contentType) const
{
    QFile file(name);
    Reply reply;
    if (!file.open(QIODevice::ReadOnly)) {
        // Only a broken build gets here: the files are compiled in.
        reply.status = 500;
        reply.contentType = QByteArrayLiteral("text/plain; charset=utf-8");
        reply.body = "missing resource " + name.toUtf8() + '\n';
        return reply;
    }
    reply.contentType = contentType;
    reply.body = file.readAll();
    reply.extraHeaders = pageHeaders;
    return reply;
}

InspectorApi::Reply InspectorApi::api(const QByteArray &path, const QByteArray &rawQuery) const
{
    const QUrlQuery query(QString::fromUtf8(rawQuery));
    if (path == "/api/batches") {
        bool ok = true;
        const QString after = queryValue(query, QStringLiteral("after"));
        const qint64 afterId = after.isEmpty() ? 0 : after.toLongLong(&ok);
        if (!ok)
            return jsonError(400, QStringLiteral("after= needs a post id"));
        QJsonObject list = m_log->listJson(afterId);
        list.insert(QStringLiteral("collectionUrl"), m_collectionUrl);
        return jsonReply(list);
    }
    if (path.startsWith("/api/batches/")) {
        bool ok = false;
        const qint64 id = path.mid(13).toLongLong(&ok);
        QJsonObject detail;
        if (!ok || !m_log->detailJson(id, &detail))
            return jsonError(404, QStringLiteral("no post %1 is kept").arg(QString::fromUtf8(path.mid(13))));
        return jsonReply(detail);
    }
    if (path == "/api/events")
        return jsonReply(m_log->eventsJson(queryValue(query, QStringLiteral("name")),
                                           queryValue(query, QStringLiteral("text"))));
    if (path == "/api/summary")
        return jsonReply(m_log->summaryJson());
    return jsonError(404, QStringLiteral("no such API: %1").arg(QString::fromUtf8(path)));
}
