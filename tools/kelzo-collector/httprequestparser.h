#ifndef KELZO_COLLECTOR_HTTPREQUESTPARSER_H
#define KELZO_COLLECTOR_HTTPREQUESTPARSER_H

#include "httprequest.h"

#include <QByteArray>

/**
 * Reads HTTP/1.1 requests from bytes as they arrive, in any split: the head, then a body framed by
 * its Content-Length or in chunked transfer coding, then the next request after it. It knows no
 * socket and no clock; whoever feeds it decides, between head and body, whether the body is read
 * (kept or skipped) at all.
 *
 * A request that cannot be read is a failure with the status to answer it with; after a failure
 * the bytes that follow cannot be framed, and nothing more is read.
 */
class HttpRequestParser
{
public:
    enum class Progress {
        NeedMore,     ///< the bytes so far end inside a head or body, or the caller's move is due
        HeadComplete, ///< request() has the head: call readBody() or, for no body, nextRequest()
        BodyComplete, ///< request() has the body (when kept): call nextRequest() for the next one
        Failed,       ///< errorStatus() and errorReason() say why
    };
    enum class Body { Keep, Skip };

    /// @p maxHeadBytes bounds a head and a trailer section each, @p maxBodyBytes a chunked body (a
    /// Content-Length body is bounded by whoever decides to read it).
    HttpRequestParser(int maxHeadBytes, qint64 maxBodyBytes);

    void append(const QByteArray &data) { m_buffer += data; }
    /// Reads as far as the bytes appended so far go, up to the next step.
    Progress parse();

    /// After HeadComplete: goes on to the body, keeping it in request().body or only counting it.
    void readBody(Body body);
    /// After BodyComplete, or after HeadComplete for a request without a body: forgets the request
    /// and goes on to the next head.
    void nextRequest();
    /// Gives back the memory of the buffered bytes and of the body: the connection is closing.
    void clear();

    /// The request being read; after a failure in the head, what was read of it before.
    const HttpRequest &request() const { return m_request; }
    int errorStatus() const { return m_errorStatus; }
    const QByteArray &errorReason() const { return m_errorReason; }

    /// Whether bytes are waiting that belong to no finished step (blank lines before a head are
    /// dropped as they are reached).
    bool hasBufferedBytes() const { return !m_buffer.isEmpty(); }
    /// Whether the body's data is all read since readBody(); a chunked body's trailer may be
    /// missing still.
    bool bodyDataComplete() const;

private:
    enum class Phase { Head, HeadDone, Body, BodyDone, Failed };
    enum class ChunkState { Size, Data, DataEnd, Trailer };

    Progress takeHead();
    Progress takeChunked();
    Progress takeData();
    Progress fail(int status, const QByteArray &reason);

    const int m_maxHeadBytes;
    const qint64 m_maxBodyBytes;

    Phase m_phase = Phase::Head;
    QByteArray m_buffer;
    int m_headScanFrom = 0;
    HttpRequest m_request;
    bool m_readingBody = false;
    bool m_keepBody = false;
    qint64 m_bodyRemaining = 0; ///< of the Content-Length body, or of the current chunk
    ChunkState m_chunkState = ChunkState::Size;
    int m_trailerBytes = 0;
    int m_errorStatus = 0;
    QByteArray m_errorReason;
};

#endif
