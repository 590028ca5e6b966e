// The one wait for the maker's device after it left the bus or before a
// run: a pause, then up to USB_WAIT_ATTEMPTS probes USB_WAIT_PERIOD_MS
// apart. What it waits for and what it prints belong to the caller.
#pragma once

#include <cstdint>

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

struct usb_wait {
    const char* serial = nullptr;  // the serial filter, or null
    std::uint32_t pause_ms = 0;    // before the first probe
    // Called with each probe's product ID (0: no device); true ends the
    // wait. Null: any device of the maker's ends it.
    bool (*accept)(void* context, std::uint16_t product_id) = nullptr;
    // Called after each attempt that did not end the wait.
    void (*missed)(void* context) = nullptr;
    void* context = nullptr;
};

struct usb_wait_result {
    bool found = false;
    std::uint16_t product_id = 0;  // of the device that ended the wait
    std::uint32_t attempts = 0;    // probes made
};

usb_wait_result usb_wait_for_device(const usb_wait& wait);

// --- a restart ----------------------------------------------------------
// After a request that makes the controller restart (a DFU detach back to
// its firmware, the report protocol's reset, the TQP restart) the run counts
// the restart only when the controller was seen to leave the bus and came
// back, the same controller, running its firmware.

struct usb_device;

struct usb_restart_watch {
    // A handle to the controller, opened before the request and held across
    // it: once it fails the controller has left, even if it is back by the
    // next probe. Null when none could be opened; then only a probe that
    // misses the controller shows it left.
    usb_device* held = nullptr;
    bool owns_held = false;
    const char* serial = nullptr;  // the user's serial filter, or null
    // The controller's own serial number, read through the held handle;
    // empty when it has none.
    char controller_serial[USB_STRING_MAX + 1] = {};
    bool left = false;
};

enum usb_restart_result {
    USB_RESTART_BACK,         // left, and came back running its firmware
    USB_RESTART_NEVER_LEFT,   // still there, never seen to leave
    USB_RESTART_IN_DFU_MODE,  // left, and came back only in DFU mode
    USB_RESTART_GONE,         // left, and did not come back
};

// Starts watching the controller before the restart request. `held` is a
// handle the caller already has on it (it stays the caller's), or null to
// open one here.
void usb_restart_watch_begin(usb_restart_watch* w, const char* serial, usb_device* held);
// Releases what the watch opened.
void usb_restart_watch_end(usb_restart_watch* w);
// Whether the controller has been seen to leave so far.
bool usb_restart_watch_left(usb_restart_watch* w);
// After the restart request failed: whether the controller has left all
// the same (it may restart before its answer can be read). A failure that
// the departure caused comes after it, so the controller is gone by now.
bool usb_restart_left_after_failure(usb_restart_watch* w);
// The product ID of the watched controller if it is on the bus, else 0.
std::uint16_t usb_restart_probe(const usb_restart_watch& w);

// The wait after the request: wait.pause_ms, then up to USB_WAIT_ATTEMPTS
// probes. It ends when the controller has left and a probe finds it in a
// mode other than DFU mode and wait.accept (if given) takes it.
// wait.serial is not used: the watch knows the controller.
usb_restart_result usb_wait_for_restart(usb_restart_watch* w, const usb_wait& wait,
                                        usb_wait_result* seen);

// The error line, the same on every transport, for a restart that left the
// controller there or in DFU mode; null for the others (BACK, and GONE,
// whose text each driver already has).
const char* usb_restart_error(usb_restart_result result);
