#ifndef KELZO_COLLECTOR_BATCHRECORDER_H
#define KELZO_COLLECTOR_BATCHRECORDER_H

#include <QFile>
#include <QJsonObject>
#include <QString>

#include <cstdio>

/**
 * Reports every accepted batch: one summary line on the console and, when a file is set, the whole
 * batch as one compact JSON line appended to it. Both are flushed before the batch is answered, so
 * whoever sees the 200 can already read them.
 */
class BatchRecorder
{
public:
    explicit BatchRecorder(std::FILE *console);

    /// Opens @p path for appending JSON lines; false with @p error set when it cannot be opened.
    bool openJsonLines(const QString &path, QString *error);

    /// Records one batch; false when the JSON-lines file could not be written.
    bool record(const QJsonObject &batch);

    int batchCount() const { return m_batchCount; }

    /// The console line for a batch, without the line feed: number, application id, user id,
    /// number of events and their names. Values are JSON-quoted, so the line stays one line.
    static QByteArray summaryLine(int number, const QJsonObject &batch);

private:
    std::FILE *m_console;
    QFile m_jsonLines;
    int m_batchCount = 0;
};

#endif
