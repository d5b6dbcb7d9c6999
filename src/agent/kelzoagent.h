#ifndef KELZOAGENT_H
#define KELZOAGENT_H

#include "kelzoagent_export.h"

#include <QMap>
#include <QObject>
#include <QString>

class KelzoLogger;

/**
 * @brief The Kelzo usage-analytics agent.
 *
 * Every call is static and works on one process-wide agent; no instance is needed. Calls may be
 * made from any thread. Recording calls only record: they return at once and never wait for the
 * network or the disk. Events leave the process with PostEvents(), at session start (stored
 * batches) and at session end (stored offline, or posted when asked).
 *
 * No call reports a status. The only exception that reaches the host is the `const char *`
 * "Api key not specified", thrown by onStartSession() for an empty key.
 */
class KELZOAGENT_EXPORT KelzoAgent : public QObject
{
    Q_OBJECT

public:
    KelzoAgent();
    ~KelzoAgent() override;

    /** @name Session calls */
    ///@{
    /** Starts a session: fills the device profile, records "KZO_APP_SESSION_START" and posts the
     *  batches stored by earlier sessions in the background. Throws `const char *`
     *  "Api key not specified" when @p apiKey is empty. */
    static void onStartSession(QString apiKey);
    static void onStartSession(QString apiKey, QMap<QString, QString> eventParameters);
    static void onStartSession(QString apiKey, QString eventValue, QString eventDetail);
    static void onStartSession(QString apiKey, QString eventValue, QString eventDetail,
                               QMap<QString, QString> eventParameters);

    /** Ends a session: records "KZO_APP_SESSION_END", then stores the undelivered events offline,
     *  or with @p postNow posts stored batches and current events on the calling thread (blocking,
     *  at most the post time limit per request). */
    static void onEndSession();
    static void onEndSession(bool postNow);
    static void onEndSession(bool postNow, QMap<QString, QString> eventParameters);
    static void onEndSession(bool postNow, QString eventValue, QString eventDetail);
    static void onEndSession(bool postNow, QString eventValue, QString eventDetail,
                             QMap<QString, QString> eventParameters);
    ///@}

    /** @name Event-reporting calls
     *  Each records one event and returns at once. */
    ///@{
    static void onEvent(QString eventName);
    static void onEvent(QString eventName, QString eventValue);
    static void onEvent(QString eventName, QString eventValue, QString eventDetail);
    /** Records the detail " " (one space). */
    static void onEvent(QString eventName, QString eventValue, QMap<QString, QString> eventParameters);
    static void onEvent(QString eventName, QString eventValue, QString eventDetail,
                        QMap<QString, QString> eventParameters);

    static void onPageView();
    static void onPageView(QString eventValue);
    static void onPageView(QString eventValue, QMap<QString, QString> eventParameters);
    static void onPageView(QString eventValue, QString eventDetail);
    static void onPageView(QString eventValue, QString eventDetail, QMap<QString, QString> eventParameters);

    static void onSearch();
    static void onSearch(QString eventValue);
    static void onSearch(QString eventValue, QMap<QString, QString> eventParameters);
    static void onSearch(QString eventValue, QString eventDetail);
    static void onSearch(QString eventValue, QString eventDetail, QMap<QString, QString> eventParameters);

    static void onIdle();
    static void onIdle(QString eventValue);
    static void onIdle(QString eventValue, QMap<QString, QString> eventParameters);
    static void onIdle(QString eventValue, QString eventDetail);
    static void onIdle(QString eventValue, QString eventDetail, QMap<QString, QString> eventParameters);

    static void onResume();
    static void onResume(QString eventValue);
    static void onResume(QString eventValue, QMap<QString, QString> eventParameters);
    static void onResume(QString eventValue, QString eventDetail);
    static void onResume(QString eventValue, QString eventDetail, QMap<QString, QString> eventParameters);

    static void onDemandVideoStart();
    static void onDemandVideoStart(QString eventValue);
    static void onDemandVideoStart(QString eventValue, QMap<QString, QString> eventParameters);
    static void onDemandVideoStart(QString eventValue, QString eventDetail);
    static void onDemandVideoStart(QString eventValue, QString eventDetail,
                                   QMap<QString, QString> eventParameters);

    static void onDemandVideoStop();
    static void onDemandVideoStop(QString eventValue);
    static void onDemandVideoStop(QString eventValue, QMap<QString, QString> eventParameters);
    static void onDemandVideoStop(QString eventValue, QString eventDetail);
    static void onDemandVideoStop(QString eventValue, QString eventDetail,
                                  QMap<QString, QString> eventParameters);

    static void onLiveVideoStart();
    static void onLiveVideoStart(QString eventValue);
    static void onLiveVideoStart(QString eventValue, QMap<QString, QString> eventParameters);
    static void onLiveVideoStart(QString eventValue, QString eventDetail);
    static void onLiveVideoStart(QString eventValue, QString eventDetail,
                                 QMap<QString, QString> eventParameters);

    static void onLiveVideoStop();
    static void onLiveVideoStop(QString eventValue);
    static void onLiveVideoStop(QString eventValue, QMap<QString, QString> eventParameters);
    static void onLiveVideoStop(QString eventValue, QString eventDetail);
    static void onLiveVideoStop(QString eventValue, QString eventDetail,
                                QMap<QString, QString> eventParameters);

    static void onError();
    static void onError(QString errorId);
    static void onError(QString errorId, QMap<QString, QString> eventParameters);
    static void onError(QString errorId, QString eventValue, QString eventDetail);
    static void onError(QString errorId, QString eventValue, QString eventDetail,
                        QMap<QString, QString> eventParameters);
    ///@}

    /** @name Settings
     *  Each reads or writes one setting, without validation. Profile-bound settings (application
     *  type, channel, version, user id, session restart time) reach batches at the next session
     *  start; the others at their next use. */
    ///@{
    static void setLogEnabled(bool enabled);
    static bool getLogEnabled();
    static void setContinueSessionSeconds(int seconds);
    static int getContinueSessionSeconds();
    static void setUseOfflineStorage(bool enabled);
    static bool getUseOfflineStorage();
    static void setFindLocation(bool enabled);
    static bool getFindLocation();
    static void setPostURL(QString url);
    static QString getPostURL();
    static void setApplicationType(QString applicationType);
    static QString getApplicationType();
    static void setApplicationChannel(QString applicationChannel);
    static QString getApplicationChannel();
    static void setApplicationVersion(QString applicationVersion);
    static QString getApplicationVersion();
    static void setUserId(QString userId);
    static QString getUserId();
    /** Sets the "User-Agent" text of every post; when never set, one is built at session start. */
    static void UserAgent(QString userAgent);
    ///@}

    /** @name Delivery */
    ///@{
    /** Starts a background pass: stored batches first, then the undelivered events. Returns at once. */
    static void PostEvents();
    /** The JSON text of the batch that the profile and the undelivered events would make now.
     *  Delivers nothing. */
    static QString ViewBatch();
    ///@}

private:
    friend class KelzoAgentTestAccess;

    static void startSession(QString apiKey, QString eventValue, QString eventDetail,
                             QMap<QString, QString> eventParameters);
    static void endSession(bool postNow, QString eventValue, QString eventDetail,
                           QMap<QString, QString> eventParameters);
    static void PostEventsNow(bool postCurrent, bool inBackground);
    static void PostStoredEventsNow();

    static KelzoLogger _kelzoLogger;
};

#endif
