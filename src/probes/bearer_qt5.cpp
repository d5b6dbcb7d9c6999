#include "bearer.h"

#include <QCoreApplication>
#include <QNetworkConfiguration>
#include <QNetworkConfigurationManager>

#include <atomic>

// Qt 5.15 marks the whole bearer API deprecated (it is gone in Qt 6); this file is its only user.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED

namespace {

std::atomic<BearerFunction> bearerOverride{nullptr};

// With no network session open (a fresh QNetworkAccessManager never has one),
// QNetworkAccessManager::activeConfiguration() is QNetworkConfigurationManager::
// defaultConfiguration(), and that only asks Qt's process-wide configuration registry, under the
// registry's own mutex, for its current answer. So one shared manager gives every probe the same
// live answer as a manager per probe, at a fraction of the cost (no QObject, no signal
// connections, no polling switch per probe).
//
// The manager relays the registry's change signals through queued events, so it must live on a
// thread that runs an event loop for as long as the process: the application's thread, not the
// host thread that happened to record first and may end. It is never deleted: recording threads
// may still probe while statics are torn down, and Qt drops the registry itself at application
// exit, after which defaultConfiguration() answers an invalid configuration ("unknown" bearer).
// Keeping one manager alive also keeps Qt polling the platform (QT_BEARER_POLL_TIMEOUT, 10 s by
// default), which is what keeps the registry's answer current.
QNetworkConfigurationManager *sharedManager(QCoreApplication *application)
{
    static QNetworkConfigurationManager *const manager = [application] {
        auto *created = new QNetworkConfigurationManager;
        created->moveToThread(application->thread());
        return created;
    }();
    return manager;
}

BearerAnswer answerFor(const QNetworkConfiguration &configuration, bool withName)
{
    BearerAnswer answer;
    answer.type = configuration.bearerType();
    // Qt 5's bearerTypeName() is the Qt 4 bearerName(): the platform's name of the bearer.
    if (withName && answer.type == QNetworkConfiguration::Bearer2G)
        answer.name = configuration.bearerTypeName();
    return answer;
}

BearerAnswer platformBearer(bool withName)
{
    if (QCoreApplication *application = QCoreApplication::instance())
        return answerFor(sharedManager(application)->defaultConfiguration(), withName);

    // Without an application object there is no long-lived thread to park a shared manager on;
    // a short-lived one removes its own pending events when it goes.
    const QNetworkConfigurationManager manager;
    return answerFor(manager.defaultConfiguration(), withName);
}

} // namespace

BearerAnswer activeBearer(bool withName)
{
    if (const BearerFunction function = bearerOverride.load(std::memory_order_relaxed))
        return function(withName);
    return platformBearer(withName);
}

void setBearerFunctionForTesting(BearerFunction function)
{
    bearerOverride.store(function, std::memory_order_relaxed);
}

QT_WARNING_POP
