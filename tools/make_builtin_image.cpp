// Writes the built-in firmware image: a DFU file of 857808 bytes, an opaque
// deterministic payload followed by the 16-byte DFU suffix.
//   make_builtin_image OUTPUT
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/crc32.h"
#include "base/wire.h"

namespace {

constexpr std::size_t IMAGE_SIZE = 857808;
constexpr std::size_t SUFFIX_SIZE = 16;

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    std::vector<std::uint8_t> image(IMAGE_SIZE);
    // xorshift32: the same bytes on every build.
    std::uint32_t x = 0x3F1C0004u;
    for (std::size_t i = 0; i < IMAGE_SIZE - SUFFIX_SIZE; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        image[i] = static_cast<std::uint8_t>(x >> 24);
    }
    std::uint8_t* s = image.data() + IMAGE_SIZE - SUFFIX_SIZE;
    wire_put16(s + 0, 0xFFFF);  // bcdDevice
    wire_put16(s + 2, 0xFFFF);  // idProduct
    wire_put16(s + 4, 0x3F1C);  // idVendor
    wire_put16(s + 6, 0x0100);  // bcdDFU
    s[8] = 'U';            // ucDfuSignature
    s[9] = 'F';
    s[10] = 'D';
    s[11] = SUFFIX_SIZE;   // bLength
    const std::uint32_t crc = crc32_dfu(image.data(), IMAGE_SIZE - 4);
    wire_put32(s + 12, crc);

    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out || std::fwrite(image.data(), 1, image.size(), out) != image.size() || std::fclose(out) != 0) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
