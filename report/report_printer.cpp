#include "report/report_printer.h"

#include <cstdio>

#include "base/progress_dots.h"

int report_progress_printer(void* context, int event, int arg)
{
    report_printer* p = static_cast<report_printer*>(context);
    switch (event) {
    case REPORT_EVENT_TRANSFER_BEGIN:
        std::fputs("Transfer image: ", stdout);
        run_events_begin(p->events, RUN_PHASE_TRANSFER);
        break;
    case REPORT_EVENT_TRANSFER_PROGRESS:
        progress_dots_up_to(&p->dots, arg);
        run_events_progress(p->events, RUN_PHASE_TRANSFER, arg);
        break;
    case REPORT_EVENT_TRANSFER_END:
    case REPORT_EVENT_FLASH_END:
        std::fputs("\n", stdout);
        if (event == REPORT_EVENT_TRANSFER_END && arg >= 0)
            run_events_progress(p->events, RUN_PHASE_TRANSFER, 100);
        run_events_end(p->events, event == REPORT_EVENT_TRANSFER_END ? RUN_PHASE_TRANSFER : RUN_PHASE_PROGRAM,
                       arg < 0 ? RUN_TRANSFER_FAILED : RUN_OK);
        break;
    case REPORT_EVENT_FLASH_BEGIN:
        std::fputs("Flashing: ", stdout);
        run_events_begin(p->events, RUN_PHASE_PROGRAM);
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
