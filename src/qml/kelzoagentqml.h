#ifndef KELZOAGENTQML_H
#define KELZOAGENTQML_H

#include <QJSValue>
#include <QMap>
#include <QObject>
#include <QString>
#include <QtQml/qqml.h>

class QJSEngine;
class QUrl;
class QQmlEngine;

/**
 * @brief The C++ class behind the QML singleton `KelzoAgent` of the module `Kelzo.Agent`.
 *
 * QML code never names this class: it imports the module and calls the singleton. Every method
 * and property forwards to the static calls of ::KelzoAgent, so QML and C++ code of one process
 * share one event list, one EventId sequence and one batch. The object keeps no agent state;
 * several QML engines of one process each get their own instance of this class, all speaking to
 * the same agent. See @ref qml "Using the agent from QML" for the calls as QML sees them.
 *
 * Every call runs on the thread of the QML engine that makes it and behaves exactly as the
 * ::KelzoAgent call it forwards to: recording calls and postEvents() return at once,
 * onStartSession() returns after the device probes, onEndSession() blocks for one SQLite insert,
 * or with `postNow` for the posts.
 *
 * Arguments: text arguments that are not strings are converted as QML converts values to a string
 * (`null` and `undefined` become empty, `3.5` becomes "3.5", `true` becomes "true"). A parameter
 * object is a plain JavaScript object; each of its own enumerable properties becomes one event
 * parameter, its value converted the same way. A value that cannot be converted (its string
 * conversion throws, as for an object without prototype) draws a QML warning at the caller's file
 * and line; the event is still recorded, without that parameter, or with an empty text for a
 * value or detail. An empty application key for onStartSession() throws a JavaScript `Error`
 * with the message "Api key not specified".
 *
 * @code{.qml}
 * import Kelzo.Agent 1.0
 *
 * ListView {
 *     onCurrentIndexChanged: KelzoAgent.onPageView("Article", { "index": currentIndex })
 *     Component.onCompleted: {
 *         KelzoAgent.postURL = settings.collectorUrl
 *         KelzoAgent.onStartSession(settings.apiKey)
 *     }
 * }
 * @endcode
 */
class KelzoAgentQml : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(KelzoAgent)
    QML_SINGLETON

    /** Whether events are recorded at all; ::KelzoAgent::setLogEnabled(). Reads as a bool. A
     *  write of anything but a bool draws a "kelzo.session" warning; the strings "true" and
     *  "false" are taken as meant, anything else as JavaScript takes it. */
    Q_PROPERTY(QJSValue logEnabled READ logEnabledValue WRITE setLogEnabledValue NOTIFY logEnabledChanged)
    /** Session restart time sent as "SessionRestartTime"; ::KelzoAgent::setContinueSessionSeconds().
     *  Reads as a number. A number beyond the range of an int is clamped to it, with a
     *  "kelzo.session" warning. */
    Q_PROPERTY(QJSValue continueSessionSeconds READ continueSessionSecondsValue WRITE setContinueSessionSecondsValue
                   NOTIFY continueSessionSecondsChanged)
    /** Whether session end stores undelivered events; ::KelzoAgent::setUseOfflineStorage(). A
     *  bool, as #logEnabled. */
    Q_PROPERTY(QJSValue useOfflineStorage READ useOfflineStorageValue WRITE setUseOfflineStorageValue
                   NOTIFY useOfflineStorageChanged)
    /** Whether session start tracks the position; ::KelzoAgent::setFindLocation(). A bool, as
     *  #logEnabled. */
    Q_PROPERTY(QJSValue findLocation READ findLocationValue WRITE setFindLocationValue NOTIFY findLocationChanged)
    /** The collection endpoint; ::KelzoAgent::setPostURL(). */
    Q_PROPERTY(QString postURL READ postURL WRITE setPostURL NOTIFY postURLChanged)
    /** Application type of the profile; ::KelzoAgent::setApplicationType(). */
    Q_PROPERTY(QString applicationType READ applicationType WRITE setApplicationType
                   NOTIFY applicationTypeChanged)
    /** Distribution channel of the profile; ::KelzoAgent::setApplicationChannel(). */
    Q_PROPERTY(QString applicationChannel READ applicationChannel WRITE setApplicationChannel
                   NOTIFY applicationChannelChanged)
    /** Application version of the profile; ::KelzoAgent::setApplicationVersion(). */
    Q_PROPERTY(QString applicationVersion READ applicationVersion WRITE setApplicationVersion
                   NOTIFY applicationVersionChanged)
    /** User id of the profile; ::KelzoAgent::setUserId(). */
    Q_PROPERTY(QString userId READ userId WRITE setUserId NOTIFY userIdChanged)

