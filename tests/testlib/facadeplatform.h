#ifndef KELZO_FACADEPLATFORM_H
#define KELZO_FACADEPLATFORM_H

// The facade's logger asks the test's platform for as long as this object lives, and the
// system's again afterwards. Made before the test's first call into the agent, and gone only
// after its last, so that no thread of the agent asks a platform that is being swapped.

#include "kelzoagenttestaccess.h"
#include "systemplatform.h"
#include "testplatform.h"

class FacadePlatform
{
public:
    explicit FacadePlatform(TestPlatform &platform) { KelzoAgentTestAccess::logger().usePlatform(platform); }
    ~FacadePlatform() { KelzoAgentTestAccess::logger().usePlatform(systemPlatform()); }
    FacadePlatform(const FacadePlatform &) = delete;
    FacadePlatform &operator=(const FacadePlatform &) = delete;
};

#endif
