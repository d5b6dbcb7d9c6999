/*
 * Asks the handlers in turn whether they serve a path, and builds the 404 text for one that none
 * claims.
 */
#include "requestrouter.h"

#include "requesthandler.h"

RequestHandler *RequestRouter::handlerFor(const QByteArray &path) const
{
    for (RequestHandler *handler : m_handlers) {
        if (handler->serves(path))
            return handler;
    }
    return nullptr;
}

HttpResponse RequestRouter::notFound(const HttpRequest &request) const
{
    return HttpResponse::plainText(404, "nothing at " + request.path + "; " + m_notFoundHint);
}
