#ifndef KELZO_COLLECTOR_INSPECTORAPI_H
#define KELZO_COLLECTOR_INSPECTORAPI_H

#include <QByteArray>
#include <QString>

class PostLog;

/**
 * What the collector serves besides the collection path: the inspector page, built into the
 * binary, and the JSON API that the page and scripts read the post log through.
 *
 *   /                       the page (its script and style beside it)
 *   /api/batches[?after=ID] posts newest first, refused ones too
 *   /api/batches/ID         one post: profile, events and raw text
 *   /api/events[?name=N&text=T]  events of the kept batches, filtered
 *   /api/summary            counts per event name and per minute
 */
class InspectorApi
{
public:
    struct Reply
    {
        int status = 200;
        QByteArray contentType;
        QByteArray body;
        QByteArray extraHeaders;
    };

    explicit InspectorApi(const PostLog *log);

    /// Shown on the page so that a developer sees where to point the agent.
    void setCollectionUrl(const QString &url) { m_collectionUrl = url; }

    bool serves(const QByteArray &path) const;
    /// The answer to a GET of @p path with the (still percent-encoded) @p query.
    Reply answer(const QByteArray &path, const QByteArray &query) const;

private:
    Reply resource(const QString &name, const QByteArray &contentType) const;
    Reply api(const QByteArray &path, const QByteArray &query) const;

    const PostLog *m_log;
    QString m_collectionUrl;
};

#endif
