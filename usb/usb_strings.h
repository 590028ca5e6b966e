// Device strings (UTF-16LE on the wire) as the 8-bit text the program
// compares: a code unit below 0x100 gives its low byte, any other a '?'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr std::size_t USB_STRING_MAX = 127;

// Converts `units` UTF-16LE code units (stopping at a NUL unit), at most
// USB_STRING_MAX of them and at most out_size - 1; always terminates out.
inline void usb_string_from_utf16le(const std::uint8_t* units, std::size_t count, char* out,
                                    std::size_t out_size)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < count && n < USB_STRING_MAX && n + 1 < out_size; ++i) {
        const std::uint16_t u = static_cast<std::uint16_t>(units[2 * i] | (units[2 * i + 1] << 8));
        if (u == 0)
            break;
        out[n++] = u < 0x100 ? static_cast<char>(u) : '?';
    }
    out[n] = '\0';
}

// A text the system gives (a device-node property, the command line) in
// the form device strings take above: the system's own 8-bit text is its
// code page on Windows, which already is that form, but UTF-8 on Linux
// (sysfs, a UTF-8 terminal). A text that is valid UTF-8 and goes beyond
// ASCII is read as UTF-8, each character below U+0100 giving its byte and
// any other a '?'; any other text is returned as it is.
inline std::string usb_string_narrowed(const std::string& text)
{
    std::string out;
    bool beyond_ascii = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        if (extra < 0 || text.size() - i <= static_cast<std::size_t>(extra))
            return text;
        std::uint32_t cp = extra == 0 ? c : c & (0x3Fu >> extra);
        for (int k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((cc & 0xC0) != 0x80)
                return text;
            cp = cp << 6 | (cc & 0x3Fu);
        }
        // Overlong forms are not UTF-8.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000))
            return text;
        beyond_ascii = beyond_ascii || extra > 0;
        out += cp < 0x100 ? static_cast<char>(cp) : '?';
        i += 1 + static_cast<std::size_t>(extra);
    }
    return beyond_ascii ? out : text;
}

// Whether two texts name the same string, each taken as usb_string_narrowed
// gives it: a serial number from sysfs or typed on a UTF-8 command line
// meets the same one read from the device.
inline bool usb_string_equal(const std::string& a, const std::string& b)
{
    return a == b || usb_string_narrowed(a) == usb_string_narrowed(b);
}
