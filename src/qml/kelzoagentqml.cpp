#include "kelzoagentqml.h"

#include <KelzoAgent/kelzoagent.h>

#include <QJSEngine>
#include <QJSValueIterator>
#include <QLoggingCategory>
#include <QQmlEngine>
#include <QQmlError>
#include <QQmlInfo>
#include <QUrl>

#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <functional>
#include <type_traits>
#include <utility>

using Parameters = QMap<QString, QString>;

enum class KelzoAgentQml::Setting {
    LogEnabled,
    ContinueSessionSeconds,
    UseOfflineStorage,
    FindLocation,
    PostURL,
    ApplicationType,
    ApplicationChannel,
    ApplicationVersion,
    UserId,
};

// One fixed-name family of the agent, overload by overload.
struct KelzoAgentQml::FixedFamily
{
    void (*none)();
    void (*value)(QString);
    void (*valueParameters)(QString, Parameters);
    void (*valueDetail)(QString, QString);
    void (*full)(QString, QString, Parameters);
};

// The overloads one QML call can forward to, by the arguments the script passed after the leading
// ones (see dispatch()).
struct KelzoAgentQml::Overloads
{
    std::function<void()> none;                          // not even the leading argument
    std::function<void()> lead;                          // the leading argument alone
    std::function<void(const QString &)> text;           // and one text
    std::function<void(const Parameters &)> parameters;  // and a parameters object
    std::function<void(const QString &, const QString &, const Parameters &)> full; // everything
};

#define KELZO_FIXED_FAMILY(name)                                                                   \
    KelzoAgentQml::FixedFamily                                                                     \
    {                                                                                              \
        static_cast<void (*)()>(&KelzoAgent::name), static_cast<void (*)(QString)>(&KelzoAgent::name), \
            static_cast<void (*)(QString, Parameters)>(&KelzoAgent::name),                         \
            static_cast<void (*)(QString, QString)>(&KelzoAgent::name),                            \
            static_cast<void (*)(QString, QString, Parameters)>(&KelzoAgent::name)                 \
    }

namespace {

// The session category of the agent's own, for the misuse the QML side sees; the same name, so
// one filter rule switches both on.
Q_LOGGING_CATEGORY(kelzoQmlSession, "kelzo.session", QtCriticalMsg)

// A setting written through one engine's singleton is announced to the singletons of every engine
// of the process, each in its own thread: a queued signal where the engine runs elsewhere.
class SettingsAnnouncer : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void changed(int setting);
};

Q_GLOBAL_STATIC(SettingsAnnouncer, settingsAnnouncer)

} // namespace

KelzoAgentQml *KelzoAgentQml::create(QQmlEngine *qmlEngine, QJSEngine *jsEngine)
{
    return new KelzoAgentQml(jsEngine ? jsEngine : qmlEngine);
}

KelzoAgentQml::KelzoAgentQml(QJSEngine *engine)
    : engine(engine)
{
    // The string conversion of the language itself, with its exception caught inside the
    // script: a value whose conversion throws is told apart from one that converts to the text
    // of an error, which a C++ caller of QJSValue cannot do on Qt 5.
    if (engine) {
        toText = engine->evaluate(QStringLiteral(
            "(function (value) { try { return [true, '' + value]; } catch (e) { return [false, '' + e]; } })"));
        // The script frame that called into this object: its first line is this function's own.
        callerFrame = engine->evaluate(QStringLiteral(
            "(function () { var frames = new Error().stack.split('\\n'); return frames.length > 1 ? frames[1] : ''; })"));
    }
    if (SettingsAnnouncer *announcer = settingsAnnouncer())
        connect(announcer, &SettingsAnnouncer::changed, this, &KelzoAgentQml::settingChanged);
}

void KelzoAgentQml::announce(Setting setting)
{
    // Null only while the process exits, after the last engine is gone.
    if (SettingsAnnouncer *announcer = settingsAnnouncer())
        Q_EMIT announcer->changed(static_cast<int>(setting));
}

void KelzoAgentQml::settingChanged(int setting)
{
    switch (static_cast<Setting>(setting)) {
    case Setting::LogEnabled: Q_EMIT logEnabledChanged(); break;
    case Setting::ContinueSessionSeconds: Q_EMIT continueSessionSecondsChanged(); break;
    case Setting::UseOfflineStorage: Q_EMIT useOfflineStorageChanged(); break;
    case Setting::FindLocation: Q_EMIT findLocationChanged(); break;
    case Setting::PostURL: Q_EMIT postURLChanged(); break;
    case Setting::ApplicationType: Q_EMIT applicationTypeChanged(); break;
    case Setting::ApplicationChannel: Q_EMIT applicationChannelChanged(); break;
    case Setting::ApplicationVersion: Q_EMIT applicationVersionChanged(); break;
    case Setting::UserId: Q_EMIT userIdChanged(); break;
    }
}

