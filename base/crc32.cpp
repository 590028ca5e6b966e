#include "base/crc32.h"

#include "base/wire.h"

namespace {

std::uint32_t crc_table_entry(std::uint32_t c)
{
    for (int k = 0; k < 8; ++k)
        c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    return c;
}

struct crc_tables {
    std::uint32_t t[8][256];
    crc_tables()
    {
        for (std::uint32_t i = 0; i < 256; ++i)
            t[0][i] = crc_table_entry(i);
        for (std::uint32_t i = 0; i < 256; ++i)
            for (int k = 1; k < 8; ++k)
                t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
};

}  // namespace

// Slicing by eight, so that checking a large image costs little next to
// moving it.
std::uint32_t crc32_dfu(const std::uint8_t* data, std::size_t size)
{
    static const crc_tables tables;
    const auto& table = tables.t;
    std::uint32_t crc = 0xFFFFFFFFu;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const std::uint32_t lo = crc ^ wire_get32(data + i);
        const std::uint32_t hi = wire_get32(data + i + 4);
        crc = table[7][lo & 0xFF] ^ table[6][(lo >> 8) & 0xFF] ^ table[5][(lo >> 16) & 0xFF] ^
              table[4][lo >> 24] ^ table[3][hi & 0xFF] ^ table[2][(hi >> 8) & 0xFF] ^
              table[1][(hi >> 16) & 0xFF] ^ table[0][hi >> 24];
    }
    for (; i < size; ++i)
        crc = (crc >> 8) ^ table[0][(crc ^ data[i]) & 0xFF];
    return crc;
}