public:
    /** Made by the QML engine, once per engine, when QML code first uses the singleton. */
    static KelzoAgentQml *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

    /** @name Session calls */
    ///@{
    /** Forwards to ::KelzoAgent::onStartSession(): `onStartSession(apiKey)`,
     *  `onStartSession(apiKey, parameters)`, `onStartSession(apiKey, value, detail)` or
     *  `onStartSession(apiKey, value, detail, parameters)`. Throws a JavaScript `Error` with the
     *  message "Api key not specified" for an empty key; nothing is recorded then. */
    Q_INVOKABLE void onStartSession(const QJSValue &apiKey = QJSValue(), const QJSValue &second = QJSValue(),
                                    const QJSValue &third = QJSValue(), const QJSValue &fourth = QJSValue());
    /** Forwards to ::KelzoAgent::onEndSession(): `onEndSession()`, `onEndSession(postNow)`,
     *  `onEndSession(postNow, parameters)`, `onEndSession(postNow, value, detail)` or
     *  `onEndSession(postNow, value, detail, parameters)`. With `postNow` true it blocks the QML
     *  engine's thread while it posts. */
    Q_INVOKABLE void onEndSession(const QJSValue &postNow = QJSValue(), const QJSValue &second = QJSValue(),
                                  const QJSValue &third = QJSValue(), const QJSValue &fourth = QJSValue());
    ///@}

    /** @name Event-reporting calls
     *  Each forwards to the ::KelzoAgent call of the same name and returns at once. A second
     *  argument that is a parameter object selects the (value, parameters) form; otherwise the
     *  arguments are value, detail and parameters, in that order, each optional. */
    ///@{
    /** Custom event: `onEvent(name [, value [, detail]] [, parameters])`; with a value and
     *  parameters but no detail the detail is " ", as in ::KelzoAgent::onEvent(). A name that is
     *  missing, null or empty is recorded as the empty name, with a "kelzo.session" warning. */
    Q_INVOKABLE void onEvent(const QJSValue &eventName = QJSValue(), const QJSValue &eventValue = QJSValue(),
                             const QJSValue &third = QJSValue(), const QJSValue &fourth = QJSValue());
    /** Page view: `onPageView([value [, detail]] [, parameters])`. */
    Q_INVOKABLE void onPageView(const QJSValue &eventValue = QJSValue(), const QJSValue &second = QJSValue(),
                                const QJSValue &third = QJSValue());
    /** Search: `onSearch([value [, detail]] [, parameters])`. */
    Q_INVOKABLE void onSearch(const QJSValue &eventValue = QJSValue(), const QJSValue &second = QJSValue(),
                              const QJSValue &third = QJSValue());
    /** Start of an idle period: `onIdle([value [, detail]] [, parameters])`. */
    Q_INVOKABLE void onIdle(const QJSValue &eventValue = QJSValue(), const QJSValue &second = QJSValue(),
                            const QJSValue &third = QJSValue());
    /** End of an idle period: `onResume([value [, detail]] [, parameters])`. */
    Q_INVOKABLE void onResume(const QJSValue &eventValue = QJSValue(), const QJSValue &second = QJSValue(),
                              const QJSValue &third = QJSValue());
    /** On-demand video start: `onDemandVideoStart([value [, detail]] [, parameters])`. */
    Q_INVOKABLE void onDemandVideoStart(const QJSValue &eventValue = QJSValue(),
                                        const QJSValue &second = QJSValue(), const QJSValue &third = QJSValue());
    /** On-demand video stop: `onDemandVideoStop([value [, detail]] [, parameters])`. */
    Q_INVOKABLE void onDemandVideoStop(const QJSValue &eventValue = QJSValue(),
                                       const QJSValue &second = QJSValue(), const QJSValue &third = QJSValue());
    /** Live video start: `onLiveVideoStart([value [, detail]] [, parameters])`. */
    Q_INVOKABLE void onLiveVideoStart(const QJSValue &eventValue = QJSValue(),
                                      const QJSValue &second = QJSValue(), const QJSValue &third = QJSValue());
    /** Live video stop: `onLiveVideoStop([value [, detail]] [, parameters])`. */
    Q_INVOKABLE void onLiveVideoStop(const QJSValue &eventValue = QJSValue(),
                                     const QJSValue &second = QJSValue(), const QJSValue &third = QJSValue());
    /** Error: `onError([errorId])`, `onError(errorId, parameters)`,
     *  `onError(errorId, value [, detail] [, parameters])`. */
    Q_INVOKABLE void onError(const QJSValue &errorId = QJSValue(), const QJSValue &second = QJSValue(),
                             const QJSValue &third = QJSValue(), const QJSValue &fourth = QJSValue());
    ///@}

    /** @name Delivery and user agent */
    ///@{
    /** ::KelzoAgent::PostEvents(): starts a background pass and returns at once. */
    Q_INVOKABLE void postEvents();
    /** ::KelzoAgent::ViewBatch(): the JSON text of the batch the undelivered events make now. */
    Q_INVOKABLE QString viewBatch() const;
    /** ::KelzoAgent::UserAgent(): the "User-Agent" text of every post. A method, not a property:
     *  the agent offers no way to read the text back. */
    Q_INVOKABLE void setUserAgent(const QJSValue &userAgent);
    ///@}

    /** @name Property accessors
     *  Each reads or writes the agent's setting; a write through any QML engine notifies every
     *  engine's singleton. A write from C++ (::KelzoAgent::setPostURL() and so on) is not
     *  notified: QML reads the new value the next time it reads the property. */
    ///@{
    bool logEnabled() const;               ///< Reads #logEnabled.
    void setLogEnabled(bool enabled);      ///< Writes #logEnabled.
    int continueSessionSeconds() const;    ///< Reads #continueSessionSeconds.
    void setContinueSessionSeconds(int seconds); ///< Writes #continueSessionSeconds.
    bool useOfflineStorage() const;        ///< Reads #useOfflineStorage.
    void setUseOfflineStorage(bool enabled); ///< Writes #useOfflineStorage.
    bool findLocation() const;             ///< Reads #findLocation.
    void setFindLocation(bool enabled);    ///< Writes #findLocation.
    QString postURL() const;               ///< Reads #postURL.
    void setPostURL(const QString &url);   ///< Writes #postURL.
    QString applicationType() const;       ///< Reads #applicationType.
    void setApplicationType(const QString &applicationType); ///< Writes #applicationType.
    QString applicationChannel() const;    ///< Reads #applicationChannel.
    void setApplicationChannel(const QString &applicationChannel); ///< Writes #applicationChannel.
    QString applicationVersion() const;    ///< Reads #applicationVersion.
    void setApplicationVersion(const QString &applicationVersion); ///< Writes #applicationVersion.
    QString userId() const;                ///< Reads #userId.
    void setUserId(const QString &userId); ///< Writes #userId.
    QJSValue logEnabledValue() const;      ///< Reads #logEnabled for a script.
    void setLogEnabledValue(const QJSValue &value); ///< Writes #logEnabled from a script.
    QJSValue continueSessionSecondsValue() const; ///< Reads #continueSessionSeconds for a script.
    void setContinueSessionSecondsValue(const QJSValue &value); ///< Writes #continueSessionSeconds from a script.
    QJSValue useOfflineStorageValue() const; ///< Reads #useOfflineStorage for a script.
    void setUseOfflineStorageValue(const QJSValue &value); ///< Writes #useOfflineStorage from a script.
    QJSValue findLocationValue() const;    ///< Reads #findLocation for a script.
    void setFindLocationValue(const QJSValue &value); ///< Writes #findLocation from a script.
    ///@}

