#ifndef KELZO_KELZOAGENTTESTACCESS_H
#define KELZO_KELZOAGENTTESTACCESS_H

#include "kelzoagent.h"

#include "kelzologger.h"

// Reaches the facade's private members from tests: the process-wide logger and the private
// delivery entry points.
class KelzoAgentTestAccess
{
public:
    static KelzoLogger &logger() { return KelzoAgent::_kelzoLogger; }
    static void postEventsNow(bool postCurrent, bool inBackground)
    {
        KelzoAgent::PostEventsNow(postCurrent, inBackground);
    }
    static void postStoredEventsNow() { KelzoAgent::PostStoredEventsNow(); }
};

#endif
