#include "usb/usb_wait.h"

#include "platform/platform.h"
#include "usb/ids.h"
#include "usb/usb_device_win.h"

namespace {

// One attempt of a wait: true ends it, with what it found in *result.
using usb_attempt_fn = bool (*)(void* state, const usb_wait& wait, usb_wait_result* result);

// The wait is over: all its probes made, or its time up.
bool wait_over(const usb_wait& wait, std::uint32_t attempts, std::uint64_t start)
{
    return attempts >= wait.attempts || plat_tick_count_ms() - start >= wait.timeout_ms;
}

// The one loop every wait runs.
usb_wait_result run_wait(const usb_wait& wait, usb_attempt_fn attempt, void* state)
{
    usb_wait_result result;
    if (wait.pause_ms)
        sleep_ms(wait.pause_ms);
    const std::uint64_t start = plat_tick_count_ms();
    while (!wait_over(wait, result.attempts, start)) {
        ++result.attempts;
        if (attempt(state, wait, &result))
            return result;
        if (wait.missed)
            wait.missed(wait.context);
        sleep_ms(USB_WAIT_PERIOD_MS);
    }
    return result;
}

bool taken(const usb_wait& wait, std::uint16_t product_id, usb_refusal* refusal)
{
    return wait.accept ? wait.accept(wait.context, product_id, refusal) : product_id != 0;
}

bool device_attempt(void*, const usb_wait& wait, usb_wait_result* result)
{
    usb_refusal refusal = USB_REFUSAL_NONE;
    const std::uint16_t product_id = usb_device_probe(wait.selection, &refusal);
    if (taken(wait, product_id, &refusal)) {
        result->found = true;
        result->product_id = product_id;
        result->refusal = USB_REFUSAL_NONE;
        return true;
    }
    result->refusal = refusal;
    // Waiting would only race the program that holds the controller. One
    // without its driver may be getting it this moment (Windows installs a
    // driver when a device first appears), so the wait goes on; it ends
    // refused only when its last attempt still finds it so.
    return refusal == USB_REFUSAL_HELD;
}

// What the step knows of the controller across its restart.
struct restart_watch {
    usb_device* held = nullptr;
    bool owns_held = false;
    // The run's selection with the controller's own serial number, when it
    // has one, in place of the user's filter.
    usb_selection same;
    bool left = false;
    bool in_dfu_mode = false;
};

void watch_begin(restart_watch* w, const usb_restart& step)
{
    w->same = step.wait.selection ? *step.wait.selection : usb_selection{};
    w->held = step.held;
    if (!w->held) {
        w->held = usb_device_open(DEVICE_VENDOR_ID, ANY_ID, 0, step.wait.selection);
        w->owns_held = w->held != nullptr;
    }
    // A bootloader often carries no serial number, or another one than the
    // firmware: only a run-time serial number says which controller comes back.
    if (w->held && usb_device_product_id(w->held) != DFU_MODE_PRODUCT_ID) {
        // From the same source, in the same encoding, as every probe reads it.
        std::string own = usb_device_serial_number(w->held);
        if (!own.empty()) {
            w->same.has_serial = true;
            w->same.serial = std::move(own);
        }
    }
}

void watch_end(restart_watch* w)
{
    if (w->owns_held)
        usb_device_close(w->held);
    w->held = nullptr;
    w->owns_held = false;
}

// Whether the controller is still reached through the held handle. While it
// is, a probe would only meet that handle's own claim (WinUSB and usbfs
// admit one at a time), so the handle alone says it is there.
bool still_held(restart_watch* w)
{
    if (!w->left && w->held && usb_device_gone(w->held))
        w->left = true;
    return w->held && !w->left;
}

// The product ID of the watched controller if a probe finds it, else 0;
// a miss shows it left.
std::uint16_t probe_same(restart_watch* w, usb_refusal* refusal = nullptr)
{
    const std::uint16_t product_id = usb_device_probe(&w->same, refusal);
    if (product_id == 0)
        w->left = true;
    return product_id;
}

bool restart_attempt(void* state, const usb_wait& wait, usb_wait_result* result)
{
    auto* w = static_cast<restart_watch*>(state);
    if (still_held(w))
        return false;
    usb_refusal refusal = USB_REFUSAL_NONE;
    const std::uint16_t product_id = probe_same(w, &refusal);
    // Back, but the system still refuses it once the grant's time is up:
    // waiting on would only ask again.
    if (product_id == 0 && refusal == USB_REFUSAL_PERMISSION) {
        result->refusal = refusal;
        return true;
    }
    if (product_id == 0 || !w->left)
        return false;
    if (product_id == DFU_MODE_PRODUCT_ID) {
        w->in_dfu_mode = true;
        return false;
    }
    refusal = USB_REFUSAL_NONE;
    if (!taken(wait, product_id, &refusal)) {
        if (refusal != USB_REFUSAL_PERMISSION)
            return false;
        result->refusal = refusal;
        return true;
    }
    result->found = true;
    result->product_id = product_id;
    return true;
}

}  // namespace

usb_wait_result usb_wait_for_device(const usb_wait& wait)
{
    const usb_wait_result result = run_wait(wait, device_attempt, nullptr);
    if (wait.selection)
        wait.selection->refusal = result.refusal;
    return result;
}

usb_restart_result usb_restart_run(const usb_restart& step, usb_wait_result* seen)
{
    *seen = usb_wait_result{};
    restart_watch w;
    watch_begin(&w, step);
    const usb_restart_request sent = step.request(step.context);
    // A failure that the departure caused comes after it, so a controller
    // that restarted before it could answer is gone by now.
    if (sent == USB_REQUEST_REFUSED ||
        (sent == USB_REQUEST_UNANSWERED && still_held(&w)) ||
        (sent == USB_REQUEST_UNANSWERED && !w.left && probe_same(&w) != 0)) {
        watch_end(&w);
        return USB_RESTART_REQUEST_FAILED;
    }
    if (step.waiting)
        step.waiting(step.context);
    *seen = run_wait(step.wait, restart_attempt, &w);
    if (step.wait.selection)
        step.wait.selection->refusal = seen->refusal;
    watch_end(&w);
    if (seen->found)
        return USB_RESTART_BACK;
    if (!w.left)
        return USB_RESTART_NEVER_LEFT;
    return w.in_dfu_mode ? USB_RESTART_IN_DFU_MODE : USB_RESTART_GONE;
}

run_reason usb_restart_reason(usb_restart_result result, run_reason request_failed)
{
    switch (result) {
    case USB_RESTART_BACK: return RUN_OK;
    case USB_RESTART_NEVER_LEFT: return RUN_DID_NOT_RESTART;
    case USB_RESTART_IN_DFU_MODE: return RUN_RESTARTED_IN_UPGRADE_MODE;
    case USB_RESTART_GONE: return RUN_LOST;
    default: return request_failed;
    }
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
