#include "dfu/dfu_upgrade.h"

#include <cstdio>
#include <string>

#include "base/console.h"
#include "dfu/dfu_engine.h"
#include "dfu/dfu_printer.h"
#include "dfu/dfu_request.h"
#include "usb/ids.h"
#include "usb/usb_device_win.h"
#include "usb/usb_wait.h"

namespace {

struct device_wait {
    const usb_selection* selection;
    dfu_handle* handle;
};

// A device is there once its DFU interface opens: interface 0 in DFU mode,
// the run-time DFU interface 1 otherwise.
bool open_dfu_interface(void* context, std::uint16_t product_id, usb_refusal* refusal)
{
    device_wait* w = static_cast<device_wait*>(context);
    if (product_id == 0)
        return false;
    const std::int32_t iface = product_id == DFU_MODE_PRODUCT_ID ? 0 : 1;
    w->handle = dfu_new(DEVICE_VENDOR_ID, product_id, iface, w->selection, refusal);
    return w->handle != nullptr;
}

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

void print_found(dfu_handle* h)
{
    const usb_device* dev = dfu_usb_device(h);
    std::printf(" [OK - %.4x:%.4x v%.4x]\n", usb_device_vendor_id(dev), usb_device_product_id(dev),
                usb_device_bcd_device(dev));
    std::fflush(stdout);
}

usb_wait dfu_interface_wait(usb_selection* selection, std::uint32_t pause_ms, device_wait* w)
{
    usb_wait wait;
    wait.selection = selection;
    wait.pause_ms = pause_ms;
    wait.accept = open_dfu_interface;
    wait.missed = print_dot;
    wait.context = w;
    return wait;
}

// The handle of the device once it is there, or null when it did not come.
dfu_handle* wait_for_device(usb_selection* selection, std::uint32_t pause_ms, const run_events* events)
{
    print_waiting(nullptr);
    run_events_begin(events, RUN_PHASE_WAIT);
    device_wait w{selection, nullptr};
    const usb_wait_result seen = usb_wait_for_device(dfu_interface_wait(selection, pause_ms, &w));
    if (!seen.found) {
        std::puts(" [FAIL]");
        std::fflush(stdout);
        run_events_end(events, RUN_PHASE_WAIT, seen.refusal == USB_REFUSAL_HELD ? RUN_BUSY : RUN_LOST);
        return nullptr;
    }
    print_found(w.handle);
    run_events_end(events, RUN_PHASE_WAIT, RUN_OK);
    return w.handle;
}

struct detach_back {
    dfu_handle* handle;
    dfu_printer* printer;
};

usb_restart_request detach_into_firmware(void* context)
{
    auto* d = static_cast<detach_back*>(context);
    return dfu_detach_device(d->handle, "DFU", dfu_progress_printer, d->printer) < 0 ? USB_REQUEST_REFUSED
                                                                                      : USB_REQUEST_SENT;
}

bool in_dfu_mode(dfu_handle* h) { return usb_device_product_id(dfu_usb_device(h)) == DFU_MODE_PRODUCT_ID; }

int failed(dfu_handle* handle, const std::uint8_t* image)
{
    dfu_upgrade_failed(handle, image);
    return -1;
}

// The failure report, with a line that says why under its error line.
void failed_because(dfu_handle* handle, const std::uint8_t* image, const std::string& why)
{
    std::string text = image ? "\nERROR: Could not upgrade device.\n" : "\nERROR: Could not get read info from device.\n";
    if (!why.empty())
        text += why + "\n";
    console_error_line(text.c_str());
    dfu_free(handle);
}

}  // namespace

void dfu_upgrade_failed(dfu_handle* handle, const std::uint8_t* image)
{
    failed_because(handle, image, "");
}

int dfu_upgrade(usb_selection* selection, const std::uint8_t* image, std::int32_t size, bool restart,
                dfu_printer* printer)
{
    const run_events* events = printer->events;
    dfu_handle* h = wait_for_device(selection, 0, events);
    if (!h)
        return failed(nullptr, image);

    if (!in_dfu_mode(h)) {
        if (dfu_detach_device(h, "run-time", dfu_progress_printer, printer) < 0)
            return failed(h, image);
        dfu_free(h);
        h = wait_for_device(selection, USB_WAIT_RESTART_PAUSE_MS, events);
        if (!h)
            return failed(nullptr, image);
        if (!in_dfu_mode(h)) {
            console_error_text("\nERROR: Device is not in upgrade mode.\n");
            run_events_failed(events, RUN_FAILED);
            return failed(h, image);
        }
    }

    if (image) {
        std::puts("Flash process begins. Please do not power off or unplug your machine.");
        std::fflush(stdout);
    }
    const int transferred = dfu_transfer(h, image, size, dfu_progress_printer, printer);
    // A manifestation that ended in dfuERROR fails the run even with status
    // 0 (which names no error): the report says so.
    std::string manifest_error;
    if (h->manifest_error)
        manifest_error = "The controller ended the manifestation in dfuERROR, status " + std::to_string(h->status) +
                         " (" + dfu_status_name(static_cast<std::uint32_t>(h->status)) + ").";
    if (transferred != 0) {
        // A failure outside the transfer's phases: the recovery or the upload.
        run_events_failed(events, transferred == -2 ? RUN_REFUSED : RUN_TRANSFER_FAILED);
        // Unless the printer has taken and shown it already.
        if (const char* message = dfu_take_message(h)) {
            std::printf("%s\n", message);
            std::fflush(stdout);
        }
    }
    if (restart && h->manifest_unfinished) {
        // It may still be writing its flash, and a detach could cut that
        // short. It stays in DFU mode; the next run's recovery waits the
        // manifestation out.
        return failed(h, image);
    }
    if (restart) {
        // The handle stays open across the detach: once it fails, the
        // controller has left the bus, however soon it is back.
        detach_back detach{h, printer};
        device_wait w{selection, nullptr};
        usb_restart step;
        step.held = dfu_usb_device(h);
        step.request = detach_into_firmware;
        step.waiting = print_waiting;
        step.context = &detach;
        step.wait = dfu_interface_wait(selection, USB_WAIT_RESTART_PAUSE_MS, &w);
        usb_wait_result seen;
        run_events_begin(events, RUN_PHASE_RESTART);
        const usb_restart_result result = usb_restart_run(step, &seen);
        run_events_end(events, RUN_PHASE_RESTART, usb_restart_reason(result, RUN_REFUSED));
        if (result == USB_RESTART_REQUEST_FAILED)
            return failed(h, image);
        if (result == USB_RESTART_GONE)
            std::puts(" [FAIL]");
        else if (result == USB_RESTART_BACK)
            print_found(w.handle);
        std::fflush(stdout);
        dfu_free(h);
        h = w.handle;
        if (const char* error = usb_restart_error(result)) {
            dfu_free(h);
            console_error_line(error);
            return -1;
        }
    } else {
        dfu_free(h);
        h = wait_for_device(selection, 0, events);  // the device stays as it is
    }
    if (!h || transferred != 0 || !manifest_error.empty()) {
        failed_because(h, image, manifest_error);
        return -1;
    }
    std::fputs("\n", stdout);
    std::fflush(stdout);
    dfu_free(h);
    return printer->failure_reported ? -1 : 0;
}
