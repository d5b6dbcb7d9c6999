// The Qt 5 way of providing a QML module: a plug-in named by the module's qmldir that registers
// the singleton when the engine first imports the module. Qt 6 generates the equivalent from the
// class's QML_NAMED_ELEMENT and QML_SINGLETON declarations.
#include "kelzoagentqml.h"

#include <QQmlEngine>
#include <QQmlExtensionPlugin>

class KelzoAgentQmlPlugin : public QQmlExtensionPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QQmlExtensionInterface_iid)

public:
    void registerTypes(const char *uri) override
    {
        qmlRegisterSingletonType<KelzoAgentQml>(uri, 1, 0, "KelzoAgent",
                                                [](QQmlEngine *qmlEngine, QJSEngine *jsEngine) -> QObject * {
                                                    return KelzoAgentQml::create(qmlEngine, jsEngine);
                                                });
    }
};

#include "kelzoagentqmlplugin_qt5.moc"
