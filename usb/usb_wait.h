// The one wait for the maker's device after it left the bus or before a
// run: a pause, then up to USB_WAIT_ATTEMPTS probes USB_WAIT_PERIOD_MS
// apart; and the one restart step built on it. What the wait looks for and
// what it prints belong to the caller.
#pragma once

#include <cstdint>

#include "base/run_events.h"
#include "usb/usb_device_win.h"
#include "usb/usb_strings.h"

constexpr std::uint32_t USB_WAIT_ATTEMPTS = 601;
constexpr std::uint32_t USB_WAIT_PERIOD_MS = 100;
// The wait also ends when this much of the run's clock has passed since its
// first probe: 601 probes 100 ms apart are a minute, and a healthy probe
// takes milliseconds; a controller that makes each probe slow (a descriptor
// request it leaves to time out) cannot stretch the wait past this.
constexpr std::uint32_t USB_WAIT_TIMEOUT_MS = 90000;
// How long a device takes to leave the bus after it was told to restart.
constexpr std::uint32_t USB_WAIT_RESTART_PAUSE_MS = 500;

struct usb_device;
struct usb_selection;

struct usb_wait {
    usb_selection* selection = nullptr;  // the run's, or null for any device
    std::uint32_t pause_ms = 0;          // before the first probe
    std::uint32_t attempts = USB_WAIT_ATTEMPTS;      // probes at most,
    std::uint32_t timeout_ms = USB_WAIT_TIMEOUT_MS;  // within this much of the run's clock
    // Called with each probe's product ID (0: no device); true ends the
    // wait. It sets *refusal when it met the run's controller refused (held
    // by another program, ...). Null: any device of the maker's ends it.
    bool (*accept)(void* context, std::uint16_t product_id, usb_refusal* refusal) = nullptr;
    // Called after each attempt that did not end the wait.
    void (*missed)(void* context) = nullptr;
    void* context = nullptr;
};

struct usb_wait_result {
    bool found = false;
    // The run's controller is there but refused. Held by another program
    // (waiting would only race that program for it): the wait ends at once.
    // Without its driver: the wait goes on, and this is what its last
    // attempt found.
    usb_refusal refusal = USB_REFUSAL_NONE;
    std::uint16_t product_id = 0;  // of the device that ended the wait
    std::uint32_t attempts = 0;    // probes made
};

// Also notes the refusal in the selection for the front end.
usb_wait_result usb_wait_for_device(const usb_wait& wait);

// --- the restart step ----------------------------------------------------
// After a request that makes the controller restart (a DFU detach back to
// its firmware, the report protocol's reset, the TQP restart) the run counts
// the restart only when the controller was seen to leave the bus and came
// back, the same controller, running its firmware.
//
// Seen to leave: a handle to the controller, opened before the request and
// held across it, fails (a handle to a departed device stays dead on every
// platform, even after the device is back), or a probe misses it. The same
// controller: the run's selection (its followed location, where it has
// one) with the controller's own serial number, read through that handle
// before the request, in place of the user's filter.

enum usb_restart_request {
    USB_REQUEST_SENT,
    // Failed on the wire, as it does when the controller restarts before
    // its answer can be read: the step looks whether it left all the same.
    USB_REQUEST_UNANSWERED,
    USB_REQUEST_REFUSED,  // the controller refused it, or it could not be made
};

enum usb_restart_result {
    USB_RESTART_BACK,            // left, and came back running its firmware
    USB_RESTART_NEVER_LEFT,      // still there, never seen to leave
    USB_RESTART_IN_DFU_MODE,     // left, and came back only in DFU mode
    USB_RESTART_GONE,            // left, and did not come back
    USB_RESTART_REQUEST_FAILED,  // the request failed and the controller is still there
};

struct usb_restart {
    // A handle the caller already holds on the controller (it stays the
    // caller's), or null to open one here for the step.
    usb_device* held = nullptr;
    // Makes the controller restart.
    usb_restart_request (*request)(void* context) = nullptr;
    // Called once the request is out, before the wait (its heading).
    void (*waiting)(void* context) = nullptr;
    void* context = nullptr;
    // The wait after the request; its selection is the run's. It ends when
    // the controller has left and a probe finds it in a mode other than DFU
    // mode and accept (if given) takes it.
    usb_wait wait;
};

// Watch, request, wait, end of watch. seen: what ended the wait.
usb_restart_result usb_restart_run(const usb_restart& step, usb_wait_result* seen);

// The restart's result in a run's words (--json); request_failed: what a
// failed request counts as on the transport.
run_reason usb_restart_reason(usb_restart_result result, run_reason request_failed);

// The error line, the same on every transport, for a restart that left the
// controller there or in DFU mode; null for the others (BACK, GONE and
// REQUEST_FAILED, whose texts each driver has).
const char* usb_restart_error(usb_restart_result result);
