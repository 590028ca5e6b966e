#include "dfu/dfu_printer.h"

#include <cstdio>

#include "base/progress_dots.h"

int dfu_progress_printer(void* context, dfu_handle* handle, int event, std::intptr_t arg)
{
    dfu_printer* p = static_cast<dfu_printer*>(context);
    switch (event) {
    case DFU_EVENT_PROGRESS:
        progress_dots_up_to(&p->dots, arg);
        break;
    case DFU_EVENT_DOWNLOAD_BEGIN:
        std::fputs("Transfer image: ", stdout);
        p->dots = 0;
        break;
    case DFU_EVENT_MANIFEST_BEGIN:
        std::fputs("\nFlashing: ", stdout);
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
        break;
    case DFU_EVENT_UPLOAD_END:
        if (arg == 1)
            std::printf("\nImage Info:\n%s\n", dfu_info_text(handle));
        else if (arg == 2)
            std::printf("\nFlash status: %s\n", dfu_info_text(handle));
        else
            std::fputs("\nFlash status: No status available\n\n", stdout);
        break;
    case DFU_EVENT_DETACH_BEGIN:
        std::printf("Detaching %s device\n", reinterpret_cast<const char*>(arg));
        break;
    case DFU_EVENT_DETACH_END:
        if (arg <= 0)
            p->failure_reported = true;
        return 0;  // prints nothing, so nothing to flush
    default:
        return 0;
    }
    std::fflush(stdout);
    return 0;
}
