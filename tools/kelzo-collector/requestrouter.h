#ifndef KELZO_COLLECTOR_REQUESTROUTER_H
#define KELZO_COLLECTOR_REQUESTROUTER_H

#include "httprequest.h"
#include "httpresponse.h"

#include <QByteArray>
#include <QList>

class RequestHandler;

/// Which handler answers a path: the first added that serves it. The handlers outlive the router.
class RequestRouter
{
public:
    void addHandler(RequestHandler *handler) { m_handlers.append(handler); }
    /// Said to a request for a path that no handler serves, after what it asked for.
    void setNotFoundHint(const QByteArray &hint) { m_notFoundHint = hint; }

    /// The handler for @p path; nullptr when there is none.
    RequestHandler *handlerFor(const QByteArray &path) const;
    HttpResponse notFound(const HttpRequest &request) const;

private:
    QList<RequestHandler *> m_handlers;
    QByteArray m_notFoundHint;
};

#endif
