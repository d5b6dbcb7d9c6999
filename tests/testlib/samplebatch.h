#ifndef KELZO_TESTLIB_SAMPLEBATCH_H
#define KELZO_TESTLIB_SAMPLEBATCH_H

// The profile and the page views that the batch suites and benchmarks write. Header-only; a suite
// (or benchmark) that includes it links kelzo_events.

#include "kelzoevent.h"
#include "kelzoprofile.h"
#include "wireformat.h"

#include <QMap>
#include <QString>

#include <utility>

class SampleBatch
{
public:
    /// A profile with every field set, some to empty strings, a user id outside ASCII, Wi-Fi and
    /// roaming.
    static KelzoProfile profile()
    {
        KelzoProfile profile;
        profile.setLocation(11.5, 51.507351, -0.127758, 25.0f);
        profile.SDKType = 7;
        profile.SDKVersion = QStringLiteral("1.2.0");
        profile.ApplicationId = QStringLiteral("key");
        profile.ApplicationType = QStringLiteral("type");
        profile.UserId = QStringLiteral("caf\u00e9");
        profile.SessionRestartTime = 10;
        profile.ConnectionType = -999;
        profile.IsRoaming = true;
        profile.LocationSource = QStringLiteral("GPS");
        profile.Operator = QStringLiteral("01");
        profile.OperatorName = QStringLiteral("Net");
        profile.CountryISO = QStringLiteral("262");
        profile.SIM = QStringLiteral("Net");
        profile.DeviceBrand = QStringLiteral("Acme");
        profile.DeviceModel = QStringLiteral("X1");
        profile.Product = QStringLiteral("P");
        profile.OperatingSystemVersion = QStringLiteral("12");
        profile.OperatorConnectionType = QStringLiteral("HSPA");
        return profile;
    }

    /// The one parameter of a typical page view.
    static QMap<QString, QString> sectionParameter()
    {
        return {{QStringLiteral("KZO_SECTION"), QStringLiteral("News")}};
    }

    /// A page view ("KZO_APP_PAGEVIEW") with the given value, detail and parameters, recorded at
    /// `utcMsecs` where local time is UTC.
    static KelzoEventData pageView(const QString &value, const QString &detail, QMap<QString, QString> parameters,
                                   qint64 utcMsecs)
    {
        KelzoEventData data;
        data.EventName = KelzoWire::pageView();
        data.EventValue = value;
        data.EventDetail = detail;
        data.utcMsecs = utcMsecs;
        data.EventParameters = EventParameterList(std::move(parameters));
        return data;
    }

    /// Records `count` page views through `logger` as a host does (value "Home", details "Page 0"
    /// to "Page 99" in turn, the section parameter, one shared map for all). A template, so that
    /// the suites that never record through a KelzoLogger need not see its header.
    template<typename Logger>
    static void recordPageViews(Logger &logger, int count)
    {
        const QString value = QStringLiteral("Home");
        const QMap<QString, QString> parameters = sectionParameter();
        for (int i = 0; i < count; ++i)
            logger.logNamedEvent(KelzoWire::pageView(), value, QStringLiteral("Page %1").arg(i % 100),
                                 parameters);
    }
};

#endif
