#ifndef KELZO_JOURNALREADER_H
#define KELZO_JOURNALREADER_H

#include <QByteArray>
#include <QtGlobal>

#include <vector>

/**
 * Reads the records of a journal file's content (JournalFormat): every record whose checksum
 * holds, in file order. A record that fails its checksum, or was cut short, is skipped and the
 * next one is looked for at the following multiples of 8, so damage costs the damaged records
 * only. Content that is not a journal, or of another format version, yields no records.
 */
class JournalReader
{
public:
    enum class Verdict { Journal, NotAJournal, OtherVersion };

    struct Record
    {
        quint16 type = 0;
        qint64 eventId = 0;
        int bodyOffset = 0; ///< into the content
        int bodyLength = 0;
    };

    explicit JournalReader(const QByteArray &content);

    Verdict verdict() const { return result; }
    const std::vector<Record> &records() const { return found; }
    /// Runs of bytes that looked like a record's start but were damaged or cut short.
    int damagedRecords() const { return damaged; }
    QByteArray body(const Record &record) const { return content.mid(record.bodyOffset, record.bodyLength); }
    const char *bodyData(const Record &record) const { return content.constData() + record.bodyOffset; }

private:
    const QByteArray content;
    Verdict result = Verdict::NotAJournal;
    std::vector<Record> found;
    int damaged = 0;
};

#endif
