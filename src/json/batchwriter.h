#ifndef KELZO_BATCHWRITER_H
#define KELZO_BATCHWRITER_H

#include "kelzoevent.h"
#include "kelzoprofile.h"

#include <QString>

/**
 * Writes a batch: the profile's keys and "Events", the events' objects in it, as indented JSON
 * text. The text is the one JsonWriter writes (indentation mode 3) for the batch's document as a
 * tree of variant maps, byte for byte, but written straight from the events into one UTF-16 text
 * sized ahead, without building the tree: the keys and the layout come from BatchFormat, which
 * JsonWriter reads too, and every string that needs escaping is quoted by JsonWriter itself.
 *
 * A text of megabytes is written by several threads at once (BatchParts), all joined before
 * write() returns.
 */
class BatchWriter
{
public:
    /// The batch of `profile` and `events` (all of them: the caller selects); empty when a profile
    /// number is NaN or infinite (after JsonWriter's critical message) or when the text would be
    /// longer than BatchText::maxLength.
    static QString write(const KelzoProfile &profile, const KelzoEventList &events);
};

#endif
