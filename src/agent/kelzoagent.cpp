/*
 * Gives the host static calls that all work on the one process-wide KelzoLogger. The shorter
 * overloads fill in what the caller left out and pass on to the fullest form of their family,
 * which does the work. Custom and fixed-name events go through recordNamed(), errors go straight
 * to the logger, and session start and end record their event before they turn to delivery.
 * Recorded events wait in the logger until PostEvents() or a session end takes them up. The
 * settings calls write to the logger's settings object, from which later recordings, posts and
 * session starts read.
 */
#include "kelzoagent.h"

#include "kelzologger.h"
#include "wireformat.h"

#include <exception>

using Parameters = QMap<QString, QString>;

// Constructed during the library's static initialisation; it copies only literals and the system
// platform, which is made on first use, so no other global of the library has to exist first.
// The one place that picks the platform the agent runs on.
KelzoLogger KelzoAgent::_kelzoLogger(systemPlatform());

KelzoAgent::KelzoAgent() = default;
KelzoAgent::~KelzoAgent() = default;

namespace {

// Records one event of a fixed-name family; a std::exception raised while recording is dropped.
void recordNamed(KelzoLogger &logger, const QString &name, QString eventValue, QString eventDetail,
                 Parameters eventParameters, const QString &videoType = QString())
{
    // The try also covers the change to the map, so that a failed allocation there costs the event
    // and not the host's call. Unlike onError() and onStartSession(), the failure is not recorded
    // as an internal error; the event is simply missing.
    try {
        // An empty videoType marks an event that is not a video, and its map passes through
        // untouched. Otherwise QMap::insert replaces an entry of the same name: a host map with
        // "KZO_VIDEOTYPE" = "x" given to onLiveVideoStart() goes out with "LIVE". The map is this
        // function's own copy, so the host's stays as it was.
        if (!videoType.isEmpty())
            eventParameters.insert(KelzoWire::videoType(), videoType);
        // This has to follow the insert, since the map is given away here and must not be used
        // afterwards.
        logger.logNamedEvent(name, std::move(eventValue), std::move(eventDetail),
                             std::move(eventParameters));
    } catch (const std::exception &) {
    }
}

} // namespace

// Session calls

void KelzoAgent::onStartSession(QString apiKey)
{
    // With four arguments the call can match only the fullest overload, so the short forms cannot
    // call themselves. An empty key is passed on unchecked, because the fullest form tests it for
    // all of them.
    onStartSession(std::move(apiKey), QString(), QString(), Parameters());
}

void KelzoAgent::onStartSession(QString apiKey, QMap<QString, QString> eventParameters)
{
    onStartSession(std::move(apiKey), QString(), QString(), std::move(eventParameters));
}

void KelzoAgent::onStartSession(QString apiKey, QString eventValue, QString eventDetail)
{
    onStartSession(std::move(apiKey), std::move(eventValue), std::move(eventDetail), Parameters());
}

void KelzoAgent::onStartSession(QString apiKey, QString eventValue, QString eventDetail,
                                QMap<QString, QString> eventParameters)
{
    // Tested before anything else, so that an empty key leaves the settings, the profile and the
    // event list as they were. The thrown value is a string literal, not a std::exception: a host
    // has to catch const char *, and a handler for std::exception does not see it.
    if (apiKey.isEmpty())
        throw "Api key not specified";
    // Done before startSession(), whose last step starts a background pass that may post at once
    // and needs the user agent for its requests.
    _kelzoLogger.settings().ensureUserAgent(_kelzoLogger.platform());
    // A failure in any step skips the steps after it: if initializeProfile() throws, no start
    // event is recorded and no stored batch is posted, but the host's call still returns normally.
    try {
        startSession(std::move(apiKey), std::move(eventValue), std::move(eventDetail),
                     std::move(eventParameters));
    } catch (const std::exception &exception) {
        // Leaves a trace of the failed start among the events, as the host itself is told nothing.
        _kelzoLogger.logInternalError(exception);
    }
}

