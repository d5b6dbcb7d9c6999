#ifndef KELZO_COLLECTOR_POSTLOG_H
#define KELZO_COLLECTOR_POSTLOG_H

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <deque>

/**
 * The inspector's memory: the last posts to the collection path, accepted or refused, with their
 * bodies, newest last. Bounded by a number of posts and by the bytes of the bodies kept, the
 * oldest going first; the JSON-lines file, not this, is the complete record.
 *
 * Everything here is read and written on the collector's one thread.
 */
class PostLog
{
public:
    struct Entry
    {
        qint64 id = 0;
        QDateTime received;      ///< UTC
        int status = 0;          ///< what the collector answered
        QString reason;          ///< why it was refused; empty when accepted
        qint64 size = -1;        ///< body bytes; -1 when not known
        QByteArray raw;          ///< the body as received; empty when not read or too large to keep
        bool rawDropped = false; ///< the body was read but was larger than the byte budget
        QString applicationId;
        QString userId;
        int eventCount = -1;     ///< -1 when the body is not a batch
        QMap<QString, int> eventsPerName;
        QMap<QString, int> eventsPerMinute; ///< by the events' UTC time, "yyyy-MM-ddThh:mm"
    };

    PostLog(int maxPosts, qint64 maxBytes);

    void addAccepted(const QJsonObject &batch, const QByteArray &body);
    void addRefused(int status, const QString &reason, const QByteArray &body, qint64 size);

    /// The posts newer than @p afterId, newest first, with what the page needs to list them.
    QJsonObject listJson(qint64 afterId) const;
    /// One post with its profile, events and raw text; false when it is not (or no longer) kept.
    bool detailJson(qint64 id, QJsonObject *detail) const;
    /// Events of the kept accepted batches, newest batch first; @p name matches the event name
    /// exactly, @p text any of its texts case-insensitively; an empty filter matches everything.
    QJsonObject eventsJson(const QString &name, const QString &text) const;
    /// Counts per event name and per minute over the kept accepted batches.
    QJsonObject summaryJson() const;

    int maxPosts() const { return m_maxPosts; }
    qint64 keptBytes() const { return m_bytes; }

private:
    void add(Entry entry);
    static QJsonObject summaryOf(const Entry &entry);

    const int m_maxPosts;
    const qint64 m_maxBytes;
    std::deque<Entry> m_entries; // oldest first
    qint64 m_bytes = 0;
    qint64 m_nextId = 1;
    qint64 m_accepted = 0;
    qint64 m_refused = 0;
};

#endif
