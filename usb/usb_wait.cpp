#include "usb/usb_wait.h"

#include "platform/platform.h"
#include "usb/ids.h"
#include "usb/usb_device_win.h"

// The wait is over: all its probes made, or its time up.
static bool wait_over(std::uint32_t attempts, std::uint64_t start)
{
    return attempts >= USB_WAIT_ATTEMPTS || plat_tick_count_ms() - start >= USB_WAIT_TIMEOUT_MS;
}

usb_wait_result usb_wait_for_device(const usb_wait& wait)
{
    usb_wait_result result;
    if (wait.pause_ms)
        sleep_ms(wait.pause_ms);
    const std::uint64_t start = plat_tick_count_ms();
    while (!wait_over(result.attempts, start)) {
        const std::uint16_t product_id = usb_device_probe(wait.serial);
        ++result.attempts;
        const bool accepted =
            wait.accept ? wait.accept(wait.context, product_id) : product_id != 0;
        if (accepted) {
            result.found = true;
            result.product_id = product_id;
            return result;
        }
        // Held by another process: waiting would only race it for the device.
        if (usb_device_busy())
            return result;
        if (wait.missed)
            wait.missed(wait.context);
        sleep_ms(USB_WAIT_PERIOD_MS);
    }
    return result;
}

void usb_restart_watch_begin(usb_restart_watch* w, const char* serial, usb_device* held)
{
    *w = usb_restart_watch{};
    w->serial = serial;
    w->held = held;
    if (!w->held) {
        w->held = usb_device_open(DEVICE_VENDOR_ID, ANY_ID, 0, serial);
        w->owns_held = w->held != nullptr;
    }
    // A bootloader often carries no serial number, or another one than the
    // firmware: only a run-time serial number says which controller comes back.
    if (w->held && usb_device_product_id(w->held) != DFU_MODE_PRODUCT_ID &&
        !usb_device_serial_number(w->held, w->controller_serial, sizeof w->controller_serial))
        w->controller_serial[0] = '\0';
}

void usb_restart_watch_end(usb_restart_watch* w)
{
    if (w->owns_held)
        usb_device_close(w->held);
    w->held = nullptr;
    w->owns_held = false;
}

// The one test of "the same controller" after it came back: its serial
// number when it has one, else the user's filter.
std::uint16_t usb_restart_probe(const usb_restart_watch& w)
{
    return usb_device_probe(w.controller_serial[0] ? w.controller_serial : w.serial);
}

bool usb_restart_watch_left(usb_restart_watch* w)
{
    if (!w->left && w->held && usb_device_gone(w->held))
        w->left = true;
    return w->left;
}

// While the held handle still reaches the controller it is there, and a
// probe would only meet that handle's own claim on it (WinUSB and usbfs
// admit one at a time) and take the run's controller for busy.
static bool still_held(const usb_restart_watch& w) { return w.held && !w.left; }

bool usb_restart_left_after_failure(usb_restart_watch* w)
{
    if (usb_restart_watch_left(w))
        return true;
    if (still_held(*w))
        return false;
    if (usb_restart_probe(*w) == 0)
        w->left = true;
    return w->left;
}

usb_restart_result usb_wait_for_restart(usb_restart_watch* w, const usb_wait& wait,
                                        usb_wait_result* seen)
{
    *seen = usb_wait_result{};
    bool in_dfu_mode = false;
    if (wait.pause_ms)
        sleep_ms(wait.pause_ms);
    const std::uint64_t start = plat_tick_count_ms();
    while (!wait_over(seen->attempts, start)) {
        usb_restart_watch_left(w);
        const std::uint16_t product_id = still_held(*w) ? 0 : usb_restart_probe(*w);
        ++seen->attempts;
        if (still_held(*w)) {
            // not gone yet
        } else if (product_id == 0) {
            w->left = true;
        } else if (w->left && product_id == DFU_MODE_PRODUCT_ID) {
            in_dfu_mode = true;
        } else if (w->left && (!wait.accept || wait.accept(wait.context, product_id))) {
            seen->found = true;
            seen->product_id = product_id;
            return USB_RESTART_BACK;
        }
        if (wait.missed)
            wait.missed(wait.context);
        sleep_ms(USB_WAIT_PERIOD_MS);
    }
    if (!w->left)
        return USB_RESTART_NEVER_LEFT;
    return in_dfu_mode ? USB_RESTART_IN_DFU_MODE : USB_RESTART_GONE;
}

const char* usb_restart_error(usb_restart_result result)
{
    switch (result) {
    case USB_RESTART_NEVER_LEFT:
        return "\nERROR: Device did not restart.\n";
    case USB_RESTART_IN_DFU_MODE:
        return "\nERROR: Device restarted in upgrade mode.\n";
    default:
        return nullptr;
    }
}
