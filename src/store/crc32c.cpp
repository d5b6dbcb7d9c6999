/*
 * Computes CRC-32C over a byte range, with the SSE4.2 instruction where an x86-64 build finds it
 * at run time and with lookup tables otherwise. Both loops take eight bytes at a time, then the
 * rest singly, and work on the inverted running value that crc32c() prepares and inverts back.
 */
#include "crc32c.h"

#include <cstring>

namespace {

// Eight tables of the reflected polynomial 0x82F63B78: eight bytes per step without the instruction.
struct Tables
{
    quint32 t[8][256];
    Tables()
    {
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[0][i] = c;
        }
        // t[n][i] is the remainder of byte i followed by n zero bytes, so each table comes from
        // the one before by feeding in one more zero byte.
        for (int n = 1; n < 8; ++n)
            for (quint32 i = 0; i < 256; ++i)
                t[n][i] = (t[n - 1][i] >> 8) ^ t[0][t[n - 1][i] & 0xff];
    }
};

const Tables &tables()
{
    static const Tables made;
    return made;
}

quint32 crcTable(quint32 crc, const unsigned char *p, std::size_t size)
{
    const Tables &tb = tables();
    while (size >= 8) {
        quint32 low;
        quint32 high;
        std::memcpy(&low, p, 4);
        std::memcpy(&high, p + 4, 4);
        low ^= crc;
        // The first of the eight bytes has seven after it, hence t[7]; the last has none, hence
        // t[0].
        crc = tb.t[7][low & 0xff] ^ tb.t[6][(low >> 8) & 0xff] ^ tb.t[5][(low >> 16) & 0xff] ^ tb.t[4][low >> 24]
            ^ tb.t[3][high & 0xff] ^ tb.t[2][(high >> 8) & 0xff] ^ tb.t[1][(high >> 16) & 0xff] ^ tb.t[0][high >> 24];
        p += 8;
        size -= 8;
    }
    while (size--)
        crc = (crc >> 8) ^ tb.t[0][(crc ^ *p++) & 0xff];
    return crc;
}

#if defined(__GNUC__) && defined(__x86_64__) && Q_BYTE_ORDER == Q_LITTLE_ENDIAN
#define KELZO_CRC32C_INSTRUCTION 1
__attribute__((target("sse4.2"))) quint32 crcInstruction(quint32 crc, const unsigned char *p, std::size_t size)
{
    quint64 c = crc;
    while (size >= 8) {
        quint64 word;
        std::memcpy(&word, p, 8);
        c = __builtin_ia32_crc32di(c, word);
        p += 8;
        size -= 8;
    }
    quint32 c32 = quint32(c);
    while (size--)
        c32 = __builtin_ia32_crc32qi(c32, *p++);
    return c32;
}

bool hasInstruction()
{
    static const bool has = __builtin_cpu_supports("sse4.2");
    return has;
}
#endif

} // namespace

quint32 crc32c(quint32 crc, const void *data, std::size_t size)
{
    const auto *p = static_cast<const unsigned char *>(data);
    // Undoes the inversion of an earlier return, so passing that result as crc continues the sum;
    // a start of 0 becomes 0xFFFFFFFF.
    crc = ~crc;
#ifdef KELZO_CRC32C_INSTRUCTION
    if (hasInstruction())
        return ~crcInstruction(crc, p, size);
#endif
    return ~crcTable(crc, p, size);
}
