#include "dfu/dfu_printer.h"

#include <cstdio>
#include <cstring>

#include "base/progress_dots.h"
#include "base/safe_text.h"

int dfu_progress_printer(void* context, dfu_handle* handle, int event, std::intptr_t arg)
{
    dfu_printer* p = static_cast<dfu_printer*>(context);
    switch (event) {
    case DFU_EVENT_PROGRESS:
        progress_dots_up_to(&p->dots, arg);
        run_events_progress(p->events, RUN_PHASE_TRANSFER, static_cast<int>(arg));
        break;
    case DFU_EVENT_DOWNLOAD_BEGIN:
        std::fputs("Transfer image: ", stdout);
        p->dots = 0;
        p->in_transfer = true;
        run_events_begin(p->events, RUN_PHASE_TRANSFER);
        break;
    case DFU_EVENT_MANIFEST_BEGIN:
        std::fputs("\nFlashing: ", stdout);
        p->in_transfer = false;
        run_events_end(p->events, RUN_PHASE_TRANSFER, RUN_OK);
        p->in_program = true;
        run_events_begin(p->events, RUN_PHASE_PROGRAM);
        break;
    case DFU_EVENT_MANIFEST_POLL:
        std::fputs(".", stdout);
        break;
    case DFU_EVENT_DOWNLOAD_END:
        if (arg != 0) {
            std::fputs("\n", stdout);
        } else if (const char* message = dfu_take_message(handle)) {
            std::printf("%s", message);
        }
        if (arg <= 0)
            p->failure_reported = true;
        // Ends the phase under way: a failed request, or (at the end of the
        // programming) the controller's verdict on the image.
        if (p->in_transfer || p->in_program) {
            run_events_end(p->events, p->in_transfer ? RUN_PHASE_TRANSFER : RUN_PHASE_PROGRAM,
                           arg > 0 ? RUN_OK : arg < 0 ? RUN_REFUSED : RUN_TRANSFER_FAILED);
            p->in_transfer = p->in_program = false;
        }
        break;
    case DFU_EVENT_UPLOAD_END:
        // The controller's own text, shown as data.
        if (arg == 1)
            std::printf("\nImage Info:\n%s\n", safe_text_console(dfu_info_text(handle), true).c_str());
        else if (arg == 2)
            std::printf("\nFlash status: %s\n", safe_text_console(dfu_info_text(handle), true).c_str());
        else
            std::fputs("\nFlash status: No status available\n\n", stdout);
        break;
    case DFU_EVENT_DETACH_BEGIN:
        std::printf("Detaching %s device\n", reinterpret_cast<const char*>(arg));
        // The detach back into the firmware is the restart's, which the driver reports.
        p->in_detach = std::strcmp(reinterpret_cast<const char*>(arg), "run-time") == 0;
        if (p->in_detach)
            run_events_begin(p->events, RUN_PHASE_DETACH);
        break;
    case DFU_EVENT_DETACH_END:
        if (arg <= 0)
            p->failure_reported = true;
        if (p->in_detach)
            run_events_end(p->events, RUN_PHASE_DETACH, arg > 0 ? RUN_OK : RUN_REFUSED);
        p->in_detach = false;
        return 0;  // prints nothing, so nothing to flush
    default:
        return 0;
    }
    std::fflush(stdout);
    return 0;
}
