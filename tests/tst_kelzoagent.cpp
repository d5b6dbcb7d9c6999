/*
 * Calls the static KelzoAgent functions as a host would and checks the outcome in the JSON that
 * ViewBatch returns. A TestPlatform supplies the connection and the clock, and through that clock
 * the tests fix the time or make a recording fail. The agent keeps its events and settings from
 * one test to the next, so most tests count the events before and after their own calls, and the
 * order of the slots matters: first those that need an untouched logger, last the one that leaves
 * settings changed.
 */
#include "kelzoagent.h"

#include "facadeplatform.h"
#include "testplatform.h"

#include <QDateTime>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <atomic>
#include <ctime>
#include <functional>
#include <stdexcept>

namespace {

// Milliseconds since the epoch, set by hand in the exact-batch test so that the times in its
// output do not depend on when it runs.
std::atomic<qint64> clockValue{0};
qint64 readClock()
{
    return clockValue.load();
}

// The clock is the first platform question of every recording: a failing platform fails here.
std::atomic<int> throwsLeft{0};
// The count goes down before the throw, so a value of 1 fails one reading and lets the next
// succeed. onError relies on that: it records an internal error after the failure.
qint64 nowOrThrow()
{
    if (throwsLeft.load() > 0) {
        --throwsLeft;
        throw std::runtime_error("probe failed");
    }
    return QDateTime::currentMSecsSinceEpoch();
}

// Converting with toLatin1 keeps the text intact for the UTF-8 parser only while it is pure ASCII.
// Text that does not parse gives an empty array, which looks the same as a batch without events.
QJsonArray batchEvents()
{
    const QJsonDocument document = QJsonDocument::fromJson(KelzoAgent::ViewBatch().toLatin1());
    return document.object().value(QStringLiteral("Events")).toArray();
}

QJsonObject lastEvent()
{
    const QJsonArray events = batchEvents();
    return events.isEmpty() ? QJsonObject() : events.last().toObject();
}

// Turns the array of Name and Value objects into a map that QCOMPARE can check in one step. Two
// entries with the same name collapse into the later one, so a test about duplicates must look at
// the array's size as well.
QVariantMap parametersOf(const QJsonObject &event)
{
    QVariantMap map;
    for (const QJsonValue &parameter : event.value(QStringLiteral("EventParameters")).toArray()) {
        const QJsonObject object = parameter.toObject();
        map.insert(object.value(QStringLiteral("Name")).toString(),
                   object.value(QStringLiteral("Value")).toString());
    }
    return map;
}

using Params = QMap<QString, QString>;
const Params hostParams{{QStringLiteral("k"), QStringLiteral("v")}};

// One overload to call, together with the fields its event must show. The call is stored as a
// function so that overloads with different arguments fit in one table.
struct Call
{
    const char *row;
    std::function<void()> call;
    const char *name;
    const char *value;
    const char *detail;
    QVariantMap parameters;
    int errorLevel;
    const char *errorId;
};

// The parameters expected from a video call: the type that the agent adds, with or without the
// host's own entry beside it.
QVariantMap withVideo(const char *type, bool withHost)
{
    QVariantMap map;
    if (withHost)
        map.insert(QStringLiteral("k"), QStringLiteral("v"));
    map.insert(QStringLiteral("KZO_VIDEOTYPE"), QString::fromLatin1(type));
    return map;
}

const QVariantMap noParams;
const QVariantMap oneParam{{QStringLiteral("k"), QStringLiteral("v")}};
// These have namespace scope so that the lambdas in the table can name them without a capture.
const QString V = QStringLiteral("val");
const QString D = QStringLiteral("det");

// Expands to the five overloads of one function whose event name is fixed. A null VT means that
// only the host's parameters are expected. Without a detail argument these expect an empty detail,
// unlike onEvent(name, value, params), which records a space.
#define FIXED_FAMILY(F, N, VT)                                                                     \
    Call{#F "()", [] { KelzoAgent::F(); }, N, "", "", VT ? withVideo(VT, false) : noParams, 0, ""}, \
    Call{#F "(value)", [] { KelzoAgent::F(V); }, N, "val", "", VT ? withVideo(VT, false) : noParams, 0, ""}, \
    Call{#F "(value, params)", [] { KelzoAgent::F(V, hostParams); }, N, "val", "", VT ? withVideo(VT, true) : oneParam, 0, ""}, \
    Call{#F "(value, detail)", [] { KelzoAgent::F(V, D); }, N, "val", "det", VT ? withVideo(VT, false) : noParams, 0, ""}, \
    Call{#F "(value, detail, params)", [] { KelzoAgent::F(V, D, hostParams); }, N, "val", "det", VT ? withVideo(VT, true) : oneParam, 0, ""}

const char *const noVideo = nullptr;

// Built on first use and then kept, so an index from the data slot means the same call in the test
// slot. Eight families of five, five onEvent rows and five onError rows make 50.
const std::vector<Call> &calls()
{
    static const std::vector<Call> table{
        FIXED_FAMILY(onPageView, "KZO_APP_PAGEVIEW", noVideo),
        FIXED_FAMILY(onSearch, "KZO_APP_SEARCH", noVideo),
        FIXED_FAMILY(onIdle, "KZO_APP_IDLE_START", noVideo),
        FIXED_FAMILY(onResume, "KZO_APP_IDLE_END", noVideo),
        FIXED_FAMILY(onDemandVideoStart, "KZO_APP_VIDEO_START", "ONDEMAND"),
        FIXED_FAMILY(onDemandVideoStop, "KZO_APP_VIDEO_STOP", "ONDEMAND"),
        FIXED_FAMILY(onLiveVideoStart, "KZO_APP_VIDEO_START", "LIVE"),
        FIXED_FAMILY(onLiveVideoStop, "KZO_APP_VIDEO_STOP", "LIVE"),
        Call{"onEvent(name)", [] { KelzoAgent::onEvent(QStringLiteral("x")); }, "x", "", "", noParams, 0, ""},
        Call{"onEvent(name, value)", [] { KelzoAgent::onEvent(QStringLiteral("x"), V); }, "x", "val", "", noParams, 0, ""},
        Call{"onEvent(name, value, detail)", [] { KelzoAgent::onEvent(QStringLiteral("x"), V, D); }, "x", "val", "det", noParams, 0, ""},
        Call{"onEvent(name, value, params) records a space", [] { KelzoAgent::onEvent(QStringLiteral("x"), V, hostParams); }, "x", "val", " ", oneParam, 0, ""},
        Call{"onEvent(name, value, detail, params)", [] { KelzoAgent::onEvent(QStringLiteral("x"), V, D, hostParams); }, "x", "val", "det", oneParam, 0, ""},
        Call{"onError()", [] { KelzoAgent::onError(); }, "KZO_APP_ERROR", "", "", noParams, 1, ""},
        Call{"onError(id)", [] { KelzoAgent::onError(QStringLiteral("E1")); }, "KZO_APP_ERROR", "", "", noParams, 1, "E1"},
        Call{"onError(id, params)", [] { KelzoAgent::onError(QStringLiteral("E1"), hostParams); }, "KZO_APP_ERROR", "", "", oneParam, 1, "E1"},
        Call{"onError(id, value, detail)", [] { KelzoAgent::onError(QStringLiteral("E1"), V, D); }, "KZO_APP_ERROR", "val", "det", noParams, 1, "E1"},
        Call{"onError(id, value, detail, params)", [] { KelzoAgent::onError(QStringLiteral("E1"), V, D, hostParams); }, "KZO_APP_ERROR", "val", "det", oneParam, 1, "E1"},
    };
    return table;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, with initTestCase before them,
// so moving a slot here changes what state it finds.
class tst_KelzoAgent : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("TZ", "Europe/London");
        // The C library takes up the changed TZ only here. A fixed zone keeps local times the same
        // on all machines.
        tzset();
        platform.setConnection(BearerEthernet);
        // As a session start would: the events' connection is the one the platform publishes.
        KelzoAgentPrivate::logger().followConnection();
        platform.setClock(nowOrThrow);
    }
    void cleanupTestCase()
    {
        platform.setClock(nullptr);
    }

    // These two run first: they need a logger that nothing has touched yet.
    void settingsBeforeAnyCall();
    void batchOfTwoReportsIsExact();

    void everyOverloadRecordsOneEvent_data();
    void everyOverloadRecordsOneEvent();
    void videoTypeReplacesHostEntryOnCopy();
    void disabledRecordingRecordsNothing();
    void exceptionWhileRecording_data();
    void exceptionWhileRecording();
    void settingsRoundTrip();

private:
    // Declared before facadePlatform, which is constructed from a reference to it; members are
    // built in this order and destroyed in the reverse one.
    TestPlatform platform;
    FacadePlatform facadePlatform{platform};
};

// Checks the defaults, so no setter may have run before it. For the post URL only the scheme and
// the end of the path are checked.
void tst_KelzoAgent::settingsBeforeAnyCall()
{
    QCOMPARE(KelzoAgent::getLogEnabled(), true);
    QCOMPARE(KelzoAgent::getUseOfflineStorage(), true);
    QCOMPARE(KelzoAgent::getFindLocation(), true);
    QCOMPARE(KelzoAgent::getContinueSessionSeconds(), 10);
    QVERIFY(KelzoAgent::getPostURL().startsWith(QLatin1String("https://")));
    QVERIFY(KelzoAgent::getPostURL().endsWith(QLatin1String("/AppAnalytics/")));
    QCOMPARE(KelzoAgent::getApplicationType(), QString());
    QCOMPARE(KelzoAgent::getApplicationChannel(), QString());
    QCOMPARE(KelzoAgent::getApplicationVersion(), QString());
    QCOMPARE(KelzoAgent::getUserId(), QString());
}

// Compares the whole batch with a stored file, so it works only while the batch holds nothing but
// the two events recorded here.
void tst_KelzoAgent::batchOfTwoReportsIsExact()
{
    QFile expected(QFINDTESTDATA("data/batch-two-events.json"));
    QVERIFY(expected.open(QIODevice::ReadOnly));

    platform.setClock(readClock);
    clockValue = QDateTime(QDate(2011, 6, 1), QTime(8, 30, 0, 250), Qt::UTC).toMSecsSinceEpoch();
    KelzoAgent::onLiveVideoStart(QStringLiteral("Final"), QStringLiteral("Cup"));
    // 64.754 seconds after the first event, so that the two differ in minutes, seconds and
    // milliseconds.
    clockValue = QDateTime(QDate(2011, 6, 1), QTime(8, 31, 5, 4), Qt::UTC).toMSecsSinceEpoch();
    KelzoAgent::onPageView(QStringLiteral("Home"));
    // Put back before the comparison, because a failing QCOMPARE leaves the function at once and
    // later tests need the throwing clock.
    platform.setClock(nowOrThrow);

    const QByteArray text = KelzoAgent::ViewBatch().toLatin1();
    QCOMPARE(text, expected.readAll());
}

void tst_KelzoAgent::everyOverloadRecordsOneEvent_data()
{
    QTest::addColumn<int>("index");
    // The row carries an index rather than the Call itself, which would have to be declared as a
    // metatype to be a test column.
    for (size_t i = 0; i < calls().size(); ++i)
        QTest::newRow(calls()[i].row) << int(i);
}

void tst_KelzoAgent::everyOverloadRecordsOneEvent()
{
    QFETCH(int, index);
    const Call &c = calls()[size_t(index)];
    const int before = batchEvents().size();
    c.call();
    QCOMPARE(batchEvents().size(), before + 1);
    const QJsonObject event = lastEvent();
    QCOMPARE(event.value(QStringLiteral("EventName")).toString(), QString::fromLatin1(c.name));
    QCOMPARE(event.value(QStringLiteral("EventValue")).toString(), QString::fromLatin1(c.value));
    QCOMPARE(event.value(QStringLiteral("EventDetail")).toString(), QString::fromLatin1(c.detail));
    // The default of -9 tells a missing level from a real 0, which toInt would otherwise return
    // for both.
    QCOMPARE(event.value(QStringLiteral("ErrorLevel")).toInt(-9), c.errorLevel);
    QCOMPARE(event.value(QStringLiteral("ErrorId")).toString(), QString::fromLatin1(c.errorId));
    QCOMPARE(parametersOf(event), c.parameters);
}

void tst_KelzoAgent::videoTypeReplacesHostEntryOnCopy()
{
    Params host{{QStringLiteral("KZO_VIDEOTYPE"), QStringLiteral("ONDEMAND")}};
    KelzoAgent::onLiveVideoStop(QStringLiteral("match"), host);
    const QJsonObject event = lastEvent();
    // Counts the raw array, because parametersOf would hide a second entry of the same name.
    QCOMPARE(event.value(QStringLiteral("EventParameters")).toArray().size(), 1);
    QCOMPARE(parametersOf(event).value(QStringLiteral("KZO_VIDEOTYPE")).toString(), QStringLiteral("LIVE"));
    QCOMPARE(host.value(QStringLiteral("KZO_VIDEOTYPE")), QStringLiteral("ONDEMAND"));
}

void tst_KelzoAgent::disabledRecordingRecordsNothing()
{
    const int before = batchEvents().size();
    KelzoAgent::setLogEnabled(false);
    for (const Call &c : calls())
        c.call();
    // Recording is switched on again before the check, so that a failure here does not silence the
    // tests that follow.
    KelzoAgent::setLogEnabled(true);
    QCOMPARE(batchEvents().size(), before);
}

void tst_KelzoAgent::exceptionWhileRecording_data()
{
    QTest::addColumn<bool>("errorFamily");
    QTest::newRow("onEvent drops it") << false;
    QTest::newRow("onError records an internal error") << true;
}

// The exception must not reach the host in either family. What differs is the trace left: onEvent
// adds nothing, while onError adds one event about the failure itself.
void tst_KelzoAgent::exceptionWhileRecording()
{
    QFETCH(bool, errorFamily);
    const int before = batchEvents().size();
    throwsLeft = 1;
    if (errorFamily)
        KelzoAgent::onError(QStringLiteral("E9"), QStringLiteral("v"), QStringLiteral("d"));
    else
        KelzoAgent::onEvent(QStringLiteral("x"), QStringLiteral("v"));
    // Zero shows that the clock was read and did throw; otherwise an unchanged batch would prove
    // nothing.
    QCOMPARE(throwsLeft.load(), 0);

    const QJsonArray events = batchEvents();
    if (!errorFamily) {
        QCOMPARE(events.size(), before);
        return;
    }
    QCOMPARE(events.size(), before + 1);
    const QJsonObject event = events.last().toObject();
    QCOMPARE(event.value(QStringLiteral("EventName")).toString(), QString());
    // Level -1 sets the internal error apart from a host's error at level 1. Its value is the
    // exception's text, and the host's "E9", "v" and "d" do not appear.
    QCOMPARE(event.value(QStringLiteral("ErrorLevel")).toInt(), -1);
    QCOMPARE(event.value(QStringLiteral("EventValue")).toString(), QStringLiteral("probe failed"));
    QCOMPARE(event.value(QStringLiteral("EventDetail")).toString(), QString());
    QCOMPARE(event.value(QStringLiteral("ErrorId")).toString(), QString());
    QCOMPARE(event.value(QStringLiteral("EventParameters")).toArray().size(), 0);
}

// Values come back unchecked, even a negative time and a text that is no URL. It runs last because
// it does not restore what it sets.
void tst_KelzoAgent::settingsRoundTrip()
{
    KelzoAgent::setContinueSessionSeconds(-5);
    QCOMPARE(KelzoAgent::getContinueSessionSeconds(), -5);
    KelzoAgent::setUseOfflineStorage(false);
    QCOMPARE(KelzoAgent::getUseOfflineStorage(), false);
    KelzoAgent::setFindLocation(false);
    QCOMPARE(KelzoAgent::getFindLocation(), false);
    KelzoAgent::setPostURL(QStringLiteral("not a url"));
    QCOMPARE(KelzoAgent::getPostURL(), QStringLiteral("not a url"));
    KelzoAgent::setApplicationType(QStringLiteral("tv"));
    QCOMPARE(KelzoAgent::getApplicationType(), QStringLiteral("tv"));
    KelzoAgent::setApplicationChannel(QStringLiteral("beta"));
    QCOMPARE(KelzoAgent::getApplicationChannel(), QStringLiteral("beta"));
    KelzoAgent::setApplicationVersion(QStringLiteral("2.0"));
    QCOMPARE(KelzoAgent::getApplicationVersion(), QStringLiteral("2.0"));
    KelzoAgent::setUserId(QStringLiteral("u1"));
    QCOMPARE(KelzoAgent::getUserId(), QStringLiteral("u1"));
    // Profile-bound settings reach batches only at the next session start.
    const QJsonObject batch = QJsonDocument::fromJson(KelzoAgent::ViewBatch().toLatin1()).object();
    QCOMPARE(batch.value(QStringLiteral("ApplicationType")).toString(), QString());
    // The default of -1 makes a missing field fail too; the 0 shows that the -5 set above has not
    // reached the batch.
    QCOMPARE(batch.value(QStringLiteral("SessionRestartTime")).toInt(-1), 0);
}

QTEST_GUILESS_MAIN(tst_KelzoAgent)
#include "tst_kelzoagent.moc"
