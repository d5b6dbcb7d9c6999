/*
 * Lends the pool's pass loop a thread.
 */
#include "kelzoposter.h"

#include "posterpool.h"

KelzoPoster::KelzoPoster(PosterPool *pool)
    : QThread(nullptr)
    , pool(pool)
{
}

KelzoPoster::~KelzoPoster() = default;

void KelzoPoster::run()
{
    // The pool's working is already false when this returns.
    pool->runRequestedPasses();
}
