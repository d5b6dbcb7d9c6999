#include "batchwriter.h"

#include "batchformat.h"
#include "batchparts.h"
#include "batchtext.h"
#include "eventclock.h"
#include "jsonwriter.h"
#include "wireformat.h"

#include <QLatin1String>

#include <iterator>
#include <string_view>

using BatchFormat::EventKey;
using BatchFormat::ParameterKey;
using BatchFormat::ProfileKey;

namespace {

// Levels as JsonWriter counts them: the batch object is at 0, a value one level deeper than the
// object or list that holds it.
constexpr int batchLevel = 0;
constexpr int eventsListLevel = batchLevel + 1;
constexpr int eventLevel = eventsListLevel + 1;
constexpr int parametersListLevel = eventLevel + 1;
constexpr int parameterLevel = parametersListLevel + 1;

constexpr int levelOf(ProfileKey) { return batchLevel; }
constexpr int levelOf(EventKey) { return eventLevel; }
constexpr int levelOf(ParameterKey) { return parameterLevel; }

// The text between two values, put together from BatchFormat at compile time (and, for the frame
// around the events, once per batch).
struct Layout
{
    char16_t units[64] = {};
    int size = 0;

    constexpr Layout &add(char c)
    {
        units[size++] = char16_t(c);
        return *this;
    }

    constexpr Layout &add(std::string_view text)
    {
        for (const char c : text)
            add(c);
        return *this;
    }

    constexpr Layout &indent(int level)
    {
        for (int i = 0; i < level; ++i)
            add(BatchFormat::indentUnit);
        return *this;
    }

    /// What comes before the value of `key`: the object's opening before its first key, an entry
    /// separator before any other, then the key.
    template<typename Key>
    constexpr Layout &entry(Key key)
    {
        const int level = levelOf(key);
        if (BatchFormat::isFirstKey(key))
            indent(level).add(BatchFormat::objectOpen);
        else
            add(BatchFormat::entrySeparator);
        return indent(level + 1).add(BatchFormat::quote).add(BatchFormat::keyName(key)).add(BatchFormat::quote)
            .add(BatchFormat::nameSeparator);
    }

    constexpr Layout &objectEnd(int level)
    {
        return add(BatchFormat::closeBreak).indent(level).add(BatchFormat::objectClose);
    }

    constexpr Layout &listEnd(int level)
    {
        return add(BatchFormat::closeBreak).indent(level).add(BatchFormat::listClose);
    }