// Conversions of QML arguments

// Where the script that called us is: its file and line, when the engine tells.
bool KelzoAgentQml::callerLocation(QUrl *url, int *line)
{
    if (!callerFrame.isCallable())
        return false;
    // A frame reads "function@url:line".
    const QString frame = callerFrame.call().toString();
    const int at = frame.indexOf(QLatin1Char('@'));
    const int colon = frame.lastIndexOf(QLatin1Char(':'));
    bool isLine = false;
    *line = colon > at ? frame.mid(colon + 1).toInt(&isLine) : 0;
    if (at < 0 || !isLine)
        return false;
    *url = QUrl(frame.mid(at + 1, colon - at - 1));
    return true;
}

// Warns as QML warns about its own code: at the file and line of the script that made the call.
void KelzoAgentQml::warn(const QString &message)
{
    QQmlError error;
    error.setDescription(message);
    error.setMessageType(QtWarningMsg);
    QUrl url;
    int line = 0;
    if (callerLocation(&url, &line)) {
        error.setUrl(url);
        error.setLine(line);
    }
    qmlWarning(this, error);
}

// A call the agent takes as it always has, but that the script most likely did not mean: said
// once per kind in the process, under "kelzo.session" (off unless the host switches it on), at
// the caller's file and line as QML's own warnings are.
void KelzoAgentQml::misuse(Misuse kind, const QString &message)
{
    static std::atomic<bool> warned[static_cast<int>(Misuse::Count)] = {};
    if (!kelzoQmlSession().isWarningEnabled() || warned[static_cast<int>(kind)].exchange(true))
        return;
    QUrl url;
    int line = 0;
    QByteArray file;
    QString text = message;
    if (callerLocation(&url, &line)) {
        file = url.toString().toUtf8();
        text = url.toString() + QLatin1Char(':') + QString::number(line) + QStringLiteral(": ") + message;
    }
    QMessageLogger(file.isEmpty() ? nullptr : file.constData(), line, nullptr, kelzoQmlSession().categoryName())
        .warning("%s", qUtf8Printable(text));
}

bool KelzoAgentQml::convert(const QJSValue &value, QString *converted, QString *error)
{
    if (value.isString()) {
        *converted = value.toString();
        return true;
    }
    // QML hands null and undefined to a string argument as the empty string.
    if (value.isUndefined() || value.isNull()) {
        converted->clear();
        return true;
    }
    if (value.isNumber() || value.isBool() || !toText.isCallable()) {
        *converted = value.toString();
        return true;
    }
    const QJSValue result = toText.call(QJSValueList{value});
    if (result.property(0).toBool()) {
        *converted = result.property(1).toString();
        return true;
    }
    *error = result.property(1).toString();
    return false;
}

QString KelzoAgentQml::text(const QJSValue &value, const char *call, const QString &what)
{
    QString converted;
    QString error;
    if (convert(value, &converted, &error))
        return converted;
    warn(QStringLiteral("KelzoAgent.%1: %2 cannot be converted to a string (%3); an empty text is recorded instead")
             .arg(QLatin1String(call), what, error));
    return QString();
}

bool KelzoAgentQml::isParameterObject(const QJSValue &value) const
{
    return value.isObject() && !value.isArray() && !value.isCallable() && !value.isDate()
        && !value.isRegExp() && !value.isQObject() && !value.isVariant();
}

Parameters KelzoAgentQml::parameters(const QJSValue &value, const char *call)
{
    Parameters map;
    if (value.isUndefined() || value.isNull())
        return map;
    if (!isParameterObject(value)) {
        warn(QStringLiteral("KelzoAgent.%1: the parameters must be an object of names and values, not %2; the event "
                            "is recorded without parameters")
                 .arg(QLatin1String(call), value.toString()));
        return map;
    }
    QJSValueIterator it(value);
    while (it.hasNext()) {
        it.next();
        QString converted;
        QString error;
        if (convert(it.value(), &converted, &error)) {
            map.insert(it.name(), converted);
        } else {
            warn(QStringLiteral("KelzoAgent.%1: the value of parameter \"%2\" cannot be converted to a string (%3); the "
                                "parameter is left out")
                     .arg(QLatin1String(call), it.name(), error));
        }
    }
    return map;
}

