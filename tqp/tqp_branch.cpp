#include "tqp/tqp_branch.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/console.h"
#include "base/safe_text.h"
#include "tqp/tqp_client.h"
#include "tqp/tqp_connection.h"
#include "usb/ids.h"
#include "usb/usb_wait.h"

namespace {

void print_device_info(tqp_connection* c)
{
    const client_info* info = nullptr;
    tqp_connection_device_info(c, &info);
    static const std::uint8_t none[4] = {0, 0, 0, 0};
    const std::uint8_t* p = client_info_protocol(info) ? client_info_protocol(info) : none;
    const std::uint8_t* v = client_info_sw_version(info) ? client_info_sw_version(info) : none;
    const char* name = reinterpret_cast<const char*>(client_info_name(info));
    const std::size_t name_size = client_info_name_size(info);
    char serial[20];
    client_info_serial(info, serial, sizeof serial);
    std::puts("\nTC information:");
    std::printf("Protocol:   %02x%02x.%02x%02x\n", p[0], p[1], p[2], p[3]);
    std::printf("SW version: %02x%02x.%02x%02x\n", v[0], v[1], v[2], v[3]);
    // The name is the device's text: up to its NUL, never past its field;
    // both are shown as data.
    const std::string shown = name ? safe_text_console(std::string_view(name, strnlen(name, name_size)), false) : "";
    std::printf("Mfg id:     %s\n", shown.c_str());
    std::printf("Serial nbr: %s\n", safe_text_console(serial, false).c_str());
}

int fail_closed(tqp_connection* c)
{
    tqp_close(c);
    return -1;
}

void print_waiting(void*)
{
    std::fputs("* Wait for boot  ", stdout);
    std::fflush(stdout);
}

// The restart request; the connection is closed after it, whatever its
// answer. A controller that restarts before its answer can be read fails
// the exchange on the link; a status from the controller is a refusal.
usb_restart_request send_restart(void* connection)
{
    auto* c = static_cast<tqp_connection*>(connection);
    const int restarted = tqp_reset(c);
    tqp_close(c);
    if (restarted == 0)
        return USB_REQUEST_SENT;
    const bool unanswered = restarted == TQP_ERR_SEND || restarted == TQP_ERR_IO || restarted == TQP_ERR_TIMEOUT;
    return unanswered ? USB_REQUEST_UNANSWERED : USB_REQUEST_REFUSED;
}

}  // namespace

int tqp_branch(const char* connection, const char* client_name, const std::uint8_t* image,
               std::int32_t size, bool reset, bool reset_after_upgrade, usb_selection* selection,
               log_fn info, log_fn error, void* log_context, const run_events* events)
{
    tqp_connection c;
    tqp_connection_defaults(&c);
    tqp_connection_set_logs(&c, info, error, log_context);
    c.selection = selection;
    c.events = events;

    const int opened = tqp_open(&c, connection, client_name);
    if (opened == TQP_ERR_LINK) {
        std::puts("flash-tool: USB TQP failed to initialize communication link layer\n");
        return -1;
    }
    if (opened != 0)
        return TQP_BRANCH_FALLBACK;

    std::puts("flash-tool using USB TQP interface\n");
    print_device_info(&c);

    std::uint64_t syserror = 0;
    if (tqp_system_error(&c, &syserror) != 0) {
        run_events_failed(events, RUN_TRANSFER_FAILED);
        return fail_closed(&c);
    }
    std::printf("Syserror:   0x%016" PRIx64 "\n\n", syserror);
    std::fflush(stdout);

    if (!reset && tqp_upgrade(&c, image, size > 0 ? static_cast<std::uint32_t>(size) : 0) != 0)
        return fail_closed(&c);

    usb_wait wait;
    wait.selection = selection;
    wait.pause_ms = USB_WAIT_RESTART_PAUSE_MS;
    usb_wait_result seen;
    if (reset || reset_after_upgrade) {
        std::puts("Restarting System...");
        std::fflush(stdout);
        usb_restart step;
        step.request = send_restart;
        step.waiting = print_waiting;
        step.context = &c;
        step.wait = wait;
        run_events_begin(events, RUN_PHASE_RESTART);
        const usb_restart_result result = usb_restart_run(step, &seen);
        run_events_end(events, RUN_PHASE_RESTART, usb_restart_reason(result, RUN_REFUSED));
        if (result == USB_RESTART_REQUEST_FAILED)
            return -1;
        if (const char* error_text = usb_restart_error(result)) {
            console_error_line(error_text);
            return -1;
        }
    } else {
        tqp_close(&c);
        print_waiting(nullptr);
        run_events_begin(events, RUN_PHASE_WAIT);
        seen = usb_wait_for_device(wait);
        run_events_end(events, RUN_PHASE_WAIT, seen.found ? RUN_OK : seen.refusal == USB_REFUSAL_HELD ? RUN_BUSY : RUN_LOST);
    }
    if (!seen.found) {
        console_error_text("[FAIL]\n");
        return -1;
    }
    std::printf("[OK - %.4x:%.4x]\n", DEVICE_VENDOR_ID, seen.product_id);
    std::fflush(stdout);
    return 0;
}
