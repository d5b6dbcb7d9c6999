#ifndef KELZO_JOURNALMARKS_H
#define KELZO_JOURNALMARKS_H

#include <QtGlobal>

#include <vector>

/// EventIds firstEventId to lastEventId of one journal that have been delivered or stored: kept
/// in the store's table JournalDelivered, so that recovering the journal leaves them out.
struct JournalMark
{
    quint64 journal = 0;
    qint64 firstEventId = 0;
    qint64 lastEventId = 0;
};

using JournalMarks = std::vector<JournalMark>;

#endif
