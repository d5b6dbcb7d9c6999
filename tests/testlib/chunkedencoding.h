#ifndef KELZO_CHUNKEDENCODING_H
#define KELZO_CHUNKEDENCODING_H

#include <QByteArray>

/// @p body in chunked transfer coding, cut into chunks of @p chunkSize bytes, then the last chunk
/// and the trailer section.
inline QByteArray chunkedEncoding(const QByteArray &body, int chunkSize,
                                  const QByteArray &lastChunkAndTrailer = QByteArrayLiteral("0\r\n\r\n"))
{
    QByteArray out;
    for (int at = 0; at < body.size(); at += chunkSize) {
        const QByteArray piece = body.mid(at, chunkSize);
        out += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    return out + lastChunkAndTrailer;
}

#endif