void KelzoAgent::startSession(QString apiKey, QString eventValue, QString eventDetail,
                              QMap<QString, QString> eventParameters)
{
    // The profile comes first: it takes in the key and the current settings, and the batches built
    // from then on carry it.
    _kelzoLogger.initializeProfile(std::move(apiKey));
    _kelzoLogger.logSessionStart(std::move(eventValue), std::move(eventDetail),
                                 std::move(eventParameters));
    // With postCurrent false the pass takes the stored batches alone. The start event just
    // recorded stays in memory, so a start followed by PostEvents() sends it with that second
    // call.
    PostEventsNow(false, true);
}

// Has no handler of its own; a std::exception goes up to onEndSession(), which drops it.
void KelzoAgent::endSession(bool postNow, QString eventValue, QString eventDetail,
                            QMap<QString, QString> eventParameters)
{
    // Recorded before the delivery step, so that the batch stored or posted there includes the end
    // event. If this throws, the delivery step is skipped and the earlier events are neither
    // stored nor posted by this call.
    _kelzoLogger.logSessionEnd(std::move(eventValue), std::move(eventDetail),
                               std::move(eventParameters));
    _kelzoLogger.delivery().endSession(postNow);
}

void KelzoAgent::onEndSession()
{
    // Storing, not posting, is the default for a session end, so that closing the application does
    // not wait for the network.
    onEndSession(false, QString(), QString(), Parameters());
}

void KelzoAgent::onEndSession(bool postNow)
{
    onEndSession(postNow, QString(), QString(), Parameters());
}

void KelzoAgent::onEndSession(bool postNow, QMap<QString, QString> eventParameters)
{
    onEndSession(postNow, QString(), QString(), std::move(eventParameters));
}

void KelzoAgent::onEndSession(bool postNow, QString eventValue, QString eventDetail)
{
    onEndSession(postNow, std::move(eventValue), std::move(eventDetail), Parameters());
}

void KelzoAgent::onEndSession(bool postNow, QString eventValue, QString eventDetail,
                              QMap<QString, QString> eventParameters)
{
    // Swallows the failure without recording it, unlike onStartSession().
    try {
        endSession(postNow, std::move(eventValue), std::move(eventDetail), std::move(eventParameters));
    } catch (const std::exception &) {
    }
}

// Event-reporting calls

void KelzoAgent::onEvent(QString eventName)
{
    onEvent(std::move(eventName), QString(), QString(), Parameters());
}

void KelzoAgent::onEvent(QString eventName, QString eventValue)
{
    onEvent(std::move(eventName), std::move(eventValue), QString(), Parameters());
}

void KelzoAgent::onEvent(QString eventName, QString eventValue, QString eventDetail)
{
    onEvent(std::move(eventName), std::move(eventValue), std::move(eventDetail), Parameters());
}

// The detail differs between overloads: onEvent("Order", "espresso") records an empty detail,
// while the same call with a map records " ". The map forms of the other event families keep the
// detail empty, so they cannot serve as a pattern for this one.
void KelzoAgent::onEvent(QString eventName, QString eventValue, QMap<QString, QString> eventParameters)
{
    // This overload records a detail of one space, not the empty text.
    onEvent(std::move(eventName), std::move(eventValue), QStringLiteral(" "), std::move(eventParameters));
}

void KelzoAgent::onEvent(QString eventName, QString eventValue, QString eventDetail,
                         QMap<QString, QString> eventParameters)
{
    // The name is not moved because recordNamed() takes it by reference. No video type is given,
    // so a "KZO_VIDEOTYPE" entry set by the host on a custom event is kept.
    recordNamed(_kelzoLogger, eventName, std::move(eventValue), std::move(eventDetail),
                std::move(eventParameters));
}

void KelzoAgent::onPageView()
{
    onPageView(QString(), QString(), Parameters());
}

void KelzoAgent::onPageView(QString eventValue)
{
    onPageView(std::move(eventValue), QString(), Parameters());
}

void KelzoAgent::onPageView(QString eventValue, QMap<QString, QString> eventParameters)
{
    onPageView(std::move(eventValue), QString(), std::move(eventParameters));
}

void KelzoAgent::onPageView(QString eventValue, QString eventDetail)
{
    onPageView(std::move(eventValue), std::move(eventDetail), Parameters());
}

