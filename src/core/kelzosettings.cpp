/*
 * Keeps the texts a host may set and supplies defaults for those it left empty. Host calls replace
 * a text unconditionally, while the fill functions store only into an empty one, so a default
 * never overwrites a host's choice. Both go through stringsMutex, and session start then takes its
 * values out together with forProfile().
 */
#include "kelzosettings.h"

#include "useragent.h"

#ifndef KELZO_DEFAULT_POST_URL
#error "KELZO_DEFAULT_POST_URL comes from the build (src/CMakeLists.txt)"
#endif

// The const locationSource gets its value only here. KELZO_DEFAULT_POST_URL has to expand to a
// string literal, as QStringLiteral accepts nothing else.
KelzoSettings::KelzoSettings()
    : locationSource(QStringLiteral("GPS"))
    , postURL(QStringLiteral(KELZO_DEFAULT_POST_URL))
    , applicationType(QStringLiteral(""))
    , applicationChannel(QStringLiteral(""))
{
}

// The getter's copy is complete before the guard releases the mutex, so callers own their text.
// Use this only for fields that stringsMutex guards.
#define KELZO_STRING_SETTING(Getter, Setter, field)                                                \
    QString KelzoSettings::Getter() const                                                          \
    {                                                                                              \
        std::lock_guard<std::mutex> lock(stringsMutex);                                            \
        return field;                                                                              \
    }                                                                                              \
    void KelzoSettings::Setter(QString value)                                                      \
    {                                                                                              \
        std::lock_guard<std::mutex> lock(stringsMutex);                                            \
        field = std::move(value);                                                                  \
    }

KELZO_STRING_SETTING(getUserAgent, setUserAgent, userAgent)
KELZO_STRING_SETTING(getUserId, setUserId, userId)
KELZO_STRING_SETTING(getPostURL, setPostURL, postURL)
KELZO_STRING_SETTING(getApplicationType, setApplicationType, applicationType)
KELZO_STRING_SETTING(getApplicationChannel, setApplicationChannel, applicationChannel)
KELZO_STRING_SETTING(getApplicationVersion, setApplicationVersion, applicationVersion)
KELZO_STRING_SETTING(getStoreFolder, setStoreFolder, storeFolder)

#undef KELZO_STRING_SETTING

void KelzoSettings::ensureUserAgent(KelzoPlatform &platform)
{
    if (!getUserAgent().isEmpty())
        return;
    // Built outside the lock: the probes behind it may take a while.
    fillUserAgent(buildUserAgent(platform));
}

namespace {

// Test and store share one lock, so of two racing fills the first wins: filling an empty field
// with "1.2" and then "2.0" leaves "1.2".
void fillIfEmpty(std::mutex &mutex, QString &field, const QString &value)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (field.isEmpty())
        field = value;
}

} // namespace

void KelzoSettings::fillUserAgent(const QString &value)
{
    fillIfEmpty(stringsMutex, userAgent, value);
}

// If the host sets the id back to empty, the next fill takes effect again.
void KelzoSettings::fillUserId(const QString &value)
{
    fillIfEmpty(stringsMutex, userId, value);
}

void KelzoSettings::fillApplicationVersion(const QString &value)
{
    fillIfEmpty(stringsMutex, applicationVersion, value);
}

KelzoSettings::ForProfile KelzoSettings::forProfile() const
{
    ForProfile values;
    values.locationSource = locationSource;
    values.continueSessionSeconds = getContinueSessionSeconds();
    // The two values above need no lock, being const and atomic. Below, the fields are read
    // directly because a getter would lock this same non-recursive mutex again and deadlock.
    std::lock_guard<std::mutex> lock(stringsMutex);
    values.applicationType = applicationType;
    values.applicationChannel = applicationChannel;
    values.applicationVersion = applicationVersion;
    values.userId = userId;
    return values;
}
