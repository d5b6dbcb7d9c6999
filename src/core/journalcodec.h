#ifndef KELZO_JOURNALCODEC_H
#define KELZO_JOURNALCODEC_H

#include "kelzoevent.h"
#include "kelzoprofile.h"

#include <QByteArray>

#include <cstddef>

/**
 * The bodies of the journal's records: a recorded event written straight into its reserved place
 * (numbers, then each text as its length in UTF-16 units and its units, parameters in order), and
 * the session profile. Reading checks every length against the body, so a body that passed its
 * checksum yet is not what this version writes is refused, never read past its end.
 */
class JournalCodec
{
public:
    static std::size_t eventSize(const KelzoEventData &event);
    /// Writes exactly eventSize(event) bytes.
    static void writeEvent(char *to, const KelzoEventData &event);
    static bool readEvent(const char *from, std::size_t size, KelzoEventData *event);

    static QByteArray profileBytes(const KelzoProfile &profile);
    static bool readProfile(const QByteArray &bytes, KelzoProfile *profile);
};

#endif