void KelzoAgent::onPageView(QString eventValue, QString eventDetail, QMap<QString, QString> eventParameters)
{
    recordNamed(_kelzoLogger, KelzoWire::pageView(), std::move(eventValue), std::move(eventDetail),
                std::move(eventParameters));
}

void KelzoAgent::onSearch()
{
    onSearch(QString(), QString(), Parameters());
}

void KelzoAgent::onSearch(QString eventValue)
{
    onSearch(std::move(eventValue), QString(), Parameters());
}

void KelzoAgent::onSearch(QString eventValue, QMap<QString, QString> eventParameters)
{
    onSearch(std::move(eventValue), QString(), std::move(eventParameters));
}

void KelzoAgent::onSearch(QString eventValue, QString eventDetail)
{
    onSearch(std::move(eventValue), std::move(eventDetail), Parameters());
}

void KelzoAgent::onSearch(QString eventValue, QString eventDetail, QMap<QString, QString> eventParameters)
{
    recordNamed(_kelzoLogger, KelzoWire::search(), std::move(eventValue), std::move(eventDetail),
                std::move(eventParameters));
}

void KelzoAgent::onIdle()
{
    onIdle(QString(), QString(), Parameters());
}

void KelzoAgent::onIdle(QString eventValue)
{
    onIdle(std::move(eventValue), QString(), Parameters());
}

void KelzoAgent::onIdle(QString eventValue, QMap<QString, QString> eventParameters)
{
    onIdle(std::move(eventValue), QString(), std::move(eventParameters));
}

void KelzoAgent::onIdle(QString eventValue, QString eventDetail)
{
    onIdle(std::move(eventValue), std::move(eventDetail), Parameters());
}

void KelzoAgent::onIdle(QString eventValue, QString eventDetail, QMap<QString, QString> eventParameters)
{
    // Idle and resume are two independent events; no state links them here, so two idles in a row,
    // or a resume without an idle, are each recorded as they come.
    recordNamed(_kelzoLogger, KelzoWire::idleStart(), std::move(eventValue), std::move(eventDetail),
                std::move(eventParameters));
}

void KelzoAgent::onResume()
{
    onResume(QString(), QString(), Parameters());
}

void KelzoAgent::onResume(QString eventValue)
{
    onResume(std::move(eventValue), QString(), Parameters());
}

void KelzoAgent::onResume(QString eventValue, QMap<QString, QString> eventParameters)
{
    onResume(std::move(eventValue), QString(), std::move(eventParameters));
}

void KelzoAgent::onResume(QString eventValue, QString eventDetail)
{
    onResume(std::move(eventValue), std::move(eventDetail), Parameters());
}

void KelzoAgent::onResume(QString eventValue, QString eventDetail, QMap<QString, QString> eventParameters)
{
    recordNamed(_kelzoLogger, KelzoWire::idleEnd(), std::move(eventValue), std::move(eventDetail),
                std::move(eventParameters));
}

void KelzoAgent::onDemandVideoStart()
{
    onDemandVideoStart(QString(), QString(), Parameters());
}

void KelzoAgent::onDemandVideoStart(QString eventValue)
{
    onDemandVideoStart(std::move(eventValue), QString(), Parameters());
}

void KelzoAgent::onDemandVideoStart(QString eventValue, QMap<QString, QString> eventParameters)
{
    onDemandVideoStart(std::move(eventValue), QString(), std::move(eventParameters));
}

void KelzoAgent::onDemandVideoStart(QString eventValue, QString eventDetail)
{
    onDemandVideoStart(std::move(eventValue), std::move(eventDetail), Parameters());
}

void KelzoAgent::onDemandVideoStart(QString eventValue, QString eventDetail, QMap<QString, QString> eventParameters)
{
    // On-demand and live videos share the start and stop event names. Only the video type passed
    // as the last argument tells them apart, so it must stay in all four fullest forms.
    recordNamed(_kelzoLogger, KelzoWire::videoStart(), std::move(eventValue), std::move(eventDetail),
                std::move(eventParameters), KelzoWire::videoOnDemand());
}

void KelzoAgent::onDemandVideoStop()
{
    onDemandVideoStop(QString(), QString(), Parameters());
}

