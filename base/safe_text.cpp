#include "base/safe_text.h"

#include <cstdint>

namespace {

// The length of a valid UTF-8 sequence at text[i] and its code point, or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::uint32_t* code)
{
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = b(i);
    std::size_t n = 0;
    std::uint32_t c = 0, min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2, c = lead & 0x1Fu, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3, c = lead & 0x0Fu, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4, c = lead & 0x07u, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > text.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (b(i + k) & 0x3Fu);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    *code = c;
    return n;
}

void put_escaped(std::string* out, unsigned char c)
{
    static const char hex[] = "0123456789abcdef";
    *out += "\\x";
    *out += hex[c >> 4];
    *out += hex[c & 15];
}

}  // namespace

std::string safe_text_console(std::string_view text, bool multi_line)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (multi_line && c == '\n') {
            out += '\n';
            ++i;
        } else if (multi_line && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += "\r\n";
            i += 2;
        } else if (c < 0x20 || c == 0x7F) {
            put_escaped(&out, c);
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            std::uint32_t code = 0;
            const std::size_t n = utf8_sequence(text, i, &code);
            if (n > 0 && (code < 0x80 || code > 0x9F)) {
                out.append(text.substr(i, n));
                i += n;
            } else if (n > 0) {
                for (std::size_t k = 0; k < n; ++k)
                    put_escaped(&out, static_cast<unsigned char>(text[i + k]));
                i += n;
            } else {
                // Not UTF-8: a byte of an 8-bit text, C1 controls escaped.
                if (c <= 0x9F)
                    put_escaped(&out, c);
                else
                    out += static_cast<char>(c);
                ++i;
            }
        }
    }
    return out;
}

std::string safe_text_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool valid = true;
    for (std::size_t i = 0; i < text.size() && valid;) {
        std::uint32_t code = 0;
        if (static_cast<unsigned char>(text[i]) < 0x80)
            ++i;
        else if (const std::size_t n = utf8_sequence(text, i, &code))
            i += n;
        else
            valid = false;
    }
    if (valid)
        return std::string(text);
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}
