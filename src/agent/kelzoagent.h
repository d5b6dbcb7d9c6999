#ifndef KELZOAGENT_H
#define KELZOAGENT_H

#include "kelzoagent_export.h"

#include <QMap>
#include <QObject>
#include <QString>

class KelzoLogger;

/**
 * @brief The Kelzo usage-analytics agent.
 * @headerfile kelzoagent.h <KelzoAgent/kelzoagent.h>
 *
 * Every call is static and works on one process-wide agent; no instance is needed. Calls may be
 * made from any thread. Recording calls only record: they return at once and never wait for the
 * network or the disk. Events leave the process with PostEvents(), at session start (stored
 * batches) and at session end (stored offline, or posted when asked).
 *
 * No call reports a status. The only exception that reaches the host is the `const char *`
 * "Api key not specified", thrown by onStartSession() for an empty key.
 *
 * @par Threads: which calls block
 * | Call | Runs on | Returns |
 * | --- | --- | --- |
 * | Event-reporting calls, settings | the calling thread | at once: one short lock around a list append; no network, no disk |
 * | ViewBatch() | the calling thread; a text of megabytes also on short-lived threads, joined before it returns | once the text is written (it grows with the undelivered events) |
 * | onStartSession() | the calling thread, then the agent's worker thread | after the device probes (and, the first time, the start of the connection watch); stored batches are posted in the background |
 * | PostEvents() | the agent's worker thread | at once |
 * | onEndSession(), onEndSession(false) | the calling thread | after one SQLite insert |
 * | onEndSession(true) | the calling thread | after the posts, each bounded by the post time limit, in a nested event loop |
 *
 * Background passes run on one worker thread at a time: a call while it runs joins the pass still
 * to come (run once after the running one, with every event recorded until then), so no number of
 * calls piles up threads or descriptors.
 *
 * @par fork()
 * In a child process the events recorded before the fork are the parent's (it delivers them): they
 * count as delivered there. The child waits for no lock or thread of the parent's and delivers its
 * own events as usual.
 *
 * @par When settings take effect
 * setLogEnabled(), setPostURL(), UserAgent() and setUseOfflineStorage() at their next use (the
 * next recording, post or store). setApplicationType(), setApplicationChannel(),
 * setApplicationVersion(), setUserId() and setContinueSessionSeconds() are copied into the
 * profile at the next onStartSession(); batches built before carry the previous values.
 * setFindLocation() counts at the next session start and stops nothing that already runs.
 *
 * @par Example (C++)
 * @code{.cpp}
 * #include <KelzoAgent/kelzoagent.h>
 *
 * KelzoAgent::setApplicationChannel(QStringLiteral("store"));
 * KelzoAgent::onStartSession(QStringLiteral("my-api-key"));
 * KelzoAgent::onPageView(QStringLiteral("Home"), {{QStringLiteral("tab"), QStringLiteral("news")}});
 * KelzoAgent::PostEvents();
 * KelzoAgent::onEndSession();
 * @endcode
 *
 * @par Example (QML)
 * The QML module `Kelzo.Agent` offers the same calls on the singleton `KelzoAgent`
 * (see @ref qml "Using the agent from QML"):
 * @code{.qml}
 * import QtQml 2.15
 * import Kelzo.Agent 1.0
 *
 * QtObject {
 *     Component.onCompleted: {
 *         KelzoAgent.applicationChannel = "store"
 *         KelzoAgent.onStartSession("my-api-key")
 *         KelzoAgent.onPageView("Home", { "tab": "news" })
 *         KelzoAgent.postEvents()
 *     }
 * }
 * @endcode
 */
class KELZOAGENT_EXPORT KelzoAgent : public QObject
{
    Q_OBJECT

public:
    /** Makes an object that has nothing of its own; every call is static, so a host never needs one. */
    KelzoAgent();
    /** Destroys the object; the process-wide agent is untouched. */
    ~KelzoAgent() override;

