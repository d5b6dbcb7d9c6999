#include "kelzoposter.h"

#include "kelzodelivery.h"

#include <exception>

KelzoPoster::KelzoPoster(KelzoDelivery *delivery, bool postCurrent)
    : QThread(nullptr)
    , delivery(delivery)
    , postCurrent(postCurrent)
{
}

KelzoPoster::~KelzoPoster() = default;

void KelzoPoster::run()
{
    // An exception leaving a thread's run() ends the host's process. A pass that fails this way
    // (out of memory for a huge batch, say) just ends: its events and rows stay for a later pass.
    try {
        delivery->runPass(Deadline::none(), postCurrent);
    } catch (const std::exception &) {
    }
    done.store(true, std::memory_order_release);
}
