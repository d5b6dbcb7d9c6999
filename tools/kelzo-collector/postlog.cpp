/*
 * Keeps the recent posts in a deque and answers the inspector's queries from it. addAccepted() and
 * addRefused() build an entry and pass it to add(), which numbers it, stamps it and evicts the
 * oldest entries over either bound. Counts per name and minute are taken once on arrival, so
 * summaryJson() needs no parsing, while detailJson() and eventsJson() parse the kept bytes again
 * on each call.
 */
#include "postlog.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

const QString eventsKey = QStringLiteral("Events");

// Returns the text up to the minute, or an empty string when it has no such form.
QString minuteOf(const QJsonValue &time)
{
    // Events carry "yyyy-MM-ddThh:mm:ss.zzz" in UTC; anything else is counted under no minute.
    // Date and time are read apart so that no local-time rule can move or drop the moment.
    const QString text = time.toString();
    const QDate date = QDate::fromString(text.left(10), Qt::ISODate);
    const QTime clock = QTime::fromString(text.mid(11), Qt::ISODateWithMs);
    // The date fills the first 10 characters, 'T' stands at index 10 and the clock starts at 11,
    // so 16 characters reach through the minutes. The size test comes first because at(10) needs
    // that many characters; left() and mid() above accept shorter text.
    if (text.size() < 16 || text.at(10) != QLatin1Char('T') || !date.isValid() || !clock.isValid())
        return QString();
    return text.left(16);
}

// Both filters have to hold: the name exactly, and the text in at least one of the listed fields
// or in a parameter's name or value.
bool eventMatches(const QJsonObject &event, const QString &name, const QString &text)
{
    if (!name.isEmpty() && event.value(QStringLiteral("EventName")).toString() != name)
        return false;
    if (text.isEmpty())
        return true;
    // Going through QVariant lets numbers and booleans match by their text, so "4" finds 42. A
    // missing field becomes an empty string and cannot match, since text is not empty here.
    auto has = [&text](const QJsonValue &value) {
        return value.toVariant().toString().contains(text, Qt::CaseInsensitive);
    };
    for (const QString &key : {QStringLiteral("EventName"), QStringLiteral("EventValue"), QStringLiteral("EventDetail"),
                               QStringLiteral("ErrorId"), QStringLiteral("EventTime"), QStringLiteral("EventLocalTime"),
                               QStringLiteral("ConnectionType")}) {
        if (has(event.value(key)))
            return true;
    }
    for (const QJsonValue &parameter : event.value(QStringLiteral("EventParameters")).toArray()) {
        const QJsonObject object = parameter.toObject();
        if (has(object.value(QStringLiteral("Name"))) || has(object.value(QStringLiteral("Value"))))
            return true;
    }
    return false;
}

} // namespace

// At least one post and no negative budget: the eviction loop in add() relies on both to stop
// before the deque is empty.
PostLog::PostLog(int maxPosts, qint64 maxBytes)
    : m_maxPosts(qMax(1, maxPosts))
    , m_maxBytes(qMax<qint64>(0, maxBytes))
{
}

void PostLog::addAccepted(const QJsonObject &batch, const QByteArray &body)
{
    // Counts every accepted post since the start, and is not lowered when entries are evicted.
    ++m_accepted;
    Entry entry;
    entry.status = 200;
    entry.size = body.size();
    entry.raw = body;
    entry.applicationId = batch.value(QStringLiteral("ApplicationId")).toString();
    entry.userId = batch.value(QStringLiteral("UserId")).toString();
    const QJsonArray events = batch.value(eventsKey).toArray();
    entry.eventCount = events.size();
    for (const QJsonValue &value : events) {
        const QJsonObject event = value.toObject();
        // operator[] starts a new name at 0. An event without a name is counted under the empty
        // string, so the per-name counts still add up to eventCount.
        ++entry.eventsPerName[event.value(QStringLiteral("EventName")).toString()];
        const QString minute = minuteOf(event.value(QStringLiteral("EventTime")));
        if (!minute.isEmpty())
            ++entry.eventsPerMinute[minute];
    }
    add(std::move(entry));
}

// The size is passed apart from the body, because a post refused before its body was read has no
// bytes to measure. eventCount stays at -1, which summaryOf() shows as null.
void PostLog::addRefused(int status, const QString &reason, const QByteArray &body, qint64 size)
{
    ++m_refused;
    Entry entry;
    entry.status = status;
    entry.reason = reason;
    entry.size = size;
    entry.raw = body;
    // A refused body may still say whose it is, when it is JSON at all.
    const QJsonObject object = QJsonDocument::fromJson(body).object();
    entry.applicationId = object.value(QStringLiteral("ApplicationId")).toString();
    entry.userId = object.value(QStringLiteral("UserId")).toString();
    add(std::move(entry));
}

void PostLog::add(Entry entry)
{
    // Ids only rise and are not reused after eviction; listJson() depends on that order.
    entry.id = m_nextId++;
    entry.received = QDateTime::currentDateTimeUtc();
    // A body over the whole budget loses its bytes but keeps its entry. Otherwise the loop below
    // would evict every older post and then this one too.
    if (entry.raw.size() > m_maxBytes) {
        entry.raw = QByteArray();
        entry.rawDropped = true;
    }
    // m_bytes is the sum of the raw sizes in the deque, so it has to be raised before the entry is
    // moved away and lowered before one is popped.
    m_bytes += entry.raw.size();
    m_entries.push_back(std::move(entry));
    // With a budget of 100 and bodies of 40 and 50 kept, a new one of 30 makes 120; dropping the
    // 40 leaves 80. The newest entry fits both bounds alone, so it always stays.
    while (static_cast<int>(m_entries.size()) > m_maxPosts || m_bytes > m_maxBytes) {
        m_bytes -= m_entries.front().raw.size();
        m_entries.pop_front();
    }
}