    /** @name Session calls
     *  Nothing tells an open session from a closed one: two starts in a row, or an end without a
     *  start, each do exactly what they say.
     *
     *  C++:
     *  @code{.cpp}
     *  try {
     *      KelzoAgent::onStartSession(apiKey, {{QStringLiteral("entry"), QStringLiteral("launcher")}});
     *  } catch (const char *error) {
     *      qWarning("analytics off: %s", error);
     *  }
     *  KelzoAgent::onEndSession();
     *  @endcode
     *  QML:
     *  @code{.qml}
     *  try { KelzoAgent.onStartSession(apiKey, { "entry": "launcher" }) } catch (e) { console.warn(e.message) }
     *  KelzoAgent.onEndSession()
     *  @endcode
     */
    ///@{
    /** @brief Starts a session with the application key alone.
     *  @param apiKey the application key; empty throws `const char *` "Api key not specified".
     *  Same as onStartSession(QString, QString, QString, QMap<QString, QString>) with an empty value,
     *  detail and parameter map. */
    static void onStartSession(QString apiKey);
    /** @brief Starts a session whose start event carries parameters.
     *  @param apiKey the application key; empty throws `const char *` "Api key not specified".
     *  @param eventParameters name/value parameters of the "KZO_APP_SESSION_START" event.
     *  Same as the fullest form with an empty value and detail. */
    static void onStartSession(QString apiKey, QMap<QString, QString> eventParameters);
    /** @brief Starts a session whose start event carries a value and a detail.
     *  @param apiKey the application key; empty throws `const char *` "Api key not specified".
     *  @param eventValue value of the "KZO_APP_SESSION_START" event.
     *  @param eventDetail detail of the "KZO_APP_SESSION_START" event.
     *  Same as the fullest form with no parameters. */
    static void onStartSession(QString apiKey, QString eventValue, QString eventDetail);
    /** @brief Starts a session: fills the device profile, records "KZO_APP_SESSION_START" and posts
     *  the batches stored by earlier sessions in the background.
     *
     *  An empty user agent, user id or application version is filled first (a browser-like text,
     *  a digest of the device id, QCoreApplication::applicationVersion()); the profile-bound
     *  settings are copied into the profile now. The new start event itself is not posted here:
     *  it leaves with the next PostEvents() or session end.
     *
     *  @par Threading
     *  Blocks the calling thread for the device probes (a few milliseconds; a hung system service
     *  can hold it for its D-Bus time-outs) and, at the first start, for the start of the
     *  connection watch (on Qt 5 up to 2 s), then returns while a worker thread posts the stored
     *  batches. Events recorded before the first start carry "OTHER" as their connection.
     *
     *  @param apiKey the application key, sent as "ApplicationId".
     *  @param eventValue value of the "KZO_APP_SESSION_START" event.
     *  @param eventDetail detail of the "KZO_APP_SESSION_START" event.
     *  @param eventParameters name/value parameters of that event.
     *  @throws const char* "Api key not specified" when @p apiKey is empty; nothing is recorded
     *  and no setting changes then. */
    static void onStartSession(QString apiKey, QString eventValue, QString eventDetail,
                               QMap<QString, QString> eventParameters);

    /** @brief Ends a session without posting: same as onEndSession(bool) with `false`. */
    static void onEndSession();
    /** @brief Ends a session, posting at once when asked.
     *  @param postNow post on the calling thread instead of storing.
     *  Same as the fullest form with an empty value, detail and parameter map. */
    static void onEndSession(bool postNow);
    /** @brief Ends a session whose end event carries parameters.
     *  @param postNow post on the calling thread instead of storing.
     *  @param eventParameters name/value parameters of the "KZO_APP_SESSION_END" event. */
    static void onEndSession(bool postNow, QMap<QString, QString> eventParameters);
    /** @brief Ends a session whose end event carries a value and a detail.
     *  @param postNow post on the calling thread instead of storing.
     *  @param eventValue value of the "KZO_APP_SESSION_END" event.
     *  @param eventDetail detail of the "KZO_APP_SESSION_END" event. */
    static void onEndSession(bool postNow, QString eventValue, QString eventDetail);
    /** @brief Ends a session: records "KZO_APP_SESSION_END", then stores the undelivered events
     *  offline as one batch, or with @p postNow posts the stored batches and the current events.
     *
     *  With offline storage off (setUseOfflineStorage()) and @p postNow false, the events stay in
     *  memory until a later PostEvents().
     *
     *  @par Threading
     *  Without @p postNow: returns after one SQLite insert (it waits if a background pass has the
     *  store open). With @p postNow: blocks the calling thread until both posts are done, each
     *  bounded by the post time limit (30 s), in a nested event loop that dispatches the
     *  thread's own events meanwhile.
     *
     *  @param postNow post on the calling thread instead of storing.
     *  @param eventValue value of the "KZO_APP_SESSION_END" event.
     *  @param eventDetail detail of the "KZO_APP_SESSION_END" event.
     *  @param eventParameters name/value parameters of that event. */
    static void onEndSession(bool postNow, QString eventValue, QString eventDetail,
                             QMap<QString, QString> eventParameters);
    ///@}

