/*
 * Writes each batch to the JSON-lines file, if one is open, and then prints its summary on the
 * console. The file comes first: when it fails, the batch is neither counted nor printed, so the
 * printed numbers have no gaps.
 */
#include "batchrecorder.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// Compact JSON text of one value: a missing member reads as null, strings keep their quotes and
// escape every control character.
QByteArray compactJson(const QJsonValue &value)
{
    // QJsonDocument holds only an object or an array at its top, so the value is wrapped in an
    // array and the brackets are cut off again: ["u1"] becomes "u1" with its quotes.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

} // namespace

BatchRecorder::BatchRecorder(std::FILE *console)
    : m_console(console)
{
}

bool BatchRecorder::openJsonLines(const QString &path, QString *error)
{
    m_jsonLines.setFileName(path);
    if (!m_jsonLines.open(QIODevice::WriteOnly | QIODevice::Append)) {
        *error = m_jsonLines.errorString();
        return false;
    }
    return true;
}

bool BatchRecorder::record(const QJsonObject &batch)
{
    if (m_jsonLines.isOpen()) {
        const QByteArray line = QJsonDocument(batch).toJson(QJsonDocument::Compact) + '\n';
        // QFile buffers, so a write error may show only at the flush.
        if (m_jsonLines.write(line) != line.size() || !m_jsonLines.flush())
            return false;
    }
    ++m_batchCount;
    const QByteArray line = summaryLine(m_batchCount, batch) + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), m_console);
    std::fflush(m_console);
    return true;
}

QByteArray BatchRecorder::summaryLine(int number, const QJsonObject &batch)
{
    const QJsonArray events = batch.value(QStringLiteral("Events")).toArray();
    QJsonArray names;
    // An event without a name adds null, which keeps one entry per event.
    for (const QJsonValue &event : events)
        names.append(event.toObject().value(QStringLiteral("EventName")));

    // For example: Batch 3: application "demo", user null, 1 event ["Start"]
    QByteArray line = "Batch " + QByteArray::number(number);
    line += ": application " + compactJson(batch.value(QStringLiteral("ApplicationId")));
    line += ", user " + compactJson(batch.value(QStringLiteral("UserId")));
    line += ", " + QByteArray::number(events.size()) + (events.size() == 1 ? " event " : " events ");
    line += QJsonDocument(names).toJson(QJsonDocument::Compact);
    return line;
}
