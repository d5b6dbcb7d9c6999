/*
 * Reaches the facts provider through the current platform object.
 */
#include "systemfacts.h"

#include "platform.h"

SystemFactsProvider &systemFactsProvider()
{
    return KelzoPlatform::current().systemFacts();
}
