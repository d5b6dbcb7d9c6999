#include "kelzoposter.h"

#include "kelzologger.h"

KelzoPoster::KelzoPoster(KelzoLogger *logger, bool postCurrent)
    : QThread(nullptr)
    , logger(logger)
    , postCurrent(postCurrent)
{
}

KelzoPoster::~KelzoPoster() = default;

void KelzoPoster::run()
{
    logger->postStoredBatches();
    if (postCurrent)
        logger->postCurrentEvents();
    done.store(true, std::memory_order_release);
}
