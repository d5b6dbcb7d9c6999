#include "kelzoposter.h"

#include "kelzologger.h"

#include <exception>

KelzoPoster::KelzoPoster(KelzoLogger *logger, bool postCurrent)
    : QThread(nullptr)
    , logger(logger)
    , postCurrent(postCurrent)
{
}

KelzoPoster::~KelzoPoster() = default;

void KelzoPoster::run()
{
    // An exception leaving a thread's run() ends the host's process. A pass that fails this way
    // (out of memory for a huge batch, say) just ends: its events and rows stay for a later pass.
    try {
        logger->postStoredBatches();
        if (postCurrent)
            logger->postCurrentEvents();
    } catch (const std::exception &) {
    }
    done.store(true, std::memory_order_release);
}
