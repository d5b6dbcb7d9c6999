#ifndef KELZO_SYSTEMPLATFORM_H
#define KELZO_SYSTEMPLATFORM_H

#include "platform.h"

/**
 * The platform the agent was built for: the back-ends of its Qt version (bearer_qt*.cpp,
 * systemfacts_qt*.cpp, windowsversion_*.cpp) and Qt's own clock and position sources. One object
 * for the whole process, never destroyed, so that a probe during static destruction, or a
 * back-end thread still publishing, finds it alive. Only the facade picks it for its logger;
 * everything else is handed the platform it asks.
 */
KelzoPlatform &systemPlatform();

#endif