    void appendTo(QString &text) const { text.append(reinterpret_cast<const QChar *>(units), size); }
};

template<int N>
constexpr TextPiece<N> piece(const Layout &layout)
{
    TextPiece<N> result{};
    for (int i = 0; i < N; ++i)
        result.units[i] = layout.units[i];
    return result;
}

// An event's pieces, each named for the value that follows it; the timestamps' quotes are part of
// the pieces, since their digits are written bare.
constexpr Layout eventOpenText = Layout().entry(EventKey::ConnectionType);
constexpr auto eventOpen = piece<eventOpenText.size>(eventOpenText);
constexpr Layout beforeErrorIdText = Layout().entry(EventKey::ErrorId);
constexpr auto beforeErrorId = piece<beforeErrorIdText.size>(beforeErrorIdText);
constexpr Layout beforeErrorLevelText = Layout().entry(EventKey::ErrorLevel);
constexpr auto beforeErrorLevel = piece<beforeErrorLevelText.size>(beforeErrorLevelText);
constexpr Layout beforeEventDetailText = Layout().entry(EventKey::EventDetail);
constexpr auto beforeEventDetail = piece<beforeEventDetailText.size>(beforeEventDetailText);
constexpr Layout beforeEventIdText = Layout().entry(EventKey::EventId);
constexpr auto beforeEventId = piece<beforeEventIdText.size>(beforeEventIdText);
constexpr Layout beforeLocalTimeText = Layout().entry(EventKey::EventLocalTime).add(BatchFormat::quote);
constexpr auto beforeLocalTime = piece<beforeLocalTimeText.size>(beforeLocalTimeText);
constexpr Layout beforeEventNameText = Layout().add(BatchFormat::quote).entry(EventKey::EventName);
constexpr auto beforeEventName = piece<beforeEventNameText.size>(beforeEventNameText);
constexpr Layout beforeParametersText = Layout().entry(EventKey::EventParameters).add(BatchFormat::listOpen);
constexpr auto beforeParameters = piece<beforeParametersText.size>(beforeParametersText);
constexpr Layout parameterOpenText = Layout().entry(ParameterKey::Name);
constexpr auto parameterOpen = piece<parameterOpenText.size>(parameterOpenText);
constexpr Layout beforeParameterValueText = Layout().entry(ParameterKey::Value);
constexpr auto beforeParameterValue = piece<beforeParameterValueText.size>(beforeParameterValueText);
constexpr Layout parameterCloseText = Layout().objectEnd(parameterLevel);
constexpr auto parameterClose = piece<parameterCloseText.size>(parameterCloseText);
constexpr Layout beforeEventTimeText =
    Layout().listEnd(parametersListLevel).entry(EventKey::EventTime).add(BatchFormat::quote);
constexpr auto beforeEventTime = piece<beforeEventTimeText.size>(beforeEventTimeText);
constexpr Layout beforeEventValueText = Layout().add(BatchFormat::quote).entry(EventKey::EventValue);
constexpr auto beforeEventValue = piece<beforeEventValueText.size>(beforeEventValueText);
constexpr Layout beforeOperatorConnectionTypeText = Layout().entry(EventKey::OperatorConnectionType);
constexpr auto beforeOperatorConnectionType =
    piece<beforeOperatorConnectionTypeText.size>(beforeOperatorConnectionTypeText);
constexpr Layout eventCloseText = Layout().objectEnd(eventLevel);
constexpr auto eventClose = piece<eventCloseText.size>(eventCloseText);
// Between two events and between two parameters.
constexpr Layout separatorText = Layout().add(BatchFormat::entrySeparator);
constexpr auto separator = piece<separatorText.size>(separatorText);

// The fixed part of an event's text: its pieces, the quotes of its five strings and its two
// timestamps; the quoted connection name and the values come on top.
constexpr int quotedStrings = 5;
constexpr int eventFixedLength = eventOpenText.size + beforeErrorIdText.size + beforeErrorLevelText.size
    + beforeEventDetailText.size + beforeEventIdText.size + beforeLocalTimeText.size + beforeEventNameText.size
    + beforeParametersText.size + beforeEventTimeText.size + beforeEventValueText.size
    + beforeOperatorConnectionTypeText.size + eventCloseText.size + quotedStrings * 2 + 2 * EventClock::timestampLength;
constexpr int parameterFixedLength = parameterOpenText.size + beforeParameterValueText.size + parameterCloseText.size + 2 * 2;

// The quoted name of a connection code, made once from the wire format's names: the names need no
// escaping, so each is the text a string of it gives.
const Layout &quotedConnectionName(int code)
{
    const auto quoted = [](const QString &name) {
        Layout layout;
        layout.add(BatchFormat::quote);
        for (const QChar c : name)
            layout.add(char(c.unicode()));
        return layout.add(BatchFormat::quote);
    };
    switch (code) {
    case KelzoWire::ConnectionWifi: {
        static const Layout wifi = quoted(KelzoWire::wifiName());
        return wifi;
    }
    case KelzoWire::ConnectionOperator: {
        static const Layout operatorNetwork = quoted(KelzoWire::operatorName());
        return operatorNetwork;
    }
    default: {
        static const Layout other = quoted(KelzoWire::otherName());
        return other;
    }
    }
}

int decimalLength(qint64 value)
{
    quint64 magnitude = value < 0 ? 0 - quint64(value) : quint64(value);
    int length = value < 0 ? 2 : 1;
    while (magnitude >= 10) {
        magnitude /= 10;
        ++length;
    }
    return length;
}

// The length of the event's text when none of its strings needs escaping: a lower bound always,
// and the exact length for most events.
qint64 plainEventLength(const KelzoEvent &event)
{
    qint64 length = eventFixedLength + quotedConnectionName(event.ConnectionType).size + event.ErrorId.size()
        + decimalLength(event.ErrorLevel) + event.EventDetail.size() + decimalLength(event.EventId)
        + event.EventName.size() + event.EventValue.size() + event.OperatorConnectionType.size();
    const int parameterCount = event.EventParameters.size();
    if (parameterCount > 0) {
        length += qint64(parameterCount) * parameterFixedLength + qint64(parameterCount - 1) * separatorText.size;
        event.EventParameters.forEach([&length](QStringView name, QStringView value) {
            length += name.size() + value.size();
        });
    }
    return length;
}

void putConnectionType(BatchText &text, int code)
{
    const Layout &name = quotedConnectionName(code);
    text.put(name.units, name.size);
}

bool putEvent(BatchText &text, const KelzoEvent &event)
{
    text.beginPieces();
    text.put(eventOpen);
    putConnectionType(text, event.ConnectionType);
    text.put(beforeErrorId);
    bool ok = text.putString(event.ErrorId);
    text.put(beforeErrorLevel);
    text.putInteger(event.ErrorLevel);
    text.put(beforeEventDetail);
    ok = ok && text.putString(event.EventDetail);
    text.put(beforeEventId);
    text.putInteger(event.EventId);
    text.put(beforeLocalTime);
    ok = ok && text.putTimestamp(event.utcMsecs + qint64(event.localOffsetSeconds) * 1000);
    text.put(beforeEventName);
    ok = ok && text.putString(event.EventName);
    text.put(beforeParameters);
    bool first = true;
    event.EventParameters.forEach([&text, &ok, &first](QStringView name, QStringView value) {
        text.beginPieces();
        if (!first)
            text.put(separator);
        first = false;
        text.put(parameterOpen);
        ok = ok && text.putString(name);
        text.put(beforeParameterValue);
        ok = ok && text.putString(value);
        text.put(parameterClose);
    });
    text.beginPieces();
    text.put(beforeEventTime);
    ok = ok && text.putTimestamp(event.utcMsecs);
    text.put(beforeEventValue);
    ok = ok && text.putString(event.EventValue);
    text.put(beforeOperatorConnectionType);
    ok = ok && text.putString(event.OperatorConnectionType);
    text.put(eventClose);
    return ok;
}

// Writes `events` from `from` to `to` into `part`, each but the first after a separator (and the
// first too when `leadingSeparator`). False when a piece came out longer than counted.
bool writePart(BatchText &part, const KelzoEventList &events, qint64 from, qint64 to, bool leadingSeparator)
{
    for (qint64 i = from; i < to; ++i) {
        if (i > from || leadingSeparator) {
            part.beginPieces();
            part.put(separator);
        }
        if (!putEvent(part, *events.at(i)))
            return false;
    }
    part.finishPart();
    return !part.overran();
}

// The value of a profile key as JsonWriter writes it; null for "Events", which the caller writes,
// and for a number that is NaN or infinite.
QByteArray profileValue(const KelzoProfile &profile, ProfileKey key)
{
    switch (key) {
    case ProfileKey::ApplicationChannel: return JsonWriter::quotedString(profile.ApplicationChannel);
    case ProfileKey::ApplicationId: return JsonWriter::quotedString(profile.ApplicationId);
    case ProfileKey::ApplicationType: return JsonWriter::quotedString(profile.ApplicationType);
    case ProfileKey::ApplicationVersion: return JsonWriter::quotedString(profile.ApplicationVersion);
    case ProfileKey::ConnectionType: return JsonWriter::quotedString(KelzoWire::connectionTypeName(profile.ConnectionType));
    case ProfileKey::CountryISO: return JsonWriter::quotedString(profile.CountryISO);
    case ProfileKey::DeviceBrand: return JsonWriter::quotedString(profile.DeviceBrand);
    // The batch carries the brand under both keys.
    case ProfileKey::DeviceMake: return JsonWriter::quotedString(profile.DeviceBrand);
    case ProfileKey::DeviceModel: return JsonWriter::quotedString(profile.DeviceModel);
    case ProfileKey::DeviceVersion: return JsonWriter::quotedString(profile.DeviceVersion);
    case ProfileKey::Events: break;
    case ProfileKey::IsRoaming:
        return profile.IsRoaming ? QByteArray(BatchFormat::trueText.data(), int(BatchFormat::trueText.size()))
                                 : QByteArray(BatchFormat::falseText.data(), int(BatchFormat::falseText.size()));
    // A float, written as the double it converts to, as a variant holding it is.
    case ProfileKey::LocationAccuracy: return JsonWriter::numberText(double(profile.LocationAccuracy));
    case ProfileKey::LocationSource: return JsonWriter::quotedString(profile.LocationSource);
    case ProfileKey::LocationX: return JsonWriter::numberText(profile.LocationX);
    case ProfileKey::LocationY: return JsonWriter::numberText(profile.LocationY);
    case ProfileKey::LocationZ: return JsonWriter::numberText(profile.LocationZ);
    case ProfileKey::OperatingSystem: return JsonWriter::quotedString(KelzoWire::operatingSystemName());
    case ProfileKey::OperatingSystemVersion: return JsonWriter::quotedString(profile.OperatingSystemVersion);
    case ProfileKey::Operator: return JsonWriter::quotedString(profile.Operator);
    case ProfileKey::OperatorConnectionType: return JsonWriter::quotedString(profile.OperatorConnectionType);
    case ProfileKey::OperatorName: return JsonWriter::quotedString(profile.OperatorName);
    case ProfileKey::Product: return JsonWriter::quotedString(profile.Product);
    case ProfileKey::SDKType: return QByteArray::number(profile.SDKType);
    case ProfileKey::SDKVersion: return JsonWriter::quotedString(profile.SDKVersion);
    case ProfileKey::SIM: return JsonWriter::quotedString(profile.SIM);
    case ProfileKey::SessionRestartTime: return QByteArray::number(profile.SessionRestartTime);
    case ProfileKey::UserId: return JsonWriter::quotedString(profile.UserId);
    }
    return QByteArray();
}

// The batch object around its events: `head` up to and including the opening of the "Events"
// list, `tail` from the line break that closes it. False when a profile value cannot be written;
// like JsonWriter, it stops at the first such value, so the critical message comes once.
bool writeFrame(const KelzoProfile &profile, QString &head, QString &tail)
{
    QString *out = &head;
    for (std::size_t i = 0; i < std::size(BatchFormat::profileKeys); ++i) {
        const ProfileKey key = ProfileKey(i);
        Layout().entry(key).appendTo(*out);
        if (key == ProfileKey::Events) {
            Layout().add(BatchFormat::listOpen).appendTo(head);
            out = &tail;
            Layout().listEnd(eventsListLevel).appendTo(tail);
            continue;
        }
        const QByteArray value = profileValue(profile, key);
        if (value.isNull())
            return false;
        out->append(QLatin1String(value.constData(), value.size()));
    }
    Layout().objectEnd(batchLevel).appendTo(tail);
    return true;
}

} // namespace

