#ifndef KELZO_COLLECTOR_BATCHPARSER_H
#define KELZO_COLLECTOR_BATCHPARSER_H

#include <QByteArray>
#include <QJsonObject>
#include <QString>

/**
 * Strict reading of a posted batch: a JSON object whose "Events" member is an array.
 *
 * QJsonDocument alone is too lenient for a checking endpoint: it takes raw control characters
 * inside strings, which RFC 8259 forbids and which a correct agent never sends. Those are refused
 * here before the document is parsed. Still accepted, as QJsonDocument accepts them: a leading
 * UTF-8 byte order mark and unpaired UTF-16 surrogate escapes such as "\ud800".
 */
class BatchParser
{
public:
    struct Result
    {
        bool ok = false;
        QJsonObject batch; ///< the parsed batch when ok
        QString error;     ///< why the body was refused when not ok
    };

    static Result parse(const QByteArray &body);

    /// Offset of the first byte below 0x20 inside a JSON string, or -1 when there is none.
    static qsizetype rawControlCharacterOffset(const QByteArray &json);
};

#endif
