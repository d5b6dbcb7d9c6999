/*
 * Turns a posted body into a JSON object or a text that says why it was refused. The checks go
 * from bytes to syntax to shape, and the first failure returns, so the later steps can rely on the
 * earlier ones. The batch is filled in only together with ok.
 */
#include "batchparser.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

BatchParser::Result BatchParser::parse(const QByteArray &body)
{
    Result result;
    const qsizetype controlAt = rawControlCharacterOffset(body);
    if (controlAt >= 0) {
        result.error = QStringLiteral("not valid JSON: raw control character in a string at offset %1")
                           .arg(controlAt);
        return result;
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        result.error = QStringLiteral("not valid JSON: %1 at offset %2")
                           .arg(parseError.errorString())
                           .arg(parseError.offset);
        return result;
    }
    if (!document.isObject()) {
        result.error = QStringLiteral("not a batch: the document is not a JSON object");
        return result;
    }
    const QJsonObject batch = document.object();
    // Looked up by iterator so that a missing member and one of the wrong type get different
    // messages. An empty array passes.
    const auto events = batch.constFind(QStringLiteral("Events"));
    if (events == batch.constEnd()) {
        result.error = QStringLiteral("not a batch: no \"Events\" member");
        return result;
    }
    if (!events->isArray()) {
        result.error = QStringLiteral("not a batch: \"Events\" is not an array");
        return result;
    }
    result.ok = true;
    result.batch = batch;
    return result;
}

// Follows only quotes and backslashes, so it also works on text that is not valid JSON. In {"a":"x
// followed by a raw tab, the string opens at offset 5 and the result is 7.
qsizetype BatchParser::rawControlCharacterOffset(const QByteArray &json)
{
    bool inString = false;
    const qsizetype size = json.size();
    for (qsizetype i = 0; i < size; ++i) {
        // Unsigned, because UTF-8 bytes from 0x80 up would be negative as signed char and count as
        // below 0x20.
        const auto byte = static_cast<unsigned char>(json.at(i));
        if (!inString) {
            if (byte == '"')
                inString = true;
            continue;
        }
        if (byte < 0x20)
            return i;
        if (byte == '\\') {
            // The escaped character cannot end the string, but it may be a raw control byte too.
            ++i;
            if (i < size && static_cast<unsigned char>(json.at(i)) < 0x20)
                return i;
        } else if (byte == '"') {
            inString = false;
        }
    }
    return -1;
}