void KelzoAgent::onDemandVideoStop(QString eventValue)
{
    onDemandVideoStop(std::move(eventValue), QString(), Parameters());
}

void KelzoAgent::onDemandVideoStop(QString eventValue, QMap<QString, QString> eventParameters)
{
    onDemandVideoStop(std::move(eventValue), QString(), std::move(eventParameters));
}

void KelzoAgent::onDemandVideoStop(QString eventValue, QString eventDetail)
{
    onDemandVideoStop(std::move(eventValue), std::move(eventDetail), Parameters());
}

void KelzoAgent::onDemandVideoStop(QString eventValue, QString eventDetail, QMap<QString, QString> eventParameters)
{
    recordNamed(_kelzoLogger, KelzoWire::videoStop(), std::move(eventValue), std::move(eventDetail),
                std::move(eventParameters), KelzoWire::videoOnDemand());
}

void KelzoAgent::onLiveVideoStart()
{
    onLiveVideoStart(QString(), QString(), Parameters());
}

void KelzoAgent::onLiveVideoStart(QString eventValue)
{
    onLiveVideoStart(std::move(eventValue), QString(), Parameters());
}

void KelzoAgent::onLiveVideoStart(QString eventValue, QMap<QString, QString> eventParameters)
{
    onLiveVideoStart(std::move(eventValue), QString(), std::move(eventParameters));
}

void KelzoAgent::onLiveVideoStart(QString eventValue, QString eventDetail)
{
    onLiveVideoStart(std::move(eventValue), std::move(eventDetail), Parameters());
}

void KelzoAgent::onLiveVideoStart(QString eventValue, QString eventDetail, QMap<QString, QString> eventParameters)
{
    // Same event name as onDemandVideoStart(), with the live type instead.
    recordNamed(_kelzoLogger, KelzoWire::videoStart(), std::move(eventValue), std::move(eventDetail),
                std::move(eventParameters), KelzoWire::videoLive());
}

void KelzoAgent::onLiveVideoStop()
{
    onLiveVideoStop(QString(), QString(), Parameters());
}

void KelzoAgent::onLiveVideoStop(QString eventValue)
{
    onLiveVideoStop(std::move(eventValue), QString(), Parameters());
}

void KelzoAgent::onLiveVideoStop(QString eventValue, QMap<QString, QString> eventParameters)
{
    onLiveVideoStop(std::move(eventValue), QString(), std::move(eventParameters));
}

void KelzoAgent::onLiveVideoStop(QString eventValue, QString eventDetail)
{
    onLiveVideoStop(std::move(eventValue), std::move(eventDetail), Parameters());
}

void KelzoAgent::onLiveVideoStop(QString eventValue, QString eventDetail, QMap<QString, QString> eventParameters)
{
    recordNamed(_kelzoLogger, KelzoWire::videoStop(), std::move(eventValue), std::move(eventDetail),
                std::move(eventParameters), KelzoWire::videoLive());
}

void KelzoAgent::onError()
{
    // An empty error id is accepted and still records an error event; no form of onError() tests
    // it.
    onError(QString(), QString(), QString(), Parameters());
}

void KelzoAgent::onError(QString errorId)
{
    onError(std::move(errorId), QString(), QString(), Parameters());
}

void KelzoAgent::onError(QString errorId, QMap<QString, QString> eventParameters)
{
    onError(std::move(errorId), QString(), QString(), std::move(eventParameters));
}

void KelzoAgent::onError(QString errorId, QString eventValue, QString eventDetail)
{
    onError(std::move(errorId), std::move(eventValue), std::move(eventDetail), Parameters());
}

void KelzoAgent::onError(QString errorId, QString eventValue, QString eventDetail,
                         QMap<QString, QString> eventParameters)
{
    // Errors bypass recordNamed(), since they carry an id and have their own logger call. A
    // failure here is recorded as an internal error instead of being dropped.
    try {
        _kelzoLogger.logError(std::move(errorId), std::move(eventValue), std::move(eventDetail),
                              std::move(eventParameters));
    } catch (const std::exception &exception) {
        _kelzoLogger.logInternalError(exception);
    }
}