// The agent's calls throw nothing but the empty-key text; whatever reaches this boundary becomes
// a script exception, because a C++ exception must not unwind through the QML engine.
template <typename Call>
void KelzoAgentQml::guarded(const char *call, Call &&forward)
{
    QString message;
    try {
        std::forward<Call>(forward)();
        return;
    } catch (const char *thrown) {
        message = QString::fromLatin1(thrown);
    } catch (const std::exception &exception) {
        message = QString::fromLocal8Bit(exception.what());
    } catch (...) {
        message = QStringLiteral("KelzoAgent.%1: unexpected exception").arg(QLatin1String(call));
    }
    if (engine)
        engine->throwError(message);
    else
        warn(QStringLiteral("KelzoAgent.%1: %2").arg(QLatin1String(call), message));
}

// The one reading of a call's trailing arguments, (first [, second]) [, last], `last` being the
// parameters, which may also stand in the first's place: every argument given means the full form;
// a parameters object first, the parameters form; one text, the text form; else the leading
// argument's form when it was given, and the bare form when not. A family without a second text
// passes undefined for it. Arguments are converted in order and only when their form takes them,
// so a script is warned only about what is recorded.
void KelzoAgentQml::dispatch(const char *call, bool leadGiven, const QJSValue &first, const QString &firstWhat,
                             const QJSValue &second, const QJSValue &last, const Overloads &overloads)
{
    if (!second.isUndefined() || !last.isUndefined()) {
        const QString firstText = text(first, call, firstWhat);
        const QString secondText = text(second, call, QStringLiteral("the detail"));
        const Parameters map = parameters(last, call);
        guarded(call, [&] { overloads.full(firstText, secondText, map); });
    } else if (isParameterObject(first)) {
        const Parameters map = parameters(first, call);
        guarded(call, [&] { overloads.parameters(map); });
    } else if (!first.isUndefined()) {
        const QString firstText = text(first, call, firstWhat);
        guarded(call, [&] { overloads.text(firstText); });
    } else if (leadGiven) {
        guarded(call, [&] { overloads.lead(); });
    } else {
        guarded(call, [&] { overloads.none(); });
    }
}

void KelzoAgentQml::fixedFamily(const char *call, const FixedFamily &family, const QJSValue &eventValue,
                                const QJSValue &second, const QJSValue &third)
{
    const QString value = text(eventValue, call, QStringLiteral("the value"));
    dispatch(call, !eventValue.isUndefined(), second, QStringLiteral("the detail"), QJSValue(), third,
             {[&] { family.none(); }, [&] { family.value(value); },
              [&](const QString &detail) { family.valueDetail(value, detail); },
              [&](const Parameters &map) { family.valueParameters(value, map); },
              [&](const QString &detail, const QString &, const Parameters &map) { family.full(value, detail, map); }});
}

// Session calls

void KelzoAgentQml::onStartSession(const QJSValue &apiKey, const QJSValue &second, const QJSValue &third,
                                   const QJSValue &fourth)
{
    const char *call = "onStartSession";
    const QString key = text(apiKey, call, QStringLiteral("the application key"));
    const QString versionBefore = KelzoAgent::getApplicationVersion();
    const QString userBefore = KelzoAgent::getUserId();
    // There is no (key, value) form in C++; the detail is empty as in every shorter form. A key
    // left out converts to the empty one.
    const auto start = [&] { KelzoAgent::onStartSession(key); };
    dispatch(call, true, second, QStringLiteral("the value"), third, fourth,
             {start, start, [&](const QString &value) { KelzoAgent::onStartSession(key, value, QString()); },
              [&](const Parameters &map) { KelzoAgent::onStartSession(key, map); },
              [&](const QString &value, const QString &detail, const Parameters &map) {
                  KelzoAgent::onStartSession(key, value, detail, map);
              }});
    // Session start fills an empty version and user id.
    if (KelzoAgent::getApplicationVersion() != versionBefore)
        announce(Setting::ApplicationVersion);
    if (KelzoAgent::getUserId() != userBefore)
        announce(Setting::UserId);
}

