#ifndef KELZO_COLLECTOR_REQUESTHANDLER_H
#define KELZO_COLLECTOR_REQUESTHANDLER_H

#include "httprequest.h"
#include "httpresponse.h"

#include <optional>

/**
 * What answers the requests for some paths. The connection asks it twice: once the head is in,
 * whether to go on (a refusal then spares reading a body that would be refused anyway), and once
 * the request is whole, for the answer.
 */
class RequestHandler
{
public:
    virtual ~RequestHandler() = default;

    virtual bool serves(const QByteArray &path) const = 0;

    /// An answer to give on the head alone, or nothing to go on with the request.
    virtual std::optional<HttpResponse> checkHead(const HttpRequest &head) const = 0;

    /// Whether the answer depends on the body; when not, the connection reads past it unkept.
    virtual bool readsBody() const { return false; }

    /// The answer to a whole request; its body is there when readsBody() says so.
    virtual HttpResponse handle(const HttpRequest &request) = 0;

    /**
     * A request for this handler was answered with something other than 200, by checkHead(),
     * handle() or the connection (a malformed chunk, a timeout). @p wholeBody says whether the
     * request's body is all there: read whole and kept, as opposed to never read, cut short or
     * skipped.
     */
    virtual void refused(const HttpRequest &request, const HttpResponse &response, bool wholeBody)
    {
        Q_UNUSED(request)
        Q_UNUSED(response)
        Q_UNUSED(wholeBody)
    }
};

#endif
