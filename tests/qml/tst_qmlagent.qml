import QtQuick 2.0
import QtTest 1.2
import Kelzo.Agent 1.0

// Records through the QML singleton and reads the result back through ViewBatch. Every test
// looks only at the events recorded after its own marker event, so that the order in which the
// tests run does not matter.
TestCase {
    id: testCase
    name: "QmlAgent"

    // A binding on a setting, to see that writes reach bindings.
    property string boundPostUrl: KelzoAgent.postURL

    SignalSpy {
        id: settingSpy
        target: KelzoAgent
    }

    function batch() {
        return JSON.parse(KelzoAgent.viewBatch())
    }

    function mark() {
        KelzoAgent.onEvent("KZO_TEST_MARK")
        var events = batch().Events
        compare(events[events.length - 1].EventName, "KZO_TEST_MARK")
        return events[events.length - 1].EventId
    }

    function eventsAfter(markId) {
        return batch().Events.filter(function (event) { return event.EventId > markId })
    }

    function only(markId) {
        var events = eventsAfter(markId)
        compare(events.length, 1, "one event recorded")
        return events[0]
    }

    function params(list) {
        return list.map(function (p) { return p.Name + "=" + p.Value }).join(";")
    }

    function initTestCase() {
        // Nothing may leave the process unless a test posts it itself.
        KelzoAgent.useOfflineStorage = false
        KelzoAgent.findLocation = false
        KelzoAgent.postURL = cppHost.serverUrl()
    }

    function test_families_data() {
        return [
            { tag: "page view with a parameter object",
              call: function () { KelzoAgent.onPageView("Home", { "tab": "news" }) },
              name: "KZO_APP_PAGEVIEW", value: "Home", detail: "", parameters: "tab=news", level: 0 },
            { tag: "page view without arguments",
              call: function () { KelzoAgent.onPageView() },
              name: "KZO_APP_PAGEVIEW", value: "", detail: "", parameters: "", level: 0 },
            { tag: "search with value and detail",
              call: function () { KelzoAgent.onSearch("shoes", "size 42") },
              name: "KZO_APP_SEARCH", value: "shoes", detail: "size 42", parameters: "", level: 0 },
            { tag: "idle with value, detail and parameters",
              call: function () { KelzoAgent.onIdle("menu", "60s", { "b": "2", "a": "1" }) },
              name: "KZO_APP_IDLE_START", value: "menu", detail: "60s", parameters: "a=1;b=2", level: 0 },
            { tag: "resume with a value",
              call: function () { KelzoAgent.onResume("menu") },
              name: "KZO_APP_IDLE_END", value: "menu", detail: "", parameters: "", level: 0 },
            { tag: "on-demand video start replaces the host's video type",
              call: function () { KelzoAgent.onDemandVideoStart("film", { "KZO_VIDEOTYPE": "LIVE", "q": "hd" }) },
              name: "KZO_APP_VIDEO_START", value: "film", detail: "",
              parameters: "KZO_VIDEOTYPE=ONDEMAND;q=hd", level: 0 },
            { tag: "on-demand video stop with a detail",
              call: function () { KelzoAgent.onDemandVideoStop("film", "at 10:00") },
              name: "KZO_APP_VIDEO_STOP", value: "film", detail: "at 10:00",
              parameters: "KZO_VIDEOTYPE=ONDEMAND", level: 0 },
            { tag: "live video start without arguments",
              call: function () { KelzoAgent.onLiveVideoStart() },
              name: "KZO_APP_VIDEO_START", value: "", detail: "", parameters: "KZO_VIDEOTYPE=LIVE", level: 0 },
            { tag: "live video stop with all three",
              call: function () { KelzoAgent.onLiveVideoStop("news", "ended", { "channel": "7" }) },
              name: "KZO_APP_VIDEO_STOP", value: "news", detail: "ended",
              parameters: "KZO_VIDEOTYPE=LIVE;channel=7", level: 0 },
            { tag: "custom event with a name only",
              call: function () { KelzoAgent.onEvent("Order") },
              name: "Order", value: "", detail: "", parameters: "", level: 0 },
            { tag: "custom event with value and parameters has the detail one space",
              call: function () { KelzoAgent.onEvent("Order", "espresso", { "price": "3.50" }) },
              name: "Order", value: "espresso", detail: " ", parameters: "price=3.50", level: 0 },
            { tag: "custom event with all four",
              call: function () { KelzoAgent.onEvent("Order", "espresso", "menu", { "price": "3.50" }) },
              name: "Order", value: "espresso", detail: "menu", parameters: "price=3.50", level: 0 },
            { tag: "error without arguments",
              call: function () { KelzoAgent.onError() },
              name: "KZO_APP_ERROR", value: "", detail: "", parameters: "", level: 1, errorId: "" },
            { tag: "error with parameters",
              call: function () { KelzoAgent.onError("E42", { "where": "cart" }) },
              name: "KZO_APP_ERROR", value: "", detail: "", parameters: "where=cart", level: 1, errorId: "E42" },
            { tag: "error with value and detail",
              call: function () { KelzoAgent.onError("E43", "timeout", "30 s") },
              name: "KZO_APP_ERROR", value: "timeout", detail: "30 s", parameters: "", level: 1, errorId: "E43" },
            { tag: "non-string parameter values are converted as QML converts them",
              call: function () {
                  KelzoAgent.onPageView("p", { "n": 3.5, "i": 42, "b": true, "z": null, "u": undefined,
                                               "list": [1, 2], "o": { toString: function () { return "custom" } } })
              },
              name: "KZO_APP_PAGEVIEW", value: "p", detail: "",
              parameters: "b=true;i=42;list=1,2;n=3.5;o=custom;u=;z=", level: 0 },
            { tag: "non-string value and detail are converted",
              call: function () { KelzoAgent.onSearch(12, false) },
              name: "KZO_APP_SEARCH", value: "12", detail: "false", parameters: "", level: 0 },
            { tag: "text beyond ASCII survives the batch",
              call: function () { KelzoAgent.onPageView("Caf\u00e9", { "Ort": "Z\u00fcrich \u{1F600}" }) },
              name: "KZO_APP_PAGEVIEW", value: "Caf\u00e9", detail: "", parameters: "Ort=Z\u00fcrich \u{1F600}", level: 0 },
        ]
    }

    function test_families(data) {
        var markId = mark()
        data.call()
        var event = only(markId)
        compare(event.EventName, data.name)
        compare(event.EventValue, data.value)
        compare(event.EventDetail, data.detail)
        compare(params(event.EventParameters), data.parameters)
        compare(event.ErrorLevel, data.level)
        compare(event.ErrorId, data.errorId === undefined ? "" : data.errorId)
        compare(event.EventId, markId + 1)
    }

    function test_unconvertible_data() {
        return [
            { tag: "an object without prototype",
              call: function () { KelzoAgent.onPageView("x", { "good": "1", "bad": Object.create(null) }) },
              warning: /tst_qmlagent\.qml:\d+: KelzoAgent\.onPageView: the value of parameter "bad" cannot be converted to a string/,
              value: "x", parameters: "good=1" },
            { tag: "a value whose conversion throws",
              call: function () {
                  KelzoAgent.onEvent("E", "v", "d", { "bad": { toString: function () { throw new Error("no text") } },
                                                     "good": "2" })
              },
              warning: /tst_qmlagent\.qml:\d+: KelzoAgent\.onEvent: the value of parameter "bad" cannot be converted to a string \(Error: no text\)/,
              value: "v", parameters: "good=2" },
            { tag: "parameters that are not an object",
              call: function () { KelzoAgent.onSearch("x", "d", 5) },
              warning: /tst_qmlagent\.qml:\d+: KelzoAgent\.onSearch: the parameters must be an object/,
              value: "x", parameters: "" },
            { tag: "a value argument that cannot be converted",
              call: function () { KelzoAgent.onPageView(Object.create(null), { "k": "v" }) },
              warning: /tst_qmlagent\.qml:\d+: KelzoAgent\.onPageView: the value cannot be converted to a string/,
              value: "", parameters: "k=v" },
        ]
    }

    // A value that has no string form is a warning, never an exception or a crash; the event is
    // still recorded, without what could not be converted.
    function test_unconvertible(data) {
        var markId = mark()
        ignoreWarning(data.warning)
        data.call()
        var event = only(markId)
        compare(event.EventValue, data.value)
        compare(params(event.EventParameters), data.parameters)
    }

    // A call without arguments is taken as its shortest form, not refused for want of an overload.
    function test_noArguments() {
        var markId = mark()
        var caught = null
        try {
            KelzoAgent.onEvent()
            KelzoAgent.onPageView()
        } catch (e) {
            caught = e
        }
        compare(caught, null)
        var events = eventsAfter(markId)
        compare(events.map(function (e) { return e.EventName }), ["", "KZO_APP_PAGEVIEW"])
    }

    function test_misuse_data() {
        return [
            { tag: "an event name that is null",
              call: function () { KelzoAgent.onEvent(null, "v") },
              warning: /tst_qmlagent\.qml:\d+: KelzoAgent\.onEvent: the event name is null; the event is recorded and sent without a name/,
              check: function (events) {
                  compare(events.length, 1)
                  compare(events[0].EventName, "")
                  compare(events[0].EventValue, "v")
              } },
            { tag: "a switch written as a string",
              call: function () { KelzoAgent.logEnabled = "false" },
              warning: /tst_qmlagent\.qml:\d+: KelzoAgent\.logEnabled takes true or false, not "false"; taken as false/,
              check: function () {
                  compare(cppHost.setting("logEnabled"), false)
                  compare(KelzoAgent.logEnabled, false)
                  KelzoAgent.logEnabled = true
                  compare(cppHost.setting("logEnabled"), true)
              } },
            { tag: "seconds beyond an int",
              call: function () { KelzoAgent.continueSessionSeconds = 1e12 },
              warning: /tst_qmlagent\.qml:\d+: KelzoAgent\.continueSessionSeconds: 1000000000000 is beyond the range of an int; taken as 2147483647/,
              check: function () {
                  compare(cppHost.setting("continueSessionSeconds"), 2147483647)
                  KelzoAgent.continueSessionSeconds = -1e12
                  compare(cppHost.setting("continueSessionSeconds"), -2147483648)
                  KelzoAgent.continueSessionSeconds = 10
                  compare(cppHost.setting("continueSessionSeconds"), 10)
              } },
        ]
    }

    // What a script most likely did not mean is taken as before, or as meant, and said once at the
    // caller's line under "kelzo.session"; a value beyond an int is clamped, not wrapped round.
    function test_misuse(data) {
        cppHost.setLoggingRules("kelzo.session.warning=true")
        var markId = mark()
        ignoreWarning(data.warning)
        data.call()
        data.check(eventsAfter(markId))
        cppHost.setLoggingRules("")
    }

    function test_emptyKeySessionStart_data() {
        return [
            { tag: "key only", call: function () { KelzoAgent.onStartSession("") } },
            { tag: "with parameters", call: function () { KelzoAgent.onStartSession("", { "a": "b" }) } },
            { tag: "with value, detail and parameters",
              call: function () { KelzoAgent.onStartSession("", "v", "d", { "a": "b" }) } },
            { tag: "undefined key", call: function () { KelzoAgent.onStartSession(undefined) } },
            { tag: "no argument at all", call: function () { KelzoAgent.onStartSession() } },
        ]
    }

    // The agent's one error reaches QML as a JavaScript exception that the caller can catch.
    function test_emptyKeySessionStart(data) {
        var markId = mark()
        var profileBefore = batch()
        delete profileBefore.Events
        var caught = null
        try {
            data.call()
        } catch (e) {
            caught = e
        }
        verify(caught !== null, "onStartSession with an empty key throws")
        verify(caught instanceof Error)
        compare(caught.message, "Api key not specified")
        compare(eventsAfter(markId).length, 0, "nothing is recorded")
        var profileAfter = batch()
        delete profileAfter.Events
        compare(JSON.stringify(profileAfter), JSON.stringify(profileBefore))
    }

    // QML and C++ calls land in one event list with one EventId sequence, and both see one batch.
    function test_sharedWithCpp() {
        var markId = mark()
        cppHost.onPageView("from C++", { "side": "cpp" })
        KelzoAgent.onPageView("from QML", { "side": "qml" })
        cppHost.onPageView("from C++ again", {})
        var events = eventsAfter(markId)
        compare(events.length, 3)
        compare(events.map(function (e) { return e.EventValue }), ["from C++", "from QML", "from C++ again"])
        compare(events.map(function (e) { return e.EventId }), [markId + 1, markId + 2, markId + 3])
        compare(params(events[1].EventParameters), "side=qml")
        compare(cppHost.viewBatch(), KelzoAgent.viewBatch())
    }

    function test_settings_data() {
        return [
            { tag: "logEnabled", value: false },
            { tag: "continueSessionSeconds", value: -5 },
            { tag: "useOfflineStorage", value: true },
            { tag: "findLocation", value: true },
            { tag: "postURL", value: "http://127.0.0.1:1/Elsewhere/" },
            { tag: "applicationType", value: "kiosk" },
            { tag: "applicationChannel", value: "store" },
            { tag: "applicationVersion", value: "9.9" },
            { tag: "userId", value: "user-7" },
        ]
    }

    // A write is seen by C++ at once and notified once; writing the same value again is not.
    function test_settings(data) {
        var name = data.tag
        var before = KelzoAgent[name]
        compare(before, cppHost.setting(name))
        settingSpy.clear()
        settingSpy.signalName = name + "Changed"
        KelzoAgent[name] = data.value
        compare(settingSpy.count, 1)
        compare(KelzoAgent[name], data.value)
        compare(cppHost.setting(name), data.value)
        KelzoAgent[name] = data.value
        compare(settingSpy.count, 1)
        KelzoAgent[name] = before
        compare(settingSpy.count, 2)
        compare(cppHost.setting(name), before)
    }

    function test_settingBinding() {
        var url = KelzoAgent.postURL
        KelzoAgent.postURL = "http://127.0.0.1:1/Bound/"
        compare(boundPostUrl, "http://127.0.0.1:1/Bound/")
        KelzoAgent.postURL = url
        compare(boundPostUrl, url)
    }

    // Every engine of the process has its own singleton; a write through one notifies all.
    function test_settingOtherEngine() {
        var url = KelzoAgent.postURL
        compare(cppHost.otherEnginePostUrl(), url)
        KelzoAgent.postURL = "http://127.0.0.1:1/OtherEngine/"
        compare(cppHost.otherEnginePostUrl(), "http://127.0.0.1:1/OtherEngine/")
        KelzoAgent.postURL = url
        compare(cppHost.otherEnginePostUrl(), url)
    }

    function test_logDisabled() {
        var markId = mark()
        KelzoAgent.logEnabled = false
        KelzoAgent.onPageView("not recorded")
        KelzoAgent.onError("not recorded")
        KelzoAgent.logEnabled = true
        compare(eventsAfter(markId).length, 0)
    }

    // Session start with parameters from QML, then session end; offline storage is off, so the
    // end event stays in memory.
    function test_session() {
        var markId = mark()
        settingSpy.clear()
        settingSpy.signalName = "applicationVersionChanged"
        KelzoAgent.applicationVersion = ""
        settingSpy.clear()
        KelzoAgent.onStartSession("qml-key", "v", "d", { "from": "qml" })
        var current = batch()
        compare(current.ApplicationId, "qml-key")
        compare(current.ApplicationVersion, "4.5.6")
        compare(KelzoAgent.applicationVersion, "4.5.6")
        compare(settingSpy.count, 1, "filling the empty version is notified")
        KelzoAgent.onEndSession(false, { "reason": "done" })
        var events = eventsAfter(markId)
        compare(events.map(function (e) { return e.EventName }), ["KZO_APP_SESSION_START", "KZO_APP_SESSION_END"])
        compare(events[0].EventValue, "v")
        compare(events[0].EventDetail, "d")
        compare(params(events[0].EventParameters), "from=qml")
        compare(params(events[1].EventParameters), "reason=done")
    }

    // onEndSession(true) posts before it returns: the endpoint has the batch and the events have
    // left the batch by then, with no wait in the test.
    function test_endSessionPostNow() {
        KelzoAgent.postURL = cppHost.serverUrl()
        var markId = mark()
        var unique = "end-" + markId
        KelzoAgent.onEndSession(true, "bye", "now", { "unique": unique })
        verify(cppHost.requestBodies().some(function (body) { return body.indexOf("\"" + unique + "\"") >= 0 }),
               "the session end was posted")
        compare(eventsAfter(markId - 1).length, 0, "nothing is left undelivered")
    }

    // postEvents() returns at once; the pass posts the QML events to the endpoint, and once the
    // endpoint has accepted them they leave the batch.
    function test_postEvents() {
        KelzoAgent.postURL = cppHost.serverUrl()
        var markId = mark()
        KelzoAgent.onEvent("PostedFromQml", "v", "d", { "unique": "q-" + markId })
        KelzoAgent.postEvents()
        tryVerify(function () {
            return cppHost.requestBodies().some(function (body) {
                return body.indexOf("\"q-" + markId + "\"") >= 0
            })
        }, 20000, "the event was posted")
        tryVerify(function () {
            return batch().Events.every(function (e) { return e.EventId > markId + 1 || e.EventId < markId })
        }, 20000, "the posted events left the batch")
    }
}
