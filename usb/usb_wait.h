// The one wait for the maker's device after it left the bus or before a
// run: a pause, then up to USB_WAIT_ATTEMPTS probes USB_WAIT_PERIOD_MS
// apart. What it waits for and what it prints belong to the caller.
#pragma once

#include <cstdint>

constexpr std::uint32_t USB_WAIT_ATTEMPTS = 601;
constexpr std::uint32_t USB_WAIT_PERIOD_MS = 100;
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
