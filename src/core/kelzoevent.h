#ifndef KELZO_KELZOEVENT_H
#define KELZO_KELZOEVENT_H

#include "eventparameter.h"

#include <QSharedPointer>
#include <QString>
#include <QVector>

/**
 * One recorded event. Every field but the delivery flags is set when the record is made and never
 * changes, so a snapshot of event pointers can be read without the list lock.
 *
 * The two time texts are kept as the UTC instant plus the local offset in force at that instant and
 * formatted when asked for: same texts, no per-event allocation on the recording path.
 */
struct KelzoEvent
{
    qint32 EventId = 0;
    QString EventName;
    QString EventDetail;
    QString EventValue;
    qint64 utcMsecs = 0;          ///< recording instant, milliseconds since the epoch (UTC)
    qint32 localOffsetSeconds = 0; ///< local time minus UTC at that instant
    QString ErrorId;
    qint32 ErrorLevel = 0;
    qint32 ConnectionType = -1;
    QString OperatorConnectionType;
    QVector<EventParameter> EventParameters;

    // Guarded by the logger's eventListMutex.
    bool posted = false;   ///< delivered (posted or stored offline); never set back
    bool inFlight = false; ///< taken by a delivery flow that has not finished yet

    QString EventTime() const;      ///< "yyyy-MM-ddThh:mm:ss.zzz" in UTC
    QString EventLocalTime() const; ///< the same instant in local time
};

using KelzoEventPtr = QSharedPointer<KelzoEvent>;
using KelzoEventList = QVector<KelzoEventPtr>;

#endif
