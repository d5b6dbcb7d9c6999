/*
 * Builds an answer as a plain value and turns it into HTTP/1.1 bytes. plainText() derives both the
 * body and the logged reason from one text. toBytes() then writes the status line, with its phrase
 * from reasonPhrase(), the framing headers, the extra headers, a blank line and the body.
 */
#include "httpresponse.h"

HttpResponse HttpResponse::plainText(int status, const QByteArray &text, const QByteArray &extraHeaders)
{
    HttpResponse response;
    response.status = status;
    // Only the body gets the line feed: "no" makes a 3-byte body and a 2-byte reason.
    response.body = text + '\n';
    response.extraHeaders = extraHeaders;
    response.reason = text;
    return response;
}

QByteArray HttpResponse::toBytes(bool keepAlive, bool withBody) const
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    out += "Content-Type: " + contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    out += keepAlive ? QByteArrayLiteral("Connection: keep-alive\r\n") : QByteArrayLiteral("Connection: close\r\n");
    // Goes in unchanged, so a last line without its CRLF would use up the one below and leave the
    // head unclosed.
    out += extraHeaders;
    out += "\r\n";
    if (withBody)
        out += body;
    return out;
}

QByteArray HttpResponse::reasonPhrase(int status)
{
    switch (status) {
    case 200: return QByteArrayLiteral("OK");
    case 400: return QByteArrayLiteral("Bad Request");
    case 404: return QByteArrayLiteral("Not Found");
    case 405: return QByteArrayLiteral("Method Not Allowed");
    case 408: return QByteArrayLiteral("Request Timeout");
    case 411: return QByteArrayLiteral("Length Required");
    case 413: return QByteArrayLiteral("Payload Too Large");
    case 417: return QByteArrayLiteral("Expectation Failed");
    case 431: return QByteArrayLiteral("Request Header Fields Too Large");
    case 500: return QByteArrayLiteral("Internal Server Error");
    case 501: return QByteArrayLiteral("Not Implemented");
    case 503: return QByteArrayLiteral("Service Unavailable");
    case 505: return QByteArrayLiteral("HTTP Version Not Supported");
    // Keeps the status line well formed for a status not listed: 418 gives "418 Error".
    default: return QByteArrayLiteral("Error");
    }
}