// Settings

void KelzoAgent::setLogEnabled(bool enabled) { _kelzoLogger.settings().setLogEnabled(enabled); }
// The getters and setters keep no copy here: each goes to the shared settings object, so a getter
// also shows what a session start has filled in.
bool KelzoAgent::getLogEnabled() { return _kelzoLogger.settings().getLogEnabled(); }
void KelzoAgent::setContinueSessionSeconds(int seconds) { _kelzoLogger.settings().setContinueSessionSeconds(seconds); }
int KelzoAgent::getContinueSessionSeconds() { return _kelzoLogger.settings().getContinueSessionSeconds(); }
void KelzoAgent::setUseOfflineStorage(bool enabled) { _kelzoLogger.settings().setUseOfflineStorage(enabled); }
bool KelzoAgent::getUseOfflineStorage() { return _kelzoLogger.settings().getUseOfflineStorage(); }
void KelzoAgent::setFindLocation(bool enabled) { _kelzoLogger.settings().setFindLocation(enabled); }
bool KelzoAgent::getFindLocation() { return _kelzoLogger.settings().getFindLocation(); }
void KelzoAgent::setPostURL(QString url) { _kelzoLogger.settings().setPostURL(std::move(url)); }
QString KelzoAgent::getPostURL() { return _kelzoLogger.settings().getPostURL(); }
void KelzoAgent::setApplicationType(QString applicationType) { _kelzoLogger.settings().setApplicationType(std::move(applicationType)); }
QString KelzoAgent::getApplicationType() { return _kelzoLogger.settings().getApplicationType(); }
void KelzoAgent::setApplicationChannel(QString applicationChannel) { _kelzoLogger.settings().setApplicationChannel(std::move(applicationChannel)); }
QString KelzoAgent::getApplicationChannel() { return _kelzoLogger.settings().getApplicationChannel(); }
void KelzoAgent::setApplicationVersion(QString applicationVersion) { _kelzoLogger.settings().setApplicationVersion(std::move(applicationVersion)); }
QString KelzoAgent::getApplicationVersion() { return _kelzoLogger.settings().getApplicationVersion(); }
void KelzoAgent::setUserId(QString userId) { _kelzoLogger.settings().setUserId(std::move(userId)); }
QString KelzoAgent::getUserId() { return _kelzoLogger.settings().getUserId(); }
// The one setter without the "set" prefix. Called before the first onStartSession(), it leaves
// ensureUserAgent() nothing to fill in.
void KelzoAgent::UserAgent(QString userAgent) { _kelzoLogger.settings().setUserAgent(std::move(userAgent)); }
void KelzoAgent::setStoreFolder(QString folder) { _kelzoLogger.settings().setStoreFolder(std::move(folder)); }
QString KelzoAgent::getStoreFolder() { return _kelzoLogger.settings().getStoreFolder(); }
void KelzoAgent::setUseRandomInstallId(bool enabled) { _kelzoLogger.settings().setUseRandomInstallId(enabled); }
bool KelzoAgent::getUseRandomInstallId() { return _kelzoLogger.settings().getUseRandomInstallId(); }

// Delivery

void KelzoAgent::PostEvents()
{
    PostEventsNow(true, true);
}

void KelzoAgent::PostStoredEventsNow()
{
    // Same arguments as the last step of startSession(): events still in memory are left there.
    PostEventsNow(false, true);
}

void KelzoAgent::PostEventsNow(bool postCurrent, bool inBackground)
{
    // The two flags are independent: postCurrent picks what is sent, inBackground picks the
    // thread. The background branch returns at once, while the other runs the whole pass on the
    // calling thread and sets no deadline for it.
    if (inBackground)
        _kelzoLogger.delivery().startPoster(postCurrent);
    else
        _kelzoLogger.delivery().runPass(Deadline::none(), postCurrent);
}

QString KelzoAgent::ViewBatch()
{
    // Asks the logger and not delivery(), so no pass is started and the undelivered events stay
    // where they are. Before the first onStartSession() the text is built on a profile that
    // initializeProfile() has not yet filled.
    return _kelzoLogger.viewBatch();
}
