#include "report/report_printer.h"

#include <cstdio>

#include "base/progress_dots.h"

int report_progress_printer(void* context, int event, int arg)
{
    report_printer* p = static_cast<report_printer*>(context);
    switch (event) {
    case REPORT_EVENT_TRANSFER_BEGIN:
        std::fputs("Transfer image: ", stdout);
        break;
    case REPORT_EVENT_TRANSFER_PROGRESS:
        progress_dots_up_to(&p->dots, arg);
        break;
    case REPORT_EVENT_TRANSFER_END:
    case REPORT_EVENT_FLASH_END:
        std::fputs("\n", stdout);
        break;
    case REPORT_EVENT_FLASH_BEGIN:
        std::fputs("Flashing: ", stdout);
        break;
    case REPORT_EVENT_FLASH_BUSY:
        std::fputs(".", stdout);
        break;
    default:
        break;
    }
    std::fflush(stdout);
    return 0;
}
