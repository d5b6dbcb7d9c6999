#include "bearer.h"
#include "connectionfollowers.h"

#include <QCoreApplication>
#include <QNetworkConfiguration>
#include <QNetworkConfigurationManager>
#include <QThread>

#include <chrono>
#include <future>
#include <mutex>

// Qt 5.15 marks the whole bearer API deprecated (it is gone in Qt 6); this file is its only user.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED

namespace {

BearerAnswer answerFor(const QNetworkConfiguration &configuration)
{
    BearerAnswer answer;
    answer.type = configuration.bearerType();
    // Qt 5's bearerTypeName() is the Qt 4 bearerName(): the platform's name of the bearer.
    if (answer.type == QNetworkConfiguration::Bearer2G)
        answer.name = configuration.bearerTypeName();
    return answer;
}

// Qt's process-wide configuration registry answers defaultConfiguration() under its own mutex,
// the one every recording thread used to queue on. So a manager of our own, on a thread of its
// own, asks it only when the registry says something changed (its poll, QT_BEARER_POLL_TIMEOUT,
// 10 s by default, or a platform notification; the connected signals are what keep the poll
// running) and publishes the answer for the probes to read.
class BearerWatchThread final : public QThread
{
public:
    std::promise<void> firstAnswer;

protected:
    void run() override
    {
        QNetworkConfigurationManager manager;
        const auto refresh = [&manager] {
            systemConnectionFollowers().publish(answerFor(manager.defaultConfiguration()));
        };
        // Connected before the first question, so that no change falls between the two.
        connect(&manager, &QNetworkConfigurationManager::configurationAdded, &manager, refresh);
        connect(&manager, &QNetworkConfigurationManager::configurationRemoved, &manager, refresh);
        connect(&manager, &QNetworkConfigurationManager::configurationChanged, &manager, refresh);
        connect(&manager, &QNetworkConfigurationManager::onlineStateChanged, &manager, refresh);
        connect(&manager, &QNetworkConfigurationManager::updateCompleted, &manager, refresh);
        refresh();
        firstAnswer.set_value();
        exec();
    }
};

std::mutex watchMutex; // guards watchThread; order: after ConnectionFollowers' start lock
BearerWatchThread *watchThread = nullptr;

// Qt drops its registry when the application object goes, and the thread's event loop needs that
// object: the watch ends with it. The answers keep their last value.
void stopBearerWatch()
{
    BearerWatchThread *thread = nullptr;
    {
        std::lock_guard<std::mutex> lock(watchMutex);
        std::swap(thread, watchThread);
    }
    if (!thread)
        return;
    thread->quit();
    thread->wait();
    delete thread;
}

// Unloading the library while the application lives must not leave the thread, or the post
// routine, pointing into unloaded code.
struct WatchUnloadGuard
{
    ~WatchUnloadGuard()
    {
        if (QCoreApplication::instance())
            qRemovePostRoutine(stopBearerWatch);
        stopBearerWatch();
    }
} watchUnloadGuard;

} // namespace

bool startBearerWatch()
{
    if (!QCoreApplication::instance())
        return false;
    auto *thread = new BearerWatchThread;
    std::future<void> firstAnswer = thread->firstAnswer.get_future();
    {
        std::lock_guard<std::mutex> lock(watchMutex);
        watchThread = thread;
    }
    qAddPostRoutine(stopBearerWatch);
    thread->start();
    // The first question loads Qt's bearer plugins, which the first probe has always waited for.
    // A platform that takes longer than this leaves "unknown" until the answer arrives.
    firstAnswer.wait_for(std::chrono::seconds(2));
    return true;
}

BearerAnswer queryBearer()
{
    // A short-lived manager removes its own pending events when it goes.
    const QNetworkConfigurationManager manager;
    return answerFor(manager.defaultConfiguration());
}

QT_WARNING_POP
