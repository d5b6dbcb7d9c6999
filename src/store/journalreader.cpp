/*
 * Indexes a journal's records in one pass, made in the constructor. The prefix settles the verdict
 * first; then a cursor moves on by a whole record where one is valid, and by 8 bytes where not.
 * Only offsets and lengths are kept, so bodies are read from the content later.
 */
#include "journalreader.h"

#include "crc32c.h"
#include "journalformat.h"

#include <cstring>

namespace {

quint32 get32(const char *at)
{
    quint32 value;
    std::memcpy(&value, at, 4);
    return value;
}

} // namespace

JournalReader::JournalReader(const QByteArray &bytes)
    : content(bytes)
{
    const qint64 total = content.size();
    const char *data = content.constData();
    if (total < qint64(JournalFormat::prefixSize) || std::memcmp(data, JournalFormat::magic, 8) != 0)
        return;
    if (get32(data + 8) != JournalFormat::version) {
        result = Verdict::OtherVersion;
        return;
    }
    result = Verdict::Journal;

    bool inDamage = false;
    qint64 at = qint64(JournalFormat::prefixSize);
    while (at + qint64(JournalFormat::recordHeaderSize) <= total) {
        const char *record = data + at;
        const quint32 size = get32(record);
        const quint32 bodyLength = get32(record + 12);
        // Checked before the checksum, whose length comes from size: this keeps it inside the
        // content and size - 8 from wrapping. A body of 10 bytes needs size 40: 34 rounded up to a
        // multiple of 8.
        bool valid = size >= JournalFormat::recordHeaderSize && size % 8 == 0 && at + size <= total
            && JournalFormat::recordSize(bodyLength) == size;
        if (valid) {
            quint32 crc = crc32c(0, record + 8, size - 8);
            crc = crc32c(crc, &size, 4);
            valid = crc == get32(record + 4);
        }
        if (!valid) {
            // Zeros are space reserved but never committed, or not written yet: not damage.
            if (!inDamage && (size != 0 || get32(record + 4) != 0)) {
                ++damaged;
                inDamage = true;
            }
            at += 8;
            continue;
        }
        // Only a valid record ends a damaged run, so neighbouring damaged records count once.
        inDamage = false;
        Record found_;
        std::memcpy(&found_.type, record + 8, 2);
        std::memcpy(&found_.eventId, record + 16, 8);
        found_.bodyOffset = int(at + qint64(JournalFormat::recordHeaderSize));
        found_.bodyLength = int(bodyLength);
        found.push_back(found_);
        at += size;
    }
}
