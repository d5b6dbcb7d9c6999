/*
 * Converts events and profiles to the bytes of journal records and back. Writing an event takes
 * two steps: eventSize gives the exact length, then writeEvent fills a buffer of that length, so
 * both must walk the same fields. readEvent takes the fields in the same order through a Cursor
 * that checks each length first. Event numbers and text units are copied in the machine's own byte
 * order, while profiles go through QDataStream.
 */
#include "journalcodec.h"

#include <QDataStream>
#include <QIODevice>
#include <QMap>

#include <cstring>

namespace {

// 24 bytes in all; writeEvent's offsets 0, 8, 12, 16 and 20 follow this order, so a new number
// changes both places and readEvent.
constexpr std::size_t fixedSize = 8 + 4 + 4 + 4 + 4; // time, offset, level, connection, parameter count

std::size_t textSize(qsizetype units)
{
    // A text of two units takes 4 + 2 * 2 = 8 bytes, and an empty one still takes 4 for its
    // length.
    return 4 + std::size_t(units) * 2;
}

char *putText(char *to, const char16_t *units, qsizetype count)
{
    // Copied with memcpy because the place need not be aligned: after a text of three units, 10
    // bytes long, the next length no longer falls on a multiple of four.
    const quint32 length = quint32(count);
    std::memcpy(to, &length, 4);
    std::memcpy(to + 4, units, std::size_t(count) * 2);
    return to + textSize(count);
}

// The position and the count of bytes left move together, and each read checks the count before it
// copies. A failed text may already have consumed its length, so the cursor is of no further use
// after a failure.
class Cursor
{
public:
    Cursor(const char *from, std::size_t size) : at(from), left(size) {}
    template <typename T>
    bool number(T *value)
    {
        if (left < sizeof(T))
            return false;
        std::memcpy(value, at, sizeof(T));
        at += sizeof(T);
        left -= sizeof(T);
        return true;
    }
    bool text(QString *value)
    {
        quint32 length = 0;
        // Halving what is left avoids doubling a length read from the file, which could overflow a
        // 32-bit size. With 7 bytes left, a length of 3 passes and 4 is refused.
        if (!number(&length) || left / 2 < length)
            return false;
        *value = QString(int(length), Qt::Uninitialized);
        std::memcpy(value->data(), at, std::size_t(length) * 2);
        at += std::size_t(length) * 2;
        left -= std::size_t(length) * 2;
        return true;
    }
    bool atEnd() const { return left == 0; }

private:
    const char *at;
    std::size_t left;
};

} // namespace

std::size_t JournalCodec::eventSize(const KelzoEventData &event)
{
    std::size_t size = fixedSize + textSize(event.EventName.size()) + textSize(event.EventDetail.size())
        + textSize(event.EventValue.size()) + textSize(event.ErrorId.size())
        + textSize(event.OperatorConnectionType.size());
    // Both texts of a parameter carry their own length, so one with two empty texts still adds 8
    // bytes.
    event.EventParameters.forEach([&size](QStringView name, QStringView value) {
        size += textSize(name.size()) + textSize(value.size());
    });
    return size;
}

void JournalCodec::writeEvent(char *to, const KelzoEventData &event)
{
    const quint32 count = quint32(event.EventParameters.size());
    std::memcpy(to, &event.utcMsecs, 8);
    std::memcpy(to + 8, &event.localOffsetSeconds, 4);
    std::memcpy(to + 12, &event.ErrorLevel, 4);
    std::memcpy(to + 16, &event.ConnectionType, 4);
    std::memcpy(to + 20, &count, 4);
    to += fixedSize;
    for (const SharedText *text : {&event.EventName, &event.EventDetail, &event.EventValue, &event.ErrorId,
                                   &event.OperatorConnectionType})
        to = putText(to, text->data(), text->size());
    event.EventParameters.forEach([&to](QStringView name, QStringView value) {
        to = putText(to, reinterpret_cast<const char16_t *>(name.data()), name.size());
        to = putText(to, reinterpret_cast<const char16_t *>(value.data()), value.size());
    });
}

// The numbers go straight into the event, the texts only after the whole body has been checked. On
// false the event may thus hold new numbers beside its old texts, and the caller must drop it.
bool JournalCodec::readEvent(const char *from, std::size_t size, KelzoEventData *event)
{
    Cursor in(from, size);
    quint32 count = 0;
    QString name, detail, value, errorId, operatorType;
    if (!in.number(&event->utcMsecs) || !in.number(&event->localOffsetSeconds) || !in.number(&event->ErrorLevel)
        || !in.number(&event->ConnectionType) || !in.number(&count) || !in.text(&name) || !in.text(&detail)
        || !in.text(&value) || !in.text(&errorId) || !in.text(&operatorType))
        return false;
    QMap<QString, QString> parameters;
    // The count itself needs no limit: one that is too large fails at the first text that would
    // run past the end.
    for (quint32 i = 0; i < count; ++i) {
        QString parameterName, parameterValue;
        if (!in.text(&parameterName) || !in.text(&parameterValue))
            return false;
        parameters.insert(parameterName, parameterValue);
    }
    // Bytes left over mean that the body has another layout, even though each field could be read.
    if (!in.atEnd())
        return false;
    event->EventName = std::move(name);
    event->EventDetail = std::move(detail);
    event->EventValue = std::move(value);
    event->ErrorId = std::move(errorId);
    event->OperatorConnectionType = std::move(operatorType);
    event->EventParameters = EventParameterList(std::move(parameters));
    return true;
}

// QDataStream at a fixed version: the bytes do not change with the Qt the next process runs.
QByteArray JournalCodec::profileBytes(const KelzoProfile &p)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_15);
    // The order and types here are the format: readProfile must extract the same sequence. The
    // casts to qint32 fix the width of the numbers whatever type the profile's fields have.
    out << qint32(p.SDKType) << p.SDKVersion << p.ApplicationId << p.ApplicationType << p.ApplicationChannel
        << p.ApplicationVersion << p.UserId << qint32(p.ConnectionType) << p.IsRoaming << qint32(p.SessionRestartTime)
        << p.Operator << p.OperatorName << p.CountryISO << p.DeviceBrand << p.DeviceModel << p.DeviceVersion
        << p.Product << p.OperatingSystemVersion << p.OperatorConnectionType << p.SIM << p.LocationSource
        << p.LocationZ << p.LocationY << p.LocationX << p.LocationAccuracy;
    return bytes;
}

bool JournalCodec::readProfile(const QByteArray &bytes, KelzoProfile *p)
{
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_5_15);
    qint32 sdkType = 0, connectionType = 0, restart = 0;
    in >> sdkType >> p->SDKVersion >> p->ApplicationId >> p->ApplicationType >> p->ApplicationChannel
        >> p->ApplicationVersion >> p->UserId >> connectionType >> p->IsRoaming >> restart >> p->Operator
        >> p->OperatorName >> p->CountryISO >> p->DeviceBrand >> p->DeviceModel >> p->DeviceVersion >> p->Product
        >> p->OperatingSystemVersion >> p->OperatorConnectionType >> p->SIM >> p->LocationSource >> p->LocationZ
        >> p->LocationY >> p->LocationX >> p->LocationAccuracy;
    p->SDKType = sdkType;
    p->ConnectionType = connectionType;
    p->SessionRestartTime = restart;
    // The stream keeps its first error through the later reads, so one check at the end covers
    // every field. On false the profile may be partly filled.
    return in.status() == QDataStream::Ok;
}
