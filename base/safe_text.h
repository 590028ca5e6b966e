// Text that a controller sent (serial number, product string, identity,
// status and diagnostic texts) is data, never terminal control.
#pragma once

#include <string>
#include <string_view>

// For the console: every control character shown as \xNN (C0 controls, DEL,
// and the C1 controls 0x80-0x9F whether as a raw byte or encoded in UTF-8),
// all other bytes as they are, so a well-behaved text prints unchanged.
// multi_line keeps the line ends ("\n", "\r\n") of a text of several lines.
std::string safe_text_console(std::string_view text, bool multi_line);

// For a JSON string: the text when it is valid UTF-8, else each byte taken
// as the Latin-1 character it is (as the USB layer reads UTF-16 below 0x100).
std::string safe_text_utf8(std::string_view text);
