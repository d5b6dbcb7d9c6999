#ifndef KELZO_FACADEPLATFORM_H
#define KELZO_FACADEPLATFORM_H

// The facade's logger asks the test's platform for as long as this object lives, and the one it
// asked before afterwards. Made before the test's first call into the agent that should reach
// `platform`, and gone only once the agent's threads have finished with it, so that no thread of
// the agent asks a platform that is being swapped or is gone.

#include "kelzoagent_p.h"
#include "testplatform.h"

class FacadePlatform
{
public:
    explicit FacadePlatform(TestPlatform &platform) : previous(KelzoAgentPrivate::logger().platform())
    {
        KelzoAgentPrivate::logger().usePlatform(platform);
    }
    ~FacadePlatform() { KelzoAgentPrivate::logger().usePlatform(previous); }
    FacadePlatform(const FacadePlatform &) = delete;
    FacadePlatform &operator=(const FacadePlatform &) = delete;

private:
    KelzoPlatform &previous;
};

#endif