    /** @name Event-reporting calls
     *  Each records one event and returns at once: it takes one short lock around a list append
     *  and never waits for the network or the disk. Shorter forms fill an empty value, an empty
     *  detail and an empty parameter map. With setLogEnabled(false) nothing is recorded. An event
     *  reported outside a session is recorded like any other.
     *
     *  C++:
     *  @code{.cpp}
     *  KelzoAgent::onPageView(QStringLiteral("Home"));
     *  KelzoAgent::onEvent(QStringLiteral("Order"), QStringLiteral("espresso"), QStringLiteral("menu"),
     *                      {{QStringLiteral("price"), QStringLiteral("3.50")}});
     *  KelzoAgent::onError(QStringLiteral("E42"), {{QStringLiteral("where"), QStringLiteral("cart")}});
     *  @endcode
     *  QML:
     *  @code{.qml}
     *  KelzoAgent.onPageView("Home")
     *  KelzoAgent.onEvent("Order", "espresso", "menu", { "price": "3.50" })
     *  KelzoAgent.onError("E42", { "where": "cart" })
     *  @endcode
     */
    ///@{
    /** @brief Records the custom event @p eventName with no value.
     *  @param eventName the event's name, sent as "EventName". */
    static void onEvent(QString eventName);
    /** @brief Records the custom event @p eventName with a value.
     *  @param eventName the event's name, sent as "EventName".
     *  @param eventValue the event's value. */
    static void onEvent(QString eventName, QString eventValue);
    /** @brief Records the custom event @p eventName with a value and a detail.
     *  @param eventName the event's name, sent as "EventName".
     *  @param eventValue the event's value.
     *  @param eventDetail the event's detail. */
    static void onEvent(QString eventName, QString eventValue, QString eventDetail);
    /** @brief Records the custom event @p eventName with a value and parameters; its detail is
     *  " " (one space), not empty.
     *  @param eventName the event's name, sent as "EventName".
     *  @param eventValue the event's value.
     *  @param eventParameters the event's name/value parameters. */
    static void onEvent(QString eventName, QString eventValue, QMap<QString, QString> eventParameters);
    /** @brief Records one custom event named @p eventName.
     *  @param eventName the event's name, sent as "EventName".
     *  @param eventValue the event's value.
     *  @param eventDetail the event's detail.
     *  @param eventParameters the event's name/value parameters, sent in ascending order of name;
     *  the host's map is never changed. */
    static void onEvent(QString eventName, QString eventValue, QString eventDetail,
                        QMap<QString, QString> eventParameters);

    /** @brief Records a page view with no value: "KZO_APP_PAGEVIEW". */
    static void onPageView();
    /** @brief Records a page view with a value.
     *  @param eventValue the event's value. */
    static void onPageView(QString eventValue);
    /** @brief Records a page view with a value and parameters.
     *  @param eventValue the event's value.
     *  @param eventParameters the event's name/value parameters. */
    static void onPageView(QString eventValue, QMap<QString, QString> eventParameters);
    /** @brief Records a page view with a value and a detail.
     *  @param eventValue the event's value.
     *  @param eventDetail the event's detail. */
    static void onPageView(QString eventValue, QString eventDetail);
    /** @brief Records a page view: one event named "KZO_APP_PAGEVIEW".
     *  @param eventValue the event's value.
     *  @param eventDetail the event's detail.
     *  @param eventParameters the event's name/value parameters; the host's map is never changed. */
    static void onPageView(QString eventValue, QString eventDetail, QMap<QString, QString> eventParameters);

