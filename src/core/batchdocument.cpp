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
    writer.setIndentationMode(3);

    QVariantMap document = profileToMap(profile);
    document.insert(QStringLiteral("Events"), QVariantList());
    const QByteArray frame = writer.writeValue(QVariant(document), 0);
    if (frame.isNull())
        return QString();

    // The events are written one at a time into the frame's empty "Events" list: the same text as
    // writing the whole list at once, without holding every event's variant map at the same time
    // (about 2 KB per event, which made large batches slower than linear). Strings never hold a raw
    // line feed, so the empty list's text can only be the list itself.
    static const QByteArray emptyList = QByteArrayLiteral("\"Events\" : [\n\n ]");
    const int listAt = frame.indexOf(emptyList);
    Q_ASSERT(listAt > 0);
    const int openLength = emptyList.size() - 3; // up to and including "[\n"

    // The writer's output is ASCII, so each piece goes straight into the result text; no second
    // copy of a large batch is made.
    const auto latin1 = [](const char *data, int size) { return QLatin1String(data, size); };
    QString text;
    text.reserve(frame.size() + events.size() * 360);
    text.append(latin1(frame.constData(), listAt + openLength));
    for (int i = 0; i < events.size(); ++i) {
        const QByteArray event = writer.writeValue(QVariant(eventToMap(*events.at(i))), 2);
        if (event.isNull())
            return QString();
        if (i > 0)
            text.append(QLatin1String(",\n"));
        text.append(latin1(event.constData(), event.size()));
    }
    text.append(QLatin1String("\n ]"));
    const int tail = listAt + emptyList.size();
    text.append(latin1(frame.constData() + tail, frame.size() - tail));
    return text;
}
