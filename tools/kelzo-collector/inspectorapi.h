#ifndef KELZO_COLLECTOR_INSPECTORAPI_H
#define KELZO_COLLECTOR_INSPECTORAPI_H

#include "requesthandler.h"

#include <QByteArray>
#include <QString>

class PostLog;

/**
 * The JSON API that the inspector page and scripts read the post log through:
 *
 *   /api/batches[?after=ID] posts newest first, refused ones too
 *   /api/batches/ID         one post: profile, events and raw text
 *   /api/events[?name=N&text=T]  events of the kept batches, filtered
 *   /api/summary            counts per event name and per minute
 */
class InspectorApi : public RequestHandler
{
public:
    explicit InspectorApi(const PostLog *log);

    /// Shown on the page so that a developer sees where to point the agent.
    void setCollectionUrl(const QString &url) { m_collectionUrl = url; }

    bool serves(const QByteArray &path) const override;
    std::optional<HttpResponse> checkHead(const HttpRequest &head) const override;
    HttpResponse handle(const HttpRequest &request) override;

private:
    const PostLog *m_log;
    QString m_collectionUrl;
};

#endif
