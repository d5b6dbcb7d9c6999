#ifndef KELZO_COLLECTOR_INSPECTORPAGE_H
#define KELZO_COLLECTOR_INSPECTORPAGE_H

#include "requesthandler.h"

#include <QByteArray>
#include <QString>

/**
 * The inspector page, built into the binary: / (or /index.html) and its script and style beside
 * it. What it shows it reads from InspectorApi.
 */
class InspectorPage : public RequestHandler
{
public:
    bool serves(const QByteArray &path) const override;
    std::optional<HttpResponse> checkHead(const HttpRequest &head) const override;
    HttpResponse handle(const HttpRequest &request) override;

    /// The inspector's parts are read, never written: GET and HEAD only.
    static std::optional<HttpResponse> refuseUnlessRead(const HttpRequest &head);
    /// The header lines of every answer from the inspector's page and API.
    static const QByteArray &securityHeaders();

private:
    static HttpResponse resource(const QString &name, const QByteArray &contentType);
};

#endif