void KelzoAgentQml::onEndSession(const QJSValue &postNow, const QJSValue &second, const QJSValue &third,
                                 const QJSValue &fourth)
{
    const char *call = "onEndSession";
    const bool now = postNow.toBool();
    dispatch(call, !postNow.isUndefined(), second, QStringLiteral("the value"), third, fourth,
             {[] { KelzoAgent::onEndSession(); }, [&] { KelzoAgent::onEndSession(now); },
              [&](const QString &value) { KelzoAgent::onEndSession(now, value, QString()); },
              [&](const Parameters &map) { KelzoAgent::onEndSession(now, map); },
              [&](const QString &value, const QString &detail, const Parameters &map) {
                  KelzoAgent::onEndSession(now, value, detail, map);
              }});
}

// Event-reporting calls

void KelzoAgentQml::onEvent(const QJSValue &eventName, const QJSValue &eventValue, const QJSValue &third,
                            const QJSValue &fourth)
{
    const char *call = "onEvent";
    const QString name = text(eventName, call, QStringLiteral("the event name"));
    if (name.isEmpty()) {
        misuse(Misuse::EmptyEventName,
               QStringLiteral("KelzoAgent.onEvent: the event name is %1; the event is recorded and sent without a name")
                   .arg(eventName.isUndefined() ? QStringLiteral("missing")
                                                : eventName.isNull() ? QStringLiteral("null") : QStringLiteral("empty")));
    }
    const QString value = text(eventValue, call, QStringLiteral("the value"));
    dispatch(call, !eventValue.isUndefined(), third, QStringLiteral("the detail"), QJSValue(), fourth,
             {[&] { KelzoAgent::onEvent(name); }, [&] { KelzoAgent::onEvent(name, value); },
              [&](const QString &detail) { KelzoAgent::onEvent(name, value, detail); },
              [&](const Parameters &map) { KelzoAgent::onEvent(name, value, map); },
              [&](const QString &detail, const QString &, const Parameters &map) {
                  KelzoAgent::onEvent(name, value, detail, map);
              }});
}

