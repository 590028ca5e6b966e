// Error lines, shared by the drivers and the front end. Error lines go to
// standard error; what standard output holds so far comes out first, so the
// two streams read in order on a console.
#pragma once

#include <cstdio>

inline void console_error_text(const char* text)
{
    std::fflush(stdout);
    std::fputs(text, stderr);
    std::fflush(stderr);
}

// A closing error line: the text on standard error, then the empty line
// that ends a failed step on standard output.
inline void console_error_line(const char* text)
{
    console_error_text(text);
    std::fputs("\n", stdout);
    std::fflush(stdout);
}
