#ifndef KELZO_KELZOAGENT_P_H
#define KELZO_KELZOAGENT_P_H

// Not part of the public API: never installed, included only by the library's own code and its
// tests.

#include "kelzoagent.h"

#include "kelzologger.h"

#include <QMap>
#include <QString>

// The facade's private side: the process-wide logger behind the static calls, and the entry points
// the public calls forward to, for code that needs them without going through a public overload.
class KelzoAgentPrivate
{
public:
    static KelzoLogger &logger() { return KelzoAgent::_kelzoLogger; }

    static void startSession(const QString &apiKey, const QString &eventValue, const QString &eventDetail,
                             const QMap<QString, QString> &eventParameters)
    {
        KelzoAgent::startSession(apiKey, eventValue, eventDetail, eventParameters);
    }
    static void endSession(bool postNow, const QString &eventValue, const QString &eventDetail,
                           const QMap<QString, QString> &eventParameters)
    {
        KelzoAgent::endSession(postNow, eventValue, eventDetail, eventParameters);
    }
    static void postEventsNow(bool postCurrent, bool inBackground)
    {
        KelzoAgent::PostEventsNow(postCurrent, inBackground);
    }
    static void postStoredEventsNow() { KelzoAgent::PostStoredEventsNow(); }
};

#endif