// The fixed-name calls, each forwarding to its family.
#define KELZO_QML_FIXED_CALL(name)                                                                 \
    void KelzoAgentQml::name(const QJSValue &eventValue, const QJSValue &second, const QJSValue &third) \
    {                                                                                              \
        fixedFamily(#name, KELZO_FIXED_FAMILY(name), eventValue, second, third);                   \
    }

KELZO_QML_FIXED_CALL(onPageView)
KELZO_QML_FIXED_CALL(onSearch)
KELZO_QML_FIXED_CALL(onIdle)
KELZO_QML_FIXED_CALL(onResume)
KELZO_QML_FIXED_CALL(onDemandVideoStart)
KELZO_QML_FIXED_CALL(onDemandVideoStop)
KELZO_QML_FIXED_CALL(onLiveVideoStart)
KELZO_QML_FIXED_CALL(onLiveVideoStop)

void KelzoAgentQml::onError(const QJSValue &errorId, const QJSValue &second, const QJSValue &third,
                            const QJSValue &fourth)
{
    const char *call = "onError";
    const QString id = text(errorId, call, QStringLiteral("the error id"));
    // There is no (id, value) form in C++; the detail is empty as in every shorter form.
    dispatch(call, !errorId.isUndefined(), second, QStringLiteral("the value"), third, fourth,
             {[] { KelzoAgent::onError(); }, [&] { KelzoAgent::onError(id); },
              [&](const QString &value) { KelzoAgent::onError(id, value, QString()); },
              [&](const Parameters &map) { KelzoAgent::onError(id, map); },
              [&](const QString &value, const QString &detail, const Parameters &map) {
                  KelzoAgent::onError(id, value, detail, map);
              }});
}

// Delivery

void KelzoAgentQml::postEvents()
{
    guarded("postEvents", [] { KelzoAgent::PostEvents(); });
}

QString KelzoAgentQml::viewBatch() const
{
    return KelzoAgent::ViewBatch();
}

void KelzoAgentQml::setUserAgent(const QJSValue &userAgent)
{
    KelzoAgent::UserAgent(text(userAgent, "setUserAgent", QStringLiteral("the user agent")));
}

// Settings

// A switch written from a script: true or false. A string "true" or "false" is what the script
// meant (JavaScript would take either as true); anything else counts as JavaScript counts it.
bool KelzoAgentQml::flag(const QJSValue &value, const char *property)
{
    if (value.isBool())
        return value.toBool();
    bool taken = value.toBool();
    if (value.isString()) {
        const QString text = value.toString().trimmed();
        if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
            taken = false;
        else if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            taken = true;
    }
    misuse(Misuse::SettingType, QStringLiteral("KelzoAgent.%1 takes true or false, not %2; taken as %3")
                                    .arg(QLatin1String(property), describe(value),
                                         taken ? QStringLiteral("true") : QStringLiteral("false")));
    return taken;
}

// A whole number of seconds written from a script: one beyond the range of an int is clamped to
// that range rather than wrapped round (1e12 would otherwise become -2147483648).
int KelzoAgentQml::seconds(const QJSValue &value, const char *property)
{
    const double number = value.toNumber();
    if (!value.isNumber()) {
        misuse(Misuse::SettingType, QStringLiteral("KelzoAgent.%1 takes a number, not %2")
                                        .arg(QLatin1String(property), describe(value)));
    }
    if (std::isnan(number)) {
        misuse(Misuse::SettingRange, QStringLiteral("KelzoAgent.%1: %2 is not a number; taken as 0")
                                         .arg(QLatin1String(property), describe(value)));
        return 0;
    }
    constexpr int largest = std::numeric_limits<int>::max();
    constexpr int smallest = std::numeric_limits<int>::min();
    if (number > largest || number < smallest) {
        const int clamped = number > largest ? largest : smallest;
        misuse(Misuse::SettingRange, QStringLiteral("KelzoAgent.%1: %2 is beyond the range of an int; taken as %3")
                                         .arg(QLatin1String(property), value.toString(), QString::number(clamped)));
        return clamped;
    }
    return static_cast<int>(number);
}

QString KelzoAgentQml::describe(const QJSValue &value)
{
    if (value.isString())
        return QLatin1Char('"') + value.toString() + QLatin1Char('"');
    if (value.isUndefined())
        return QStringLiteral("undefined");
    if (value.isNull())
        return QStringLiteral("null");
    QString converted;
    QString error;
    return convert(value, &converted, &error) ? converted : QStringLiteral("a value without a text");
}

#define KELZO_QML_SETTING(type, getter, setter, agentGetter, agentSetter, setting)                 \
    type KelzoAgentQml::getter() const { return KelzoAgent::agentGetter(); }                       \
    void KelzoAgentQml::setter(std::conditional_t<std::is_same<type, QString>::value, const QString &, type> v) \
    {                                                                                              \
        if (KelzoAgent::agentGetter() == v)                                                        \
            return;                                                                                \
        KelzoAgent::agentSetter(v);                                                                \
        announce(Setting::setting);                                                                \
    }

// The bool and int settings are QJSValue properties for scripts, so that what a script wrote is
// seen before QML has converted it.
#define KELZO_QML_SCRIPT_SETTING(type, getter, setter, convertWith)                                \
    QJSValue KelzoAgentQml::getter##Value() const { return QJSValue(getter()); }                   \
    void KelzoAgentQml::setter##Value(const QJSValue &value) { setter(convertWith(value, #getter)); }

KELZO_QML_SETTING(bool, logEnabled, setLogEnabled, getLogEnabled, setLogEnabled, LogEnabled)
KELZO_QML_SETTING(int, continueSessionSeconds, setContinueSessionSeconds, getContinueSessionSeconds,
                  setContinueSessionSeconds, ContinueSessionSeconds)
KELZO_QML_SETTING(bool, useOfflineStorage, setUseOfflineStorage, getUseOfflineStorage, setUseOfflineStorage,
                  UseOfflineStorage)
KELZO_QML_SETTING(bool, findLocation, setFindLocation, getFindLocation, setFindLocation, FindLocation)
KELZO_QML_SCRIPT_SETTING(bool, logEnabled, setLogEnabled, flag)
KELZO_QML_SCRIPT_SETTING(int, continueSessionSeconds, setContinueSessionSeconds, seconds)
KELZO_QML_SCRIPT_SETTING(bool, useOfflineStorage, setUseOfflineStorage, flag)
KELZO_QML_SCRIPT_SETTING(bool, findLocation, setFindLocation, flag)
KELZO_QML_SETTING(QString, postURL, setPostURL, getPostURL, setPostURL, PostURL)
KELZO_QML_SETTING(QString, applicationType, setApplicationType, getApplicationType, setApplicationType,
                  ApplicationType)
KELZO_QML_SETTING(QString, applicationChannel, setApplicationChannel, getApplicationChannel,
                  setApplicationChannel, ApplicationChannel)
KELZO_QML_SETTING(QString, applicationVersion, setApplicationVersion, getApplicationVersion,
                  setApplicationVersion, ApplicationVersion)
KELZO_QML_SETTING(QString, userId, setUserId, getUserId, setUserId, UserId)

#include "kelzoagentqml.moc"
