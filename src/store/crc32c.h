#ifndef KELZO_CRC32C_H
#define KELZO_CRC32C_H

#include <QtGlobal>

#include <cstddef>

/**
 * CRC-32C (Castagnoli), the checksum of a journal record: it catches a record cut short by a kill
 * or changed on disk. Continues from `crc` (0 to start), so a record can be summed in pieces. Uses
 * the processor's CRC32 instruction where there is one, a table otherwise.
 */
quint32 crc32c(quint32 crc, const void *data, std::size_t size);

#endif
