#ifndef KELZO_TESTLIB_BATCHORACLE_H
#define KELZO_TESTLIB_BATCHORACLE_H

// The batch's document built the obvious way, as a tree of variant maps with every key spelt out,
// and its text as JsonWriter writes that tree: the text BatchWriter must give byte for byte. The
// keys here are deliberately not BatchFormat's, so that a key or an order wrong in the table shows.
// Header-only; a suite (or benchmark) that includes it links kelzo_json.

#include "jsonwriter.h"
#include "kelzoevent.h"
#include "kelzoprofile.h"
#include "wireformat.h"

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <limits>

class BatchOracle
{
public:
    static QVariantMap profileMap(const KelzoProfile &profile)
    {
        QVariantMap map;
        map.insert(QStringLiteral("ApplicationChannel"), profile.ApplicationChannel);
        map.insert(QStringLiteral("ApplicationId"), profile.ApplicationId);
        map.insert(QStringLiteral("ApplicationType"), profile.ApplicationType);
        map.insert(QStringLiteral("ApplicationVersion"), profile.ApplicationVersion);
        map.insert(QStringLiteral("ConnectionType"), KelzoWire::connectionTypeName(profile.ConnectionType));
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
        map.insert(QStringLiteral("OperatingSystem"), KelzoWire::operatingSystemName());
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

    static QVariantMap parameterMap(const EventParameter &parameter)
    {
        QVariantMap map;
        map.insert(QStringLiteral("Name"), parameter.Name);
        map.insert(QStringLiteral("Value"), parameter.Value);
        return map;
    }

    static QVariantMap eventMap(const KelzoEvent &event)
    {
        QVariantList parameters;
        parameters.reserve(event.EventParameters.size());
        for (const EventParameter &parameter : event.EventParameters.toVector())
            parameters.append(QVariant(parameterMap(parameter)));

        QVariantMap map;
        map.insert(QStringLiteral("ConnectionType"), KelzoWire::connectionTypeName(event.ConnectionType));
        map.insert(QStringLiteral("ErrorId"), event.ErrorId.toString());
        map.insert(QStringLiteral("ErrorLevel"), event.ErrorLevel);
        map.insert(QStringLiteral("EventDetail"), event.EventDetail.toString());
        // An int while it fits, as the document has always carried it; the same digits beyond.
        if (event.EventId <= std::numeric_limits<int>::max())
            map.insert(QStringLiteral("EventId"), int(event.EventId));
        else
            map.insert(QStringLiteral("EventId"), event.EventId);
        map.insert(QStringLiteral("EventLocalTime"), event.EventLocalTime());
        map.insert(QStringLiteral("EventName"), event.EventName.toString());
        map.insert(QStringLiteral("EventParameters"), parameters);
        map.insert(QStringLiteral("EventTime"), event.EventTime());
        map.insert(QStringLiteral("EventValue"), event.EventValue.toString());
        map.insert(QStringLiteral("OperatorConnectionType"), event.OperatorConnectionType.toString());
        return map;
    }

    /// The whole batch: the profile's keys plus "Events".
    static QVariantMap document(const KelzoProfile &profile, const KelzoEventList &events)
    {
        QVariantMap document = profileMap(profile);
        QVariantList list;
        list.reserve(int(events.size()));
        for (const KelzoEventPtr &event : events)
            list.append(QVariant(eventMap(*event)));
        document.insert(QStringLiteral("Events"), list);
        return document;
    }

    /// JsonWriter's text of document() in the batch layout (mode 3); empty when it fails.
    static QString text(const KelzoProfile &profile, const KelzoEventList &events)
    {
        JsonWriter writer;
        writer.setIndentationMode(3);
        const QByteArray bytes = writer.writeValue(QVariant(document(profile, events)), 0);
        return bytes.isNull() ? QString() : QString::fromLatin1(bytes);
    }
};

#endif
