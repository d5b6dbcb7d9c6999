#ifndef KELZO_BATCHDOCUMENT_H
#define KELZO_BATCHDOCUMENT_H

#include "kelzoevent.h"
#include "kelzoprofile.h"

#include <QVariantMap>

/// The variant form of a batch: the profile's keys plus "Events".
QVariantMap profileToMap(const KelzoProfile &profile);
QVariantMap eventToMap(const KelzoEvent &event);
QVariantMap parameterToMap(const EventParameter &parameter);

/// Writes the batch of `profile` and `events` (all of them: the caller selects) as indented JSON
/// text; empty when the writer fails.
QString writeBatch(const KelzoProfile &profile, const KelzoEventList &events);

#endif
