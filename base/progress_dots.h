// Progress dots by percentage, shared by the printers that show a transfer.
#pragma once

#include <cstdint>
#include <cstdio>

// One "." for each step of 10 that *counter must take until it is no
// longer below percent; a repeated or smaller percentage prints nothing.
inline void progress_dots_up_to(int* counter, std::intptr_t percent)
{
    while (*counter < percent) {
        std::fputs(".", stdout);
        *counter += 10;
    }
}