    /** @brief Records a search with no value: "KZO_APP_SEARCH". */
    static void onSearch();
    /** @brief Records a search with a value.
     *  @param eventValue the event's value. */
    static void onSearch(QString eventValue);
    /** @brief Records a search with a value and parameters.
     *  @param eventValue the event's value.
     *  @param eventParameters the event's name/value parameters. */
    static void onSearch(QString eventValue, QMap<QString, QString> eventParameters);
    /** @brief Records a search with a value and a detail.
     *  @param eventValue the event's value.
     *  @param eventDetail the event's detail. */
    static void onSearch(QString eventValue, QString eventDetail);
    /** @brief Records a search: one event named "KZO_APP_SEARCH".
     *  @param eventValue the event's value.
     *  @param eventDetail the event's detail.
     *  @param eventParameters the event's name/value parameters; the host's map is never changed. */
    static void onSearch(QString eventValue, QString eventDetail, QMap<QString, QString> eventParameters);

    /** @brief Records the start of an idle period with no value: "KZO_APP_IDLE_START". */
    static void onIdle();
    /** @brief Records the start of an idle period with a value.
     *  @param eventValue the event's value. */
    static void onIdle(QString eventValue);
    /** @brief Records the start of an idle period with a value and parameters.
     *  @param eventValue the event's value.
     *  @param eventParameters the event's name/value parameters. */
    static void onIdle(QString eventValue, QMap<QString, QString> eventParameters);
    /** @brief Records the start of an idle period with a value and a detail.
     *  @param eventValue the event's value.
     *  @param eventDetail the event's detail. */
    static void onIdle(QString eventValue, QString eventDetail);
    /** @brief Records the start of an idle period: one event named "KZO_APP_IDLE_START".
     *  @param eventValue the event's value.
     *  @param eventDetail the event's detail.
     *  @param eventParameters the event's name/value parameters; the host's map is never changed. */
    static void onIdle(QString eventValue, QString eventDetail, QMap<QString, QString> eventParameters);

    /** @brief Records the end of an idle period with no value: "KZO_APP_IDLE_END". */
    static void onResume();
    /** @brief Records the end of an idle period with a value.
     *  @param eventValue the event's value. */
    static void onResume(QString eventValue);
    /** @brief Records the end of an idle period with a value and parameters.
     *  @param eventValue the event's value.
     *  @param eventParameters the event's name/value parameters. */
    static void onResume(QString eventValue, QMap<QString, QString> eventParameters);
    /** @brief Records the end of an idle period with a value and a detail.
     *  @param eventValue the event's value.
     *  @param eventDetail the event's detail. */
    static void onResume(QString eventValue, QString eventDetail);
    /** @brief Records the end of an idle period: one event named "KZO_APP_IDLE_END".
     *  @param eventValue the event's value.
     *  @param eventDetail the event's detail.
     *  @param eventParameters the event's name/value parameters; the host's map is never changed. */
    static void onResume(QString eventValue, QString eventDetail, QMap<QString, QString> eventParameters);

    /** @brief Records the start of an on-demand video with no value: "KZO_APP_VIDEO_START". It adds the parameter "KZO_VIDEOTYPE" = "ONDEMAND", replacing the host's own entry of that name. */
    static void onDemandVideoStart();
    /** @brief Records the start of an on-demand video with a value.
     *  @param eventValue the event's value. */
    static void onDemandVideoStart(QString eventValue);
    /** @brief Records the start of an on-demand video with a value and parameters.
     *  @param eventValue the event's value.
     *  @param eventParameters the event's name/value parameters. */
    static void onDemandVideoStart(QString eventValue, QMap<QString, QString> eventParameters);
    /** @brief Records the start of an on-demand video with a value and a detail.
     *  @param eventValue the event's value.
     *  @param eventDetail the event's detail. */
    static void onDemandVideoStart(QString eventValue, QString eventDetail);
    /** @brief Records the start of an on-demand video: one event named "KZO_APP_VIDEO_START". It adds the parameter "KZO_VIDEOTYPE" = "ONDEMAND", replacing the host's own entry of that name.
     *  @param eventValue the event's value.
     *  @param eventDetail the event's detail.
     *  @param eventParameters the event's name/value parameters; the host's map is never changed. */
    static void onDemandVideoStart(QString eventValue, QString eventDetail,
                                   QMap<QString, QString> eventParameters);

