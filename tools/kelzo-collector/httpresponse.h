#ifndef KELZO_COLLECTOR_HTTPRESPONSE_H
#define KELZO_COLLECTOR_HTTPRESPONSE_H

#include <QByteArray>

/// One answer, as a handler gives it; the connection frames it.
struct HttpResponse
{
    int status = 200;
    QByteArray contentType = QByteArrayLiteral("text/plain; charset=utf-8");
    QByteArray body;
    /// Header lines after the framing ones, each ending in CRLF.
    QByteArray extraHeaders;
    /// A plain-text answer's text without its line feed, which a refusal is logged with; empty
    /// for other answers, whose body is logged as it is.
    QByteArray reason;

    /// A plain-text answer: @p text and a line feed, with @p text as the reason.
    static HttpResponse plainText(int status, const QByteArray &text, const QByteArray &extraHeaders = {});

    /// What a refusal is logged with: the reason, or else the body.
    const QByteArray &summary() const { return reason.isEmpty() ? body : reason; }

    /// The whole answer on the wire; the body is left out for a HEAD request (@p withBody false),
    /// its Content-Length is not.
    QByteArray toBytes(bool keepAlive, bool withBody) const;

    static QByteArray reasonPhrase(int status);
};

#endif
