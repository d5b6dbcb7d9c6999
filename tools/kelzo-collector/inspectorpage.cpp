#include "inspectorpage.h"

#include <QFile>

bool InspectorPage::serves(const QByteArray &path) const
{
    return path == "/" || path == "/index.html" || path == "/inspector.js" || path == "/inspector.css";
}

std::optional<HttpResponse> InspectorPage::checkHead(const HttpRequest &head) const
{
    return refuseUnlessRead(head);
}

HttpResponse InspectorPage::handle(const HttpRequest &request)
{
    if (request.path == "/inspector.js")
        return resource(QStringLiteral(":/inspector/inspector.js"), QByteArrayLiteral("text/javascript; charset=utf-8"));
    if (request.path == "/inspector.css")
        return resource(QStringLiteral(":/inspector/inspector.css"), QByteArrayLiteral("text/css; charset=utf-8"));
    return resource(QStringLiteral(":/inspector/index.html"), QByteArrayLiteral("text/html; charset=utf-8"));
}

std::optional<HttpResponse> InspectorPage::refuseUnlessRead(const HttpRequest &head)
{
    if (head.method == "GET" || head.method == "HEAD")
        return std::nullopt;
    return HttpResponse::plainText(405, QByteArrayLiteral("the inspector answers GET and HEAD only"),
                                   QByteArrayLiteral("Allow: GET, HEAD\r\n"));
}

const QByteArray &InspectorPage::securityHeaders()
{
    // Batch texts are outside input shown on the page: the page itself writes them as text only,
    // and this policy forbids any script or style but the page's own should one slip through anyway.
    static const QByteArray headers = QByteArrayLiteral(
        "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
        "img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Referrer-Policy: no-referrer\r\n"
        "Cache-Control: no-store\r\n");
    return headers;
}

HttpResponse InspectorPage::resource(const QString &name, const QByteArray &contentType)
{
    QFile file(name);
    HttpResponse response;
    if (!file.open(QIODevice::ReadOnly)) {
        // Only a broken build gets here: the files are compiled in.
        response.status = 500;
        response.body = "missing resource " + name.toUtf8() + '\n';
        return response;
    }
    response.contentType = contentType;
    response.body = file.readAll();
    response.extraHeaders = securityHeaders();
    return response;
}
