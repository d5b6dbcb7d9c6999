/*
 * Gives the interface's virtual destructor its one out-of-line definition.
 */
#include "platform.h"

KelzoPlatform::~KelzoPlatform() = default;
