#ifndef KELZO_JOURNALRECOVERY_H
#define KELZO_JOURNALRECOVERY_H

#include <QString>
#include <QtGlobal>

/**
 * Turns the journals that processes now gone left in a folder into stored batches. A journal is
 * an orphan when its lock is free; it is read, records that fail their checksum are skipped, and
 * the events that the journal's marks in the store do not cover become batches of the agent's
 * format with the journal's profile, stored with their marks in one transaction each. The file is
 * removed only once all of it is stored, so a recovery cut short is redone by the next session
 * start, which then finds the part already stored marked. A file that is no journal of this
 * format is set aside under a new name, never read as one.
 */
class JournalRecovery
{
public:
    struct Outcome
    {
        int journals = 0;       ///< orphans recovered and removed
        int events = 0;         ///< events stored from them
        int damagedRecords = 0; ///< torn or damaged records skipped
        int setAside = 0;       ///< files set aside as unreadable or of another version
    };

    /// Recovers every orphan in `directory`, the store's folder, into the store there, but the
    /// journal `ownId`; a stored row holds at most
    /// `maxRowLength` characters of batch text where the batch can be cut.
    static Outcome recoverFolder(const QString &directory, quint64 ownId, int maxRowLength);
};

#endif
