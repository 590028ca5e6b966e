// SHA-256 (FIPS 180-4): how a trace names the bytes a program sent without
// carrying them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

using sha256_digest = std::array<std::uint8_t, 32>;

sha256_digest sha256(const std::uint8_t* data, std::size_t size);
