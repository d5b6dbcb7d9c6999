import QtQml 2.15
import Kelzo.Agent 1.0

QtObject {
    Component.onCompleted: {
        KelzoAgent.applicationChannel = "consumer-example"
        KelzoAgent.onPageView("Home", { "tab": "news", "from": "QML" })
        KelzoAgent.onEvent("ConsumerQmlReady", "ok", "Main.qml", { "engine": "QML" })
    }
}
