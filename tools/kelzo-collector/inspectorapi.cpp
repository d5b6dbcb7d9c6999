/*
 * Answers the inspector's JSON requests from the post log, which it reads through a const pointer
 * and does not own. handle() picks the answer by path, decodes the query values, and wraps the
 * log's object, or an error object, with jsonReply(), so both kinds of answer carry the same
 * content type and security headers.
 */
#include "inspectorapi.h"

#include "inspectorpage.h"
#include "postlog.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QUrlQuery>

namespace {

HttpResponse jsonReply(const QJsonObject &object, int status = 200)
{
    HttpResponse response;
    response.status = status;
    response.contentType = QByteArrayLiteral("application/json; charset=utf-8");
    response.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    response.extraHeaders = InspectorPage::securityHeaders();
    return response;
}

HttpResponse jsonError(int status, const QString &message)
{
    return jsonReply(QJsonObject{{QStringLiteral("error"), message}}, status);
}

QString queryValue(const QUrlQuery &query, const QString &key)
{
    // A missing key gives an empty string, the same as an empty value, which the log's filters
    // take as no filter. FullyDecoded turns "%20" into a space.
    return query.queryItemValue(key, QUrl::FullyDecoded);
}

} // namespace

InspectorApi::InspectorApi(const PostLog *log)
    : m_log(log)
{
}

bool InspectorApi::serves(const QByteArray &path) const
{
    return path == "/api" || path.startsWith("/api/");
}

std::optional<HttpResponse> InspectorApi::checkHead(const HttpRequest &head) const
{
    return InspectorPage::refuseUnlessRead(head);
}

HttpResponse InspectorApi::handle(const HttpRequest &request)
{
    const QByteArray &path = request.path;
    const QUrlQuery query(QString::fromUtf8(request.query));
    if (path == "/api/batches") {
        bool ok = true;
        const QString after = queryValue(query, QStringLiteral("after"));
        // Post ids start at 1, so 0 lists every post kept. An absent after= skips the conversion,
        // which is why ok starts out true.
        const qint64 afterId = after.isEmpty() ? 0 : after.toLongLong(&ok);
        if (!ok)
            return jsonError(400, QStringLiteral("after= needs a post id"));
        QJsonObject list = m_log->listJson(afterId);
        list.insert(QStringLiteral("collectionUrl"), m_collectionUrl);
        return jsonReply(list);
    }
    if (path.startsWith("/api/batches/")) {
        bool ok = false;
        // "/api/batches/" is 13 characters long, so "/api/batches/42" leaves "42". An empty or
        // non-numeric rest clears ok and ends in the same 404 as an id no longer kept.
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
