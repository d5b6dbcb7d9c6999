#include "systemfacts.h"

#include <atomic>

namespace {
std::atomic<SystemFactsProvider *> testProvider{nullptr};
}

SystemFactsProvider &systemFactsProvider()
{
    if (SystemFactsProvider *provider = testProvider.load(std::memory_order_acquire))
        return *provider;
    return platformSystemFactsProvider();
}

void setSystemFactsProviderForTesting(SystemFactsProvider *provider)
{
    testProvider.store(provider, std::memory_order_release);
}