QJsonObject PostLog::summaryOf(const Entry &entry)
{
    QJsonObject summary{
        {QStringLiteral("id"), entry.id},
        {QStringLiteral("received"), entry.received.toString(Qt::ISODateWithMs)},
        {QStringLiteral("status"), entry.status},
        {QStringLiteral("accepted"), entry.status == 200},
        {QStringLiteral("applicationId"), entry.applicationId},
        {QStringLiteral("userId"), entry.userId},
        {QStringLiteral("size"), entry.size},
    };
    if (entry.status != 200)
        summary.insert(QStringLiteral("reason"), entry.reason);
    summary.insert(QStringLiteral("eventCount"), entry.eventCount >= 0 ? QJsonValue(entry.eventCount) : QJsonValue());
    return summary;
}

QJsonObject PostLog::listJson(qint64 afterId) const
{
    QJsonArray posts;
    // Walks from the newest and stops at the first id not above afterId: with 4 to 7 kept and
    // afterId 5, it gives 7 and 6.
    for (auto it = m_entries.rbegin(); it != m_entries.rend() && it->id > afterId; ++it)
        posts.append(summaryOf(*it));
    // "oldestKept" tells a caller which posts it already holds have been evicted here. "latest" is
    // 0 before the first post, which works as the next afterId.
    return QJsonObject{
        {QStringLiteral("batches"), posts},
        {QStringLiteral("oldestKept"), m_entries.empty() ? QJsonValue() : QJsonValue(m_entries.front().id)},
        {QStringLiteral("latest"), m_nextId - 1},
        {QStringLiteral("accepted"), m_accepted},
        {QStringLiteral("refused"), m_refused},
        {QStringLiteral("keep"), m_maxPosts},
    };
}

bool PostLog::detailJson(qint64 id, QJsonObject *detail) const
{
    for (const Entry &entry : m_entries) {
        if (entry.id != id)
            continue;
        *detail = summaryOf(entry);
        // Bytes that are not UTF-8 (a refused body may hold anything) show as U+FFFD.
        detail->insert(QStringLiteral("raw"), QString::fromUtf8(entry.raw));
        detail->insert(QStringLiteral("rawDropped"), entry.rawDropped);
        // Only an accepted body is parsed as a batch. If its bytes were dropped, profile and
        // events come out empty although eventCount still gives the number.
        QJsonObject profile = entry.status == 200 ? QJsonDocument::fromJson(entry.raw).object() : QJsonObject();
        const QJsonArray events = profile.value(eventsKey).toArray();
        // The events were copied out above, so the profile is every other member of the batch.
        profile.remove(eventsKey);
        detail->insert(QStringLiteral("profile"), profile);
        detail->insert(QStringLiteral("events"), events);
        return true;
    }
    return false;
}

QJsonObject PostLog::eventsJson(const QString &name, const QString &text) const
{
    QJsonArray events;
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        if (it->status != 200 || it->eventCount <= 0 || it->raw.isEmpty())
            continue;
        // The counts taken on arrival tell whether the name occurs at all, which saves parsing
        // batches that cannot match.
        if (!name.isEmpty() && !it->eventsPerName.contains(name))
            continue;
        const QJsonArray batchEvents = QJsonDocument::fromJson(it->raw).object().value(eventsKey).toArray();
        for (const QJsonValue &value : batchEvents) {
            QJsonObject event = value.toObject();
            if (!eventMatches(event, name, text))
                continue;
            // Added to a copy after matching, so that the caller can find the post the event came
            // from; it replaces a member of the same name.
            event.insert(QStringLiteral("batch"), it->id);
            events.append(event);
        }
    }
    return QJsonObject{{QStringLiteral("events"), events}};
}

QJsonObject PostLog::summaryJson() const
{
    QMap<QString, int> perName;
    QMap<QString, int> perMinute;
    int eventTotal = 0;
    // Refused entries have empty maps and add nothing, so no status test is needed. Batches whose
    // bytes were dropped still count here, though eventsJson() cannot list their events.
    for (const Entry &entry : m_entries) {
        for (auto it = entry.eventsPerName.cbegin(); it != entry.eventsPerName.cend(); ++it) {
            perName[it.key()] += it.value();
            eventTotal += it.value();
        }
        for (auto it = entry.eventsPerMinute.cbegin(); it != entry.eventsPerMinute.cend(); ++it)
            perMinute[it.key()] += it.value();
    }
    QJsonArray names;
    for (auto it = perName.cbegin(); it != perName.cend(); ++it)
        names.append(QJsonObject{{QStringLiteral("name"), it.key()}, {QStringLiteral("count"), it.value()}});
    // The page draws the latest stretch; older minutes would only make the answer grow.
    constexpr int minutesKept = 240;
    QJsonArray minutes;
    // QMap iterates in key order, and these minute texts sort as text in time order, so the last
    // 240 keys are the latest: of 300, the first 60 are skipped. Minutes without events have no
    // key, so the stretch may span more than four hours.
    auto from = perMinute.cbegin();
    if (perMinute.size() > minutesKept)
        from = std::next(from, perMinute.size() - minutesKept);
    for (auto it = from; it != perMinute.cend(); ++it)
        minutes.append(QJsonObject{{QStringLiteral("minute"), it.key()}, {QStringLiteral("count"), it.value()}});
    return QJsonObject{{QStringLiteral("events"), eventTotal},
                       {QStringLiteral("perName"), names},
                       {QStringLiteral("perMinute"), minutes}};
}
