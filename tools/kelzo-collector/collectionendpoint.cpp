/*
 * Answers requests to the collection path in stages: checkHead() judges the head alone, handle()
 * passes the body through parser, recorder and post log, and refused() logs posts that were turned
 * down. The recorder and the post log are not owned and must outlive this object; the recorder
 * must not be null.
 */
#include "collectionendpoint.h"

#include "batchparser.h"
#include "batchrecorder.h"
#include "postlog.h"

#include <QJsonArray>

CollectionEndpoint::CollectionEndpoint(const QByteArray &path, qint64 maxBodyBytes, BatchRecorder *recorder,
                                       PostLog *postLog)
    : m_path(path)
    , m_maxBodyBytes(maxBodyBytes)
    , m_recorder(recorder)
    , m_postLog(postLog)
{
}

// An empty result lets the request go on. A negative length means none was given; a chunked body
// then passes, as there is no number to compare yet.
std::optional<HttpResponse> CollectionEndpoint::checkHead(const HttpRequest &head) const
{
    if (head.method != "POST") {
        return HttpResponse::plainText(405, QByteArrayLiteral("only POST is accepted here"),
                                       QByteArrayLiteral("Allow: POST\r\n"));
    }
    if (head.contentLength < 0 && !head.chunked)
        return HttpResponse::plainText(411, QByteArrayLiteral("a Content-Length or a chunked body is required"));
    // A body of exactly the limit passes. oversizedLength marks a length with no usable number, so
    // the message leaves the number out.
    if (head.contentLength > m_maxBodyBytes) {
        return HttpResponse::plainText(
            413, (head.contentLength == HttpRequest::oversizedLength
                      ? QByteArrayLiteral("the body")
                      : "a body of " + QByteArray::number(head.contentLength) + " bytes")
                + " exceeds the limit of " + QByteArray::number(m_maxBodyBytes) + " bytes");
    }
    return std::nullopt;
}

HttpResponse CollectionEndpoint::handle(const HttpRequest &request)
{
    const BatchParser::Result result = BatchParser::parse(request.body);
    if (!result.ok)
        return HttpResponse::plainText(400, result.error.toUtf8());
    // Recorded before it is logged, so a batch answered with 500 does not enter the log as
    // accepted.
    if (!m_recorder->record(result.batch))
        return HttpResponse::plainText(500, QByteArrayLiteral("the batch could not be written to the JSON-lines file"));
    if (m_postLog)
        m_postLog->addAccepted(result.batch, request.body);
    const int events = result.batch.value(QStringLiteral("Events")).toArray().size();
    return HttpResponse::plainText(200, "accepted " + QByteArray::number(events) + (events == 1 ? " event" : " events"));
}

void CollectionEndpoint::refused(const HttpRequest &request, const HttpResponse &response, bool wholeBody)
{
    // A GET or the like to this path is no post; only a post is worth showing, and of its body
    // only one that was read whole and refused for what it says.
    if (!m_postLog || request.method != "POST")
        return;
    // The size shown is -1 for oversizedLength, else the declared length, else the count in
    // bodyBytes: a declared 500 gives 500 even if less was read.
    const qint64 size = request.contentLength == HttpRequest::oversizedLength ? -1
        : request.contentLength >= 0                                          ? request.contentLength
                                                                              : request.bodyBytes;
    m_postLog->addRefused(response.status, QString::fromUtf8(response.summary()),
                          wholeBody ? request.body : QByteArray(), size);
}
