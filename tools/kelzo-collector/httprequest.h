#ifndef KELZO_COLLECTOR_HTTPREQUEST_H
#define KELZO_COLLECTOR_HTTPREQUEST_H

#include <QByteArray>
#include <QList>
#include <QPair>

#include <limits>

/// One request as HttpRequestParser reads it: the head, and the body once it is read.
struct HttpRequest
{
    /// Stands for a Content-Length too long to be a number: always over any limit.
    static constexpr qint64 oversizedLength = std::numeric_limits<qint64>::max();

    QByteArray method;
    QByteArray target;                             ///< as the request line has it
    QByteArray path;                               ///< of the target, still percent-encoded
    QByteArray query;                              ///< after the '?', still percent-encoded
    bool http10 = false;
    QList<QPair<QByteArray, QByteArray>> headers;  ///< names in lower case
    qint64 contentLength = -1;                     ///< -1 when absent
    bool chunked = false;
    bool closeRequested = false;
    bool keepAliveRequested = false;
    bool expectContinue = false;

    QByteArray body;                               ///< what is read of the body, when it is kept
    qint64 bodyBytes = 0;                          ///< body bytes read so far, kept or skipped

    bool hasBody() const { return chunked || contentLength > 0; }
};

#endif
