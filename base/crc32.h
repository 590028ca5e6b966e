// The CRC-32 of DFU files (reflected 0xEDB88320, start ~0, no final xor):
// what the image tool writes into a suffix and what a bootloader checks.
#pragma once

#include <cstddef>
#include <cstdint>

std::uint32_t crc32_dfu(const std::uint8_t* data, std::size_t size);
