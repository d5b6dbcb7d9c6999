#ifndef KELZO_JOURNALFORMAT_H
#define KELZO_JOURNALFORMAT_H

#include <QString>
#include <QtGlobal>

#include <cstddef>

/**
 * The event journal's file layout, shared by its writer (EventJournal) and its reader
 * (JournalReader). All numbers are little-endian.
 *
 * The file starts with a prefix: the magic "KZJOURNL", the format version (32 bits) and 4 zero
 * bytes. Records follow from byte 16 on, each starting at a multiple of 8:
 *
 * | Bytes | Field |
 * | --- | --- |
 * | 0-3 | size of the whole record, padding included (a multiple of 8, at least 24) |
 * | 4-7 | CRC-32C of bytes 8 to size, then of bytes 0-3 |
 * | 8-9 | type: header, profile or event |
 * | 10-11 | zero |
 * | 12-15 | length of the body |
 * | 16-23 | EventId: of the event; for a profile, the first EventId it applies to; else 0 |
 * | 24- | body, then zero padding to size |
 *
 * The writer sets the size last, so a record a kill cut short reads as zeros there, or fails its
 * checksum; the reader then looks for the next record at the following multiples of 8.
 */
namespace JournalFormat {

constexpr char magic[8] = {'K', 'Z', 'J', 'O', 'U', 'R', 'N', 'L'};
constexpr quint32 version = 1;
constexpr std::size_t prefixSize = 16;
constexpr std::size_t recordHeaderSize = 24;

enum RecordType : quint16 {
    /// Body: the journal's id (64 bits), the process start in ms since the epoch (64 bits), then
    /// the session profile as at the journal's creation.
    Header = 1,
    /// Body: the session profile that a session start filled.
    Profile = 2,
    /// Body: one recorded event.
    Event = 3,
    /// Body: pairs of first and last EventId (64 bits each) of events a post delivered.
    Delivered = 4,
};

constexpr std::size_t recordSize(std::size_t bodyLength)
{
    return (recordHeaderSize + bodyLength + 7) & ~std::size_t(7);
}

/// A journal's file name in its folder: "KelzoJournal-" and its id in 16 hex digits, ".kzj".
inline QString fileName(quint64 id)
{
    return QStringLiteral("KelzoJournal-%1.kzj").arg(id, 16, 16, QLatin1Char('0'));
}

} // namespace JournalFormat

#endif