Q_SIGNALS:
    void logEnabledChanged();             ///< #logEnabled was written.
    void continueSessionSecondsChanged(); ///< #continueSessionSeconds was written.
    void useOfflineStorageChanged();      ///< #useOfflineStorage was written.
    void findLocationChanged();           ///< #findLocation was written.
    void postURLChanged();                ///< #postURL was written.
    void applicationTypeChanged();        ///< #applicationType was written.
    void applicationChannelChanged();     ///< #applicationChannel was written.
    /** #applicationVersion was written, or a session start filled it. */
    void applicationVersionChanged();
    /** #userId was written, or a session start filled it. */
    void userIdChanged();

private:
    enum class Setting;
    // What misuse() says once in the process.
    enum class Misuse { EmptyEventName, SettingType, SettingRange, Count };
    struct FixedFamily;
    struct Overloads;

    explicit KelzoAgentQml(QJSEngine *engine);

    static void announce(Setting setting);
    void settingChanged(int setting);
    bool callerLocation(QUrl *url, int *line);
    void warn(const QString &message);
    void misuse(Misuse kind, const QString &message);
    bool flag(const QJSValue &value, const char *property);
    int seconds(const QJSValue &value, const char *property);
    QString describe(const QJSValue &value);
    bool convert(const QJSValue &value, QString *converted, QString *error);
    QString text(const QJSValue &value, const char *call, const QString &what);
    QMap<QString, QString> parameters(const QJSValue &value, const char *call);
    bool isParameterObject(const QJSValue &value) const;
    template <typename Call>
    void guarded(const char *call, Call &&forward);
    void dispatch(const char *call, bool leadGiven, const QJSValue &first, const QString &firstWhat,
                  const QJSValue &second, const QJSValue &last, const Overloads &overloads);
    void fixedFamily(const char *call, const FixedFamily &family, const QJSValue &eventValue,
                     const QJSValue &second, const QJSValue &third);

    QJSEngine *engine;
    QJSValue toText;      // a script function: conversion with its exception caught in the script
    QJSValue callerFrame; // a script function: where the script that called us is
};

#endif
