#include "tqp/tqp_printer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

int console_log(void* context, const char* format, ...)
{
    log_printer* p = static_cast<log_printer*>(context);
    std::fputs(p->pending_prefix, stdout);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    // The format, not the text, decides whether a line ended.
    const std::size_t n = std::strlen(format);
    p->pending_prefix = (n > 0 && format[n - 1] == '\n') ? "LOG:" : "";
    std::fflush(stdout);
    return 0;
}

int console_error(void*, const char* format, ...)
{
    std::fputs("ERROR:", stdout);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
    return 0;
}
