#include "report/report_driver.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/console.h"
#include "base/run_events.h"
#include "base/safe_text.h"
#include "report/report_commands.h"
#include "report/report_printer.h"
#include "usb/ids.h"
#include "usb/usb_wait.h"

namespace {

constexpr int REPORT_DRIVER_LATER_STEP_FAILED = -99;

const char* const UPGRADE_FAILED = "ERROR: Could not upgrade device.\n";
const char* const READ_INFO_FAILED = "ERROR: Could not get read info from device.\n";
const char* const COMMUNICATION_ERROR = "ERROR: Communication error\n";

struct channel_closer {
    void operator()(report_channel* c) const { report_channel_close(c); }
};
using channel_ptr = std::unique_ptr<report_channel, channel_closer>;

struct free_deleter {
    void operator()(void* p) const { std::free(p); }
};

void error_line(const char* text) { console_error_text(text); }

void print_dot(void*)
{
    std::fputs(".", stdout);
    std::fflush(stdout);
}

void print_waiting(void*)
{
    std::fputs("Waiting for Ovandrel device to appear.", stdout);
    std::fflush(stdout);
}

// Restarting while the request is on the wire fails it; the step tells
// whether the restart happened.
usb_restart_request send_reset(void* channel)
{
    return report_reset(static_cast<report_channel*>(channel)) < 0 ? USB_REQUEST_UNANSWERED : USB_REQUEST_SENT;
}

enum restart_outcome {
    RESTARTED,
    RESTART_REQUEST_FAILED,  // "Communication error"
    RESTART_NOT_BACK,        // " [FAIL]": it left and did not come back
    RESTART_NOT_COUNTED,     // its own error line is out
};

// Sends the reset and waits until the controller has left the bus and come
// back running its firmware.
restart_outcome restart_device(report_channel* channel, usb_selection* selection, const run_events* events)
{
    usb_restart step;
    step.request = send_reset;
    step.waiting = print_waiting;
    step.context = channel;
    step.wait.selection = selection;
    step.wait.pause_ms = USB_WAIT_RESTART_PAUSE_MS;
    step.wait.missed = print_dot;
    usb_wait_result seen;
    run_events_begin(events, RUN_PHASE_RESTART);
    const usb_restart_result result = usb_restart_run(step, &seen);
    run_events_end(events, RUN_PHASE_RESTART, usb_restart_reason(result, RUN_TRANSFER_FAILED));
    switch (result) {
    case USB_RESTART_BACK:
        std::printf(" [OK - %.4x:%.4x]\n", DEVICE_VENDOR_ID, seen.product_id);
        std::fflush(stdout);
        return RESTARTED;
    case USB_RESTART_REQUEST_FAILED:
        return RESTART_REQUEST_FAILED;
    case USB_RESTART_GONE:
        std::puts(" [FAIL]");
        std::fflush(stdout);
        return RESTART_NOT_BACK;
    default:
        error_line(usb_restart_error(result));
        return RESTART_NOT_COUNTED;
    }
}

int closing_failure(bool upgrade)
{
    console_error_line(upgrade ? UPGRADE_FAILED : READ_INFO_FAILED);
    return -1;
}

int upgrade_failure(int result)
{
    console_error_line(UPGRADE_FAILED);
    return result;
}

int read_diagnostics(report_channel* channel, const run_events* events)
{
    std::unique_ptr<char, free_deleter> text(static_cast<char*>(std::calloc(1, REPORT_READ_INFO_SIZE)));
    if (!text || report_read_info(channel, text.get()) < 0) {
        run_events_failed(events, RUN_TRANSFER_FAILED);
        error_line(COMMUNICATION_ERROR);
        console_error_line(READ_INFO_FAILED);
        return REPORT_DRIVER_LATER_STEP_FAILED;
    }
    std::printf("%s", safe_text_console(text.get(), true).c_str());
    std::fflush(stdout);
    std::puts("");
    std::fflush(stdout);
    return 0;
}

int upgrade(report_channel* channel, usb_selection* selection, const std::uint8_t* image, std::int32_t size,
            bool restart, char* text, report_printer* printer)
{
    std::puts("Flash process begins. Please do not power off or unplug your machine.");
    std::fflush(stdout);
    int result_code = 0;
    const run_events* events = printer->events;
    if (report_upgrade(channel, image, size, text, &result_code, report_progress_printer, printer) < 0) {
        run_events_failed(events, RUN_TRANSFER_FAILED);
        error_line(COMMUNICATION_ERROR);
        return upgrade_failure(REPORT_DRIVER_LATER_STEP_FAILED);
    }
    if (result_code != 0) {
        if (result_code < 0)  // a positive code is a notice; the upgrade went through
            run_events_failed(events, RUN_REFUSED);
        std::printf("\nFlash status: %s, %d\n", safe_text_console(text, true).c_str(), result_code);
    } else
        std::puts("\nFlash OK!");
    std::fflush(stdout);
    const int result = result_code;

    if (restart) {
        std::puts("\nRestarting Device!");
        std::fflush(stdout);
        switch (restart_device(channel, selection, events)) {
        case RESTARTED:
            break;
        case RESTART_REQUEST_FAILED:
            error_line(COMMUNICATION_ERROR);
            return upgrade_failure(REPORT_DRIVER_LATER_STEP_FAILED);
        case RESTART_NOT_BACK:
            return upgrade_failure(REPORT_DRIVER_LATER_STEP_FAILED);
        case RESTART_NOT_COUNTED:
            std::puts("");
            std::fflush(stdout);
            return REPORT_DRIVER_LATER_STEP_FAILED;
        }
    }

    if (result < 0)
        return upgrade_failure(result);
    std::puts("");
    std::fflush(stdout);
    return result;
}

}  // namespace