    /** @brief Records the stop of an on-demand video with no value: "KZO_APP_VIDEO_STOP". It adds the parameter "KZO_VIDEOTYPE" = "ONDEMAND", replacing the host's own entry of that name. */
    static void onDemandVideoStop();
    /** @brief Records the stop of an on-demand video with a value.
     *  @param eventValue the event's value. */
    static void onDemandVideoStop(QString eventValue);
    /** @brief Records the stop of an on-demand video with a value and parameters.
     *  @param eventValue the event's value.
     *  @param eventParameters the event's name/value parameters. */
    static void onDemandVideoStop(QString eventValue, QMap<QString, QString> eventParameters);
    /** @brief Records the stop of an on-demand video with a value and a detail.
     *  @param eventValue the event's value.
     *  @param eventDetail the event's detail. */
    static void onDemandVideoStop(QString eventValue, QString eventDetail);
    /** @brief Records the stop of an on-demand video: one event named "KZO_APP_VIDEO_STOP". It adds the parameter "KZO_VIDEOTYPE" = "ONDEMAND", replacing the host's own entry of that name.
     *  @param eventValue the event's value.
     *  @param eventDetail the event's detail.
     *  @param eventParameters the event's name/value parameters; the host's map is never changed. */
    static void onDemandVideoStop(QString eventValue, QString eventDetail,
                                  QMap<QString, QString> eventParameters);

    /** @brief Records the start of a live video with no value: "KZO_APP_VIDEO_START". It adds the parameter "KZO_VIDEOTYPE" = "LIVE", replacing the host's own entry of that name. */
    static void onLiveVideoStart();
    /** @brief Records the start of a live video with a value.
     *  @param eventValue the event's value. */
    static void onLiveVideoStart(QString eventValue);
    /** @brief Records the start of a live video with a value and parameters.
     *  @param eventValue the event's value.
     *  @param eventParameters the event's name/value parameters. */
    static void onLiveVideoStart(QString eventValue, QMap<QString, QString> eventParameters);
    /** @brief Records the start of a live video with a value and a detail.
     *  @param eventValue the event's value.
     *  @param eventDetail the event's detail. */
    static void onLiveVideoStart(QString eventValue, QString eventDetail);
    /** @brief Records the start of a live video: one event named "KZO_APP_VIDEO_START". It adds the parameter "KZO_VIDEOTYPE" = "LIVE", replacing the host's own entry of that name.
     *  @param eventValue the event's value.
     *  @param eventDetail the event's detail.
     *  @param eventParameters the event's name/value parameters; the host's map is never changed. */
    static void onLiveVideoStart(QString eventValue, QString eventDetail,
                                 QMap<QString, QString> eventParameters);

    /** @brief Records the stop of a live video with no value: "KZO_APP_VIDEO_STOP". It adds the parameter "KZO_VIDEOTYPE" = "LIVE", replacing the host's own entry of that name. */
    static void onLiveVideoStop();
    /** @brief Records the stop of a live video with a value.
     *  @param eventValue the event's value. */
    static void onLiveVideoStop(QString eventValue);
    /** @brief Records the stop of a live video with a value and parameters.
     *  @param eventValue the event's value.
     *  @param eventParameters the event's name/value parameters. */
    static void onLiveVideoStop(QString eventValue, QMap<QString, QString> eventParameters);
    /** @brief Records the stop of a live video with a value and a detail.
     *  @param eventValue the event's value.
     *  @param eventDetail the event's detail. */
    static void onLiveVideoStop(QString eventValue, QString eventDetail);
    /** @brief Records the stop of a live video: one event named "KZO_APP_VIDEO_STOP". It adds the parameter "KZO_VIDEOTYPE" = "LIVE", replacing the host's own entry of that name.
     *  @param eventValue the event's value.
     *  @param eventDetail the event's detail.
     *  @param eventParameters the event's name/value parameters; the host's map is never changed. */
    static void onLiveVideoStop(QString eventValue, QString eventDetail,
                                QMap<QString, QString> eventParameters);

