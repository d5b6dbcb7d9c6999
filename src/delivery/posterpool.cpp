#include "posterpool.h"

#include "exitguard.h"
#include "kelzoposter.h"

#include <QThread>

#include <algorithm>

PosterPool::PosterPool(KelzoDelivery &delivery)
    : delivery(delivery)
{
    ExitGuard::watch(this);
}

PosterPool::~PosterPool()
{
    close();
    ExitGuard::unwatch(this);
}

void PosterPool::start(bool postCurrent)
{
    if (ExitGuard::processEnding())
        return;
    ExitGuard::beforePosterStarts();
    std::lock_guard<std::mutex> lock(postersMutex);
    // While posters are being stopped (the application object or the owner is going away) no new
    // one starts: the events stay for a later pass.
    if (closing || stoppingFlag.load())
        return;
    // Finished workers are released here rather than through deleteLater, which needs an event
    // loop in the starting thread that a host thread may not run.
    posters.erase(std::remove_if(posters.begin(), posters.end(),
                                 [](const std::unique_ptr<KelzoPoster> &poster) {
                                     if (!poster->passDone())
                                         return false;
                                     poster->wait();
                                     return true;
                                 }),
                  posters.end());
    auto poster = std::make_unique<KelzoPoster>(&delivery, postCurrent);
    poster->start(QThread::InheritPriority);
    posters.push_back(std::move(poster));
}

void PosterPool::waitForAll()
{
    std::vector<std::unique_ptr<KelzoPoster>> running;
    {
        std::lock_guard<std::mutex> lock(postersMutex);
        running.swap(posters);
    }
    for (const std::unique_ptr<KelzoPoster> &poster : running) {
        poster->wait();
        // QThread::wait() synchronises through Qt's own lock; the flag makes the worker's writes
        // visibly happen before the deletion.
        (void)poster->passDone();
    }
}

void PosterPool::stop()
{
    {
        std::lock_guard<std::mutex> lock(postersMutex);
        ++stopRequests;
        stoppingFlag.store(true);
    }
    waitForAll();
    std::lock_guard<std::mutex> lock(postersMutex);
    // Once the owner or the process is going, posts stay refused.
    if (--stopRequests == 0 && !closing && !ExitGuard::processEnding())
        stoppingFlag.store(false);
}

void PosterPool::close()
{
    {
        std::lock_guard<std::mutex> lock(postersMutex);
        closing = true;
    }
    stop();
}