int report_driver_probe(std::uint16_t vendor_id, std::uint16_t product_id, const usb_selection* selection,
                        usb_refusal* refusal)
{
    int status = 0;
    channel_ptr channel(report_channel_open(vendor_id, product_id, selection, refusal));
    if (!channel)
        return -1;
    char text[REPORT_TEXT_SIZE];
    return report_get_info(channel.get(), &status, text);
}

int report_driver_reset(std::uint16_t vendor_id, std::uint16_t product_id, usb_selection* selection,
                        const run_events* events)
{
    channel_ptr channel(report_channel_open(vendor_id, product_id, selection));
    if (!channel) {
        run_events_failed(events, RUN_LOST);
        std::fflush(stdout);
        std::fprintf(stderr, "ERROR: Could not open USB device %.4X:%.4X\n", vendor_id, product_id);
        std::puts("");
        std::fflush(stdout);
        return -1;
    }
    int result = 0;
    switch (restart_device(channel.get(), selection, events)) {
    case RESTARTED:
        break;
    case RESTART_REQUEST_FAILED:
        error_line(COMMUNICATION_ERROR);
        result = -1;
        break;
    case RESTART_NOT_BACK:
    case RESTART_NOT_COUNTED:
        result = -1;
        break;
    }
    std::puts("");
    std::fflush(stdout);
    return result;
}

int report_driver_run(std::uint16_t vendor_id, std::uint16_t product_id, usb_selection* selection,
                      const std::uint8_t* image, std::int32_t size, bool restart,
                      report_printer* printer)
{
    const bool with_image = image != nullptr;
    const run_events* events = printer->events;
    channel_ptr channel(report_channel_open(vendor_id, product_id, selection));
    if (!channel) {
        run_events_failed(events, RUN_LOST);
        std::fflush(stdout);
        std::fprintf(stderr, "ERROR: Could not open USB device %.4X:%.4X\n", vendor_id, product_id);
        return closing_failure(with_image);
    }

    char text[REPORT_TEXT_SIZE] = {};
    int status = 0;
    const int info = report_get_info(channel.get(), &status, text);
    if (info < 0) {
        run_events_failed(events, info == -2 ? RUN_REFUSED : RUN_TRANSFER_FAILED);
        error_line(COMMUNICATION_ERROR);
        // The controller did answer: it said no.
        if (info == -2)
            std::fprintf(stderr, "The controller answered the info request with status %.2x, not 00.\n",
                         static_cast<unsigned>(status));
        return closing_failure(with_image);
    }
    std::printf("Device info: [%.2x] %s\n\n", static_cast<unsigned>(status), safe_text_console(text, false).c_str());
    std::fflush(stdout);

    if (!with_image)
        return read_diagnostics(channel.get(), events);
    return upgrade(channel.get(), selection, image, size, restart, text, printer);
}
