#include "batchdocument.h"

#include "json/jsonwriter.h"
#include "probes/connectionprobes.h"

#include <QVariantList>

QVariantMap profileToMap(const KelzoProfile &profile)
{
    QVariantMap map;
    map.insert(QStringLiteral("ApplicationChannel"), profile.ApplicationChannel);
    map.insert(QStringLiteral("ApplicationId"), profile.ApplicationId);
    map.insert(QStringLiteral("ApplicationType"), profile.ApplicationType);
    map.insert(QStringLiteral("ApplicationVersion"), profile.ApplicationVersion);
    map.insert(QStringLiteral("ConnectionType"), connectionTypeName(profile.ConnectionType));
    map.insert(QStringLiteral("CountryISO"), profile.CountryISO);
    map.insert(QStringLiteral("DeviceBrand"), profile.DeviceBrand);
    map.insert(QStringLiteral("DeviceMake"), profile.DeviceBrand);
    map.insert(QStringLiteral("DeviceModel"), profile.DeviceModel);
    map.insert(QStringLiteral("DeviceVersion"), profile.DeviceVersion);
    map.insert(QStringLiteral("IsRoaming"), profile.IsRoaming);
    map.insert(QStringLiteral("LocationAccuracy"), QVariant::fromValue<float>(profile.LocationAccuracy));
    map.insert(QStringLiteral("LocationSource"), profile.LocationSource);
    map.insert(QStringLiteral("LocationX"), profile.LocationX);
    map.insert(QStringLiteral("LocationY"), profile.LocationY);
    map.insert(QStringLiteral("LocationZ"), profile.LocationZ);
    map.insert(QStringLiteral("OperatingSystem"), operatingSystemName());
    map.insert(QStringLiteral("OperatingSystemVersion"), profile.OperatingSystemVersion);
    map.insert(QStringLiteral("Operator"), profile.Operator);
    map.insert(QStringLiteral("OperatorConnectionType"), profile.OperatorConnectionType);
    map.insert(QStringLiteral("OperatorName"), profile.OperatorName);
    map.insert(QStringLiteral("Product"), profile.Product);
    map.insert(QStringLiteral("SDKType"), profile.SDKType);
    map.insert(QStringLiteral("SDKVersion"), profile.SDKVersion);
    map.insert(QStringLiteral("SIM"), profile.SIM);
    map.insert(QStringLiteral("SessionRestartTime"), profile.SessionRestartTime);
    map.insert(QStringLiteral("UserId"), profile.UserId);
    return map;
}

QVariantMap parameterToMap(const EventParameter &parameter)
{
    QVariantMap map;
    map.insert(QStringLiteral("Name"), parameter.Name);
    map.insert(QStringLiteral("Value"), parameter.Value);
    return map;
}

QVariantMap eventToMap(const KelzoEvent &event)
{
    QVariantList parameters;
    parameters.reserve(event.EventParameters.size());
    for (const EventParameter &parameter : event.EventParameters)
        parameters.append(QVariant(parameterToMap(parameter)));

    QVariantMap map;
    map.insert(QStringLiteral("ConnectionType"), connectionTypeName(event.ConnectionType));
    map.insert(QStringLiteral("ErrorId"), event.ErrorId);
    map.insert(QStringLiteral("ErrorLevel"), event.ErrorLevel);
    map.insert(QStringLiteral("EventDetail"), event.EventDetail);
    map.insert(QStringLiteral("EventId"), event.EventId);
    map.insert(QStringLiteral("EventLocalTime"), event.EventLocalTime());
    map.insert(QStringLiteral("EventName"), event.EventName);
    map.insert(QStringLiteral("EventParameters"), parameters);
    map.insert(QStringLiteral("EventTime"), event.EventTime());
    map.insert(QStringLiteral("EventValue"), event.EventValue);
    map.insert(QStringLiteral("OperatorConnectionType"), event.OperatorConnectionType);
    return map;
}

QString writeBatch(const KelzoProfile &profile, const KelzoEventList &events)
{
    JsonWriter writer;
    QVariantMap document = profileToMap(profile);

    QVariantList eventList;
    eventList.reserve(events.size());
    for (const KelzoEventPtr &event : events)
        eventList.append(QVariant(eventToMap(*event)));
    document.insert(QStringLiteral("Events"), eventList);

    writer.setIndentationMode(3);
    const QByteArray text = writer.writeValue(QVariant(document), 0);
    // The writer's output is ASCII; a null result (a failed write) gives the empty text.
    return QString::fromLatin1(text);
}
