#include "dfu/dfu_upgrade.h"

#include <cstdio>
#include <string>

#include "dfu/dfu_engine.h"
#include "dfu/dfu_printer.h"
#include "dfu/dfu_request.h"
#include "usb/ids.h"
#include "usb/usb_device_win.h"
#include "usb/usb_wait.h"

namespace {

struct device_wait {
    const char* serial;
    dfu_handle* handle;
};

// A device is there once its DFU interface opens: interface 0 in DFU mode,
// the run-time DFU interface 1 otherwise.
bool open_dfu_interface(void* context, std::uint16_t product_id)
{
    device_wait* w = static_cast<device_wait*>(context);
    if (product_id == 0)
        return false;
    const std::int32_t iface = product_id == DFU_MODE_PRODUCT_ID ? 0 : 1;
    w->handle = dfu_new(DEVICE_VENDOR_ID, product_id, iface, w->serial);
    return w->handle != nullptr;
}

void print_dot(void*)
{
    std::fputs(".", stdout);
    std::fflush(stdout);
}

void print_found(dfu_handle* h)
{
    const usb_device* dev = dfu_usb_device(h);
    std::printf(" [OK - %.4x:%.4x v%.4x]\n", usb_device_vendor_id(dev), usb_device_product_id(dev),
                usb_device_bcd_device(dev));
    std::fflush(stdout);
}

// The handle of the device once it is there, or null when it did not come.
dfu_handle* wait_for_device(const char* serial, std::uint32_t pause_ms)
{
    std::fputs("Waiting for Ovandrel device to appear.", stdout);
    std::fflush(stdout);
    device_wait w{serial, nullptr};
    usb_wait wait;
    wait.serial = serial;
    wait.pause_ms = pause_ms;
    wait.accept = open_dfu_interface;
    wait.missed = print_dot;
    wait.context = &w;
    if (!usb_wait_for_device(wait).found) {
        std::puts(" [FAIL]");
        std::fflush(stdout);
        return nullptr;
    }
    print_found(w.handle);
    return w.handle;
}

// After the detach back to the firmware: the handle of the controller once
// it has left the bus and come back running its firmware, else null.
dfu_handle* wait_for_restart(usb_restart_watch* watch, usb_restart_result* result)
{
    std::fputs("Waiting for Ovandrel device to appear.", stdout);
    std::fflush(stdout);
    device_wait w{watch->serial, nullptr};
    usb_wait wait;
    wait.pause_ms = USB_WAIT_RESTART_PAUSE_MS;
    wait.accept = open_dfu_interface;
    wait.missed = print_dot;
    wait.context = &w;
    usb_wait_result seen;
    *result = usb_wait_for_restart(watch, wait, &seen);
    if (*result == USB_RESTART_GONE)
        std::puts(" [FAIL]");
    else if (*result == USB_RESTART_BACK)
        print_found(w.handle);
    std::fflush(stdout);
    return w.handle;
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
    std::fflush(stdout);
    std::fputs(image ? "\nERROR: Could not upgrade device.\n" : "\nERROR: Could not get read info from device.\n",
               stderr);
    if (!why.empty())
        std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(stderr);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    dfu_free(handle);
}

}  // namespace

void dfu_upgrade_failed(dfu_handle* handle, const std::uint8_t* image)
{
    failed_because(handle, image, "");
}

int dfu_upgrade(const char* serial, const std::uint8_t* image, std::int32_t size, bool restart,
                dfu_printer* printer)
{
    dfu_handle* h = wait_for_device(serial, 0);
    if (!h)
        return failed(nullptr, image);

    if (!in_dfu_mode(h)) {
        if (dfu_detach_device(h, "run-time", dfu_progress_printer, printer) < 0)
            return failed(h, image);
        dfu_free(h);
        h = wait_for_device(serial, USB_WAIT_RESTART_PAUSE_MS);
        if (!h)
            return failed(nullptr, image);
        if (!in_dfu_mode(h)) {
            std::fflush(stdout);
            std::fputs("\nERROR: Device is not in upgrade mode.\n", stderr);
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
        usb_restart_watch watch;
        usb_restart_watch_begin(&watch, serial, dfu_usb_device(h));
        if (dfu_detach_device(h, "DFU", dfu_progress_printer, printer) < 0)
            return failed(h, image);
        usb_restart_result result = USB_RESTART_GONE;
        dfu_handle* back = wait_for_restart(&watch, &result);
        usb_restart_watch_end(&watch);
        dfu_free(h);
        h = back;
        if (const char* error = usb_restart_error(result)) {
            std::fflush(stdout);
            std::fputs(error, stderr);
            std::fflush(stderr);
            std::fputs("\n", stdout);
            std::fflush(stdout);
            return -1;
        }
    } else {
        dfu_free(h);
        h = wait_for_device(serial, 0);  // the device stays as it is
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
