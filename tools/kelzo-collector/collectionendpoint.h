#ifndef KELZO_COLLECTOR_COLLECTIONENDPOINT_H
#define KELZO_COLLECTOR_COLLECTIONENDPOINT_H

#include "requesthandler.h"

#include <QByteArray>

class BatchRecorder;
class PostLog;

/**
 * The collection path: takes a batch posted to it, checks it strictly, records it and keeps it
 * (refused posts too) for the inspector. Only POST with a framed body within the size limit is
 * read at all.
 */
class CollectionEndpoint : public RequestHandler
{
public:
    /// @p postLog may be null: then nothing is kept for the inspector.
    CollectionEndpoint(const QByteArray &path, qint64 maxBodyBytes, BatchRecorder *recorder, PostLog *postLog);

    bool serves(const QByteArray &path) const override { return path == m_path; }
    std::optional<HttpResponse> checkHead(const HttpRequest &head) const override;
    bool readsBody() const override { return true; }
    HttpResponse handle(const HttpRequest &request) override;
    void refused(const HttpRequest &request, const HttpResponse &response, bool wholeBody) override;

private:
    const QByteArray m_path;
    const qint64 m_maxBodyBytes;
    BatchRecorder *m_recorder;
    PostLog *m_postLog;
};

#endif