    /** @brief Records an error event with no error id: "KZO_APP_ERROR", error level 1. */
    static void onError();
    /** @brief Records an error event.
     *  @param errorId the error's id, sent as "ErrorId". */
    static void onError(QString errorId);
    /** @brief Records an error event with parameters.
     *  @param errorId the error's id, sent as "ErrorId".
     *  @param eventParameters the event's name/value parameters. */
    static void onError(QString errorId, QMap<QString, QString> eventParameters);
    /** @brief Records an error event with a value and a detail.
     *  @param errorId the error's id, sent as "ErrorId".
     *  @param eventValue the event's value.
     *  @param eventDetail the event's detail. */
    static void onError(QString errorId, QString eventValue, QString eventDetail);
    /** @brief Records one error event: "KZO_APP_ERROR" with error level 1. A failure inside the
     *  agent while it records is itself recorded, as an internal-error event (error level -1).
     *  @param errorId the error's id, sent as "ErrorId".
     *  @param eventValue the event's value.
     *  @param eventDetail the event's detail.
     *  @param eventParameters the event's name/value parameters; the host's map is never changed. */
    static void onError(QString errorId, QString eventValue, QString eventDetail,
                        QMap<QString, QString> eventParameters);
    ///@}

    /** @name Settings
     *  Each reads or writes one setting of the process-wide agent, from any thread, and returns at
     *  once; nothing is validated or normalised (a URL is stored untested, a negative number as it
     *  is). There is no configuration file: the host sets everything here, before or after the
     *  session start. When a change takes effect follows from who reads the setting:
     *  - at the next recording: setLogEnabled();
     *  - at the next post: setPostURL(), UserAgent();
     *  - at the next store: setUseOfflineStorage();
     *  - at the next session start, when the profile is filled: setApplicationType(),
     *    setApplicationChannel(), setApplicationVersion(), setUserId(),
     *    setContinueSessionSeconds() and setFindLocation(). Batches built before carry the
     *    previous values; the getters return the new value at once.
     *
     *  C++:
     *  @code{.cpp}
     *  KelzoAgent::setPostURL(QStringLiteral("http://127.0.0.1:8088/AppAnalytics/"));
     *  KelzoAgent::setApplicationVersion(QStringLiteral("2.4.1"));
     *  const bool recording = KelzoAgent::getLogEnabled();
     *  @endcode
     *  QML:
     *  @code{.qml}
     *  KelzoAgent.postURL = "http://127.0.0.1:8088/AppAnalytics/"
     *  KelzoAgent.applicationVersion = "2.4.1"
     *  const recording = KelzoAgent.logEnabled
     *  @endcode
     */
    ///@{
    /** @brief Turns recording on or off (default on); counts from the next recording call.
     *  @param enabled false: recording calls record nothing. Events recorded earlier are still
     *  delivered. */
    static void setLogEnabled(bool enabled);
    /** @brief Whether recording calls record (default true). */
    static bool getLogEnabled();
    /** @brief Sets the session restart time sent in the profile as "SessionRestartTime" (default
     *  10); the agent itself does no timing with it. Reaches batches at the next session start.
     *  @param seconds stored as given, zero and negative values included. */
    static void setContinueSessionSeconds(int seconds);
    /** @brief The session restart time in seconds (default 10). */
    static int getContinueSessionSeconds();
    /** @brief Whether session end keeps the undelivered events in the local SQLite store (default
     *  on); counts from the next store.
     *  @param enabled false: a store keeps nothing, and the events stay in memory until posted. */
    static void setUseOfflineStorage(bool enabled);
    /** @brief Whether the offline store keeps batches (default true). */
    static bool getUseOfflineStorage();
    /** @brief Whether session start starts tracking the device's position for the profile
     *  (default on). Counts at the next session start; tracking that runs is not stopped.
     *  @param enabled false: the next session start starts no position source. */
    static void setFindLocation(bool enabled);
    /** @brief Whether session start tracks the position (default true). */
    static bool getFindLocation();
    /** @brief Sets the collection endpoint that every batch is posted to; counts from the next
     *  post. HTTPS uses Qt's default TLS configuration and the application proxy: see the README.
     *  @param url the endpoint, stored untested. */
    static void setPostURL(QString url);
    /** @brief The collection endpoint (default: the build's default endpoint, path "/AppAnalytics/"). */
    static QString getPostURL();
    /** @brief Sets the application type sent as "ApplicationType"; reaches batches at the next
     *  session start.
     *  @param applicationType any text (default empty). */
    static void setApplicationType(QString applicationType);
    /** @brief The application type (default empty). */
    static QString getApplicationType();
    /** @brief Sets the distribution channel sent as "ApplicationChannel"; reaches batches at the
     *  next session start.
     *  @param applicationChannel any text (default empty). */
    static void setApplicationChannel(QString applicationChannel);
    /** @brief The distribution channel (default empty). */
    static QString getApplicationChannel();
    /** @brief Sets the application version sent as "ApplicationVersion"; reaches batches at the
     *  next session start.
     *  @param applicationVersion any text; left empty, session start fills in
     *  QCoreApplication::applicationVersion(). */
    static void setApplicationVersion(QString applicationVersion);
    /** @brief The application version (empty until set or filled by session start). */
    static QString getApplicationVersion();
    /** @brief Sets the user id sent as "UserId"; reaches batches at the next session start.
     *  @param userId any text; left empty, session start fills in the MD5 digest of the device's
     *  IMEI. A device without one (every desktop) reports the empty text, whose digest
     *  "d41d8cd98f00b204e9800998ecf8427e" all such devices share: see setUseRandomInstallId(). */
    static void setUserId(QString userId);
    /** @brief The user id (empty until set or filled by session start). */
    static QString getUserId();
    /** @brief Sets the "User-Agent" text of every post; counts from the next post. There is no
     *  getter.
     *  @param userAgent the header's text; when never set, session start builds a browser-like one. */
    static void UserAgent(QString userAgent);
    /** @brief Sets the folder of the offline store "KelzoAnalytics.db1" and of the files kept
     *  beside it; counts from the next store or pass. A folder that does not exist yet is made
     *  when the store is first opened in it.
     *
     *  For a desktop application the usual choice is its data folder:
     *  @code{.cpp}
     *  KelzoAgent::setStoreFolder(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
     *  @endcode
     *  @param folder the folder; empty (the default) is the current working directory, resolved
     *  at each use. */
    static void setStoreFolder(QString folder);
    /** @brief The store's folder (default empty: the current working directory). */
    static QString getStoreFolder();
    /** @brief Makes session start fill an empty user id with a random id of this installation
     *  instead of the device's digest (default off). The id has the digest's form, 32 lower-case
     *  hex digits; it is made at the first session start that needs it and kept in the file
     *  "KelzoInstallId" in getStoreFolder(), so it stays the same until that file is removed.
     *  When the file cannot be written, the device's digest is used. A user id set with
     *  setUserId(), or filled by an earlier session start, stays.
     *  @param enabled true: one random id per installation. */
    static void setUseRandomInstallId(bool enabled);
    /** @brief Whether session start uses the random install id (default false). */
    static bool getUseRandomInstallId();
    ///@}