QString BatchWriter::write(const KelzoProfile &profile, const KelzoEventList &events)
{
    QString head;
    QString tail;
    if (!writeFrame(profile, head, tail))
        return QString();
    const qint64 frameLength = head.size() + tail.size();

    // Sized in 64 bits: a batch too long for one string is known before anything is written.
    // Where further writers would start is counted on the way.
    const qint64 count = events.size();
    BatchParts parts;
    int quarter = 1;
    qint64 nextBoundary = BatchParts::boundary(count, quarter);
    qint64 length = frameLength;
    for (qint64 i = 0; i < count; ++i) {
        while (i == nextBoundary) {
            parts.setOffset(quarter, length - frameLength + (i - 1) * separatorText.size);
            nextBoundary = ++quarter < BatchParts::maxParts ? BatchParts::boundary(count, quarter) : -1;
        }
        length += plainEventLength(*events.at(i));
    }
    if (count > 0)
        length += (count - 1) * separatorText.size;
    if (length > BatchText::maxLength)
        return QString();

    BatchText text(length);
    text.putUnits(head);
    const auto writeEvents = [&events](BatchText &range, qint64 from, qint64 to, bool leadingSeparator) {
        return writePart(range, events, from, to, leadingSeparator);
    };
    if (!parts.write(text, count, length - frameLength, writeEvents)) {
        for (qint64 i = 0; i < count; ++i) {
            if (i > 0) {
                text.beginPieces();
                text.put(separator);
            }
            if (!putEvent(text, *events.at(i)))
                return QString();
        }
    }
    text.putUnits(tail);
    return text.take();
}
