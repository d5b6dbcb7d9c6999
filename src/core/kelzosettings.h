#ifndef KELZO_KELZOSETTINGS_H
#define KELZO_KELZOSETTINGS_H

#include <QString>

#include <atomic>
#include <mutex>

class KelzoPlatform;

/**
 * The host's settings, as the exported accessors read and write them, and the defaults that
 * session start fills in where the host left a text empty. Any member may be called from any
 * thread; none does probe, network or database work.
 *
 * The bool and int settings are relaxed atomics: a reader sees the old or the new value, and no
 * reader needs more. The string settings are copied in and out under `stringsMutex`, so a
 * delivery pass on another thread never reads a text while it is being replaced.
 */
class KelzoSettings
{
public:
    KelzoSettings();
    Q_DISABLE_COPY(KelzoSettings)

    bool getLogEnabled() const { return logEnabled.load(std::memory_order_relaxed); }
    void setLogEnabled(bool value) { logEnabled.store(value, std::memory_order_relaxed); }
    int getContinueSessionSeconds() const { return continueSessionSeconds.load(std::memory_order_relaxed); }
    void setContinueSessionSeconds(int value) { continueSessionSeconds.store(value, std::memory_order_relaxed); }
    bool getUseOfflineStorage() const { return useOfflineStorage.load(std::memory_order_relaxed); }
    void setUseOfflineStorage(bool value) { useOfflineStorage.store(value, std::memory_order_relaxed); }
    bool getFindLocation() const { return findLocation.load(std::memory_order_relaxed); }
    void setFindLocation(bool value) { findLocation.store(value, std::memory_order_relaxed); }
    /// Whether session start fills an empty user id with this installation's random id rather
    /// than the device's digest.
    bool getUseRandomInstallId() const { return useRandomInstallId.load(std::memory_order_relaxed); }
    void setUseRandomInstallId(bool value) { useRandomInstallId.store(value, std::memory_order_relaxed); }

    QString getUserAgent() const;
    void setUserAgent(QString value);
    QString getUserId() const;
    void setUserId(QString value);
    QString getPostURL() const;
    void setPostURL(QString value);
    QString getApplicationType() const;
    void setApplicationType(QString value);
    QString getApplicationChannel() const;
    void setApplicationChannel(QString value);
    QString getApplicationVersion() const;
    void setApplicationVersion(QString value);
    /// The folder of the offline store and of the files beside it; empty: the working directory.
    QString getStoreFolder() const;
    void setStoreFolder(QString value);
    /// The positioning-method choice; no call changes it, so it is read without the lock.
    QString getLocationSource() const { return locationSource; }

    /// Builds the user agent from `platform`'s facts when none is set yet.
    void ensureUserAgent(KelzoPlatform &platform);
    // Session start's defaults: each is stored only if the setting is still empty when it is
    // stored, so that a value the host sets while the default is being worked out stands.
    void fillUserId(const QString &value);
    void fillApplicationVersion(const QString &value);

    /// The settings that session start copies into the profile, read together under one lock.
    struct ForProfile
    {
        QString applicationType;
        QString applicationChannel;
        QString applicationVersion;
        QString userId;
        QString locationSource;
        int continueSessionSeconds = 0;
    };
    ForProfile forProfile() const;

private:
    void fillUserAgent(const QString &value);

    std::atomic<bool> logEnabled{true};
    std::atomic<int> continueSessionSeconds{10};
    std::atomic<bool> useOfflineStorage{true};
    std::atomic<bool> findLocation{true};
    std::atomic<bool> useRandomInstallId{false};
    const QString locationSource;

    // Guards the seven strings below, for the length of one copy or assignment. A leaf lock: it is
    // taken under no lock of the settings and nothing is taken while it is held, so it may be
    // taken under any lock of the agent's.
    mutable std::mutex stringsMutex;
    QString userAgent;
    QString userId;
    QString postURL;
    QString applicationType;
    QString applicationChannel;
    QString applicationVersion;
    QString storeFolder;
};

#endif