    /** @name Delivery
     *  C++:
     *  @code{.cpp}
     *  KelzoAgent::PostEvents();
     *  qDebug().noquote() << KelzoAgent::ViewBatch();
     *  @endcode
     *  QML:
     *  @code{.qml}
     *  KelzoAgent.postEvents()
     *  console.log(KelzoAgent.viewBatch())
     *  @endcode
     */
    ///@{
    /** @brief Starts a background pass: the stored batches first, then the undelivered events, one
     *  HTTP POST per batch to getPostURL().
     *
     *  Only an answer with status 200 counts as accepted; on anything else the events stay
     *  undelivered, or the batch stored, for the next pass.
     *
     *  @par Threading
     *  Returns at once: the pass runs on the agent's worker thread, started when none runs and
     *  ended when no pass is left. Called while a pass runs, it asks for one more pass after it
     *  (calls made meanwhile share that one).
     *  When the host's QCoreApplication is destroyed, running passes are stopped and joined. */
    static void PostEvents();
    /** @brief The JSON text of the batch that the profile and the undelivered events would make
     *  now. Delivers nothing and changes nothing.
     *
     *  @par Threading
     *  Runs on the calling thread and returns once the text is written; its time grows with the
     *  number of undelivered events.
     *  @return the batch text: ASCII JSON, keys sorted, one space of indentation per level. */
    static QString ViewBatch();
    ///@}

private:
    /// \cond internal
    friend class KelzoAgentPrivate;
    /// \endcond

    static void startSession(QString apiKey, QString eventValue, QString eventDetail,
                             QMap<QString, QString> eventParameters);
    static void endSession(bool postNow, QString eventValue, QString eventDetail,
                           QMap<QString, QString> eventParameters);
    static void PostEventsNow(bool postCurrent, bool inBackground);
    static void PostStoredEventsNow();

    static KelzoLogger _kelzoLogger;
};

#endif
