/*
 * Answers device and network queries from a script and logs them. The constructor registers the
 * provider with a TestPlatform; the create methods then hand out Device and Network objects, which
 * share the Lifetime base for counting and logging. Those objects refer back to the provider for
 * their answers, the log and the count, so each of them must be gone before the provider is.
 */
#ifndef KELZO_SCRIPTEDSYSTEMFACTS_H
#define KELZO_SCRIPTEDSYSTEMFACTS_H

// A facts provider whose answers a test scripts, handed to the agent through the test's platform
// (which must outlive it). It records every query and how many information objects are alive, so
// a test can see which queries a probe made and that it released what it created.

#include "systemfacts.h"
#include "testplatform.h"

#include <QStringList>

// By default both kinds of facts are available, the status is the home network and every string is
// null, so a test sets only what it cares about.
struct ScriptedAnswers
{
    // When false, createDeviceFacts() returns null and the strings below are never asked for.
    bool deviceAvailable = true;
    QString imei;
    QString manufacturer;
    QString model;
    QString productName;
    QString operatingSystemVersion;
    QString firmwareVersion;

    bool networkAvailable = true;
    QString networkName;
    QString mobileCountryCode;
    QString mobileNetworkCode;
    NetworkStatus networkStatus = NetworkStatus::HomeNetwork;
};

class ScriptedSystemFacts final : public SystemFactsProvider
{
public:
    explicit ScriptedSystemFacts(TestPlatform &platform, const ScriptedAnswers &answers = ScriptedAnswers())
        : answers(answers), platform(platform)
    {
        // Done in the body, when the members are already initialised, so the platform is never
        // given a half-built provider.
        platform.setSystemFacts(this);
    }
    // Runs before the members are destroyed, so that the platform is not left with the address of
    // a dead object.
    ~ScriptedSystemFacts() override { platform.setSystemFacts(nullptr); }

    // Read at each query, not when an information object is created, so a change made by a test
    // shows in objects that already exist.
    ScriptedAnswers answers;
    QStringList queries;  ///< "device", "network" for each creation, then each query's name
    int liveObjects = 0;  ///< information objects created and not yet destroyed

    std::unique_ptr<DeviceFacts> createDeviceFacts() override
    {
        // Logged before the availability check, so an attempt that yields null is still recorded.
        // Creating a device and asking its IMEI leaves "device", "imei".
        queries << QStringLiteral("device");
        if (!answers.deviceAvailable)
            return nullptr;
        return std::make_unique<Device>(*this);
    }

    std::unique_ptr<NetworkFacts> createNetworkFacts() override
    {
        queries << QStringLiteral("network");
        if (!answers.networkAvailable)
            return nullptr;
        return std::make_unique<Network>(*this);
    }

private:
    // Ties the count to construction and destruction: two objects alive make liveObjects 2, and it
    // is back at 0 once both are gone.
    struct Lifetime
    {
        explicit Lifetime(ScriptedSystemFacts &owner) : owner(owner) { ++owner.liveObjects; }
        ~Lifetime() { --owner.liveObjects; }
        // The logged name is the literal the caller passes, which can differ from the method's:
        // operatingSystemVersion() logs "osVersion".
        QString answer(const char *query, const QString &value) const
        {
            owner.queries << QString::fromLatin1(query);
            return value;
        }
        ScriptedSystemFacts &owner;
    };

    // Inherits the constructor of Lifetime, which is how make_unique can pass the provider and
    // have the object counted.
    struct Device final : DeviceFacts, Lifetime
    {
        using Lifetime::Lifetime;
        QString imei() const override { return answer("imei", owner.answers.imei); }
        QString manufacturer() const override { return answer("manufacturer", owner.answers.manufacturer); }
        QString model() const override { return answer("model", owner.answers.model); }
        QString productName() const override { return answer("productName", owner.answers.productName); }
        QString operatingSystemVersion() const override
        {
            return answer("osVersion", owner.answers.operatingSystemVersion);
        }
        QString firmwareVersion() const override { return answer("firmware", owner.answers.firmwareVersion); }
    };

    struct Network final : NetworkFacts, Lifetime
    {
        using Lifetime::Lifetime;
        QString gsmNetworkName() const override { return answer("networkName", owner.answers.networkName); }
        QString currentMobileCountryCode() const override
        {
            return answer("countryCode", owner.answers.mobileCountryCode);
        }
        QString currentMobileNetworkCode() const override
        {
            return answer("networkCode", owner.answers.mobileNetworkCode);
        }
        NetworkStatus gsmNetworkStatus() const override
        {
            // The status is not a string, so answer() is called for its log entry alone and its
            // result is dropped.
            answer("networkStatus", QString());
            return owner.answers.networkStatus;
        }
    };

    // Kept for the destructor, which has to undo the registration.
    TestPlatform &platform;
};

#endif
