// The maker's vendor HID interface (usage page 0xFF01, usage 0xF1), on every
// platform (the names follow the Windows calls the module is shaped on):
// finding it among the present HID interfaces and moving whole feature
// reports.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "usb/ids.h"
#include "usb/usb_device_win.h"

struct usbhid_device {
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    std::int32_t feature_length;
    plat_handle handle;
};

// Bounds a HID enumeration that keeps failing for reasons other than the
// end of the list.
constexpr std::uint32_t USBHID_MAX_ENUM_ERRORS = 64;


struct usb_selection;
enum usb_refusal : int;

// The vendor collection of a device that has just enumerated may not be
// listed yet (its HID interface's collections come after the device: on
// Linux the hidraw node after the usbfs one), nor open to the run's user
// (udev grants it a moment later): the open asks again, USB_ACCESS_RETRY_MS
// apart, for up to this long on the run's clock, while a HID interface of
// the device has no collection listed or the system refuses one of its
// collections.
constexpr std::uint32_t USBHID_ARRIVAL_MS = 2000;

// selection: null for any device; see usb_selection. refusal, when given,
// is set when the device's vendor collection was there but refused: to the
// run's user (USB_REFUSAL_PERMISSION), or, for the run's named controller,
// with a sharing or access error (USB_REFUSAL_HELD; told from the other
// collections by an open without access, which Windows allows even for the
// collections it holds), never for another collection.
usbhid_device* usbhid_device_open(std::uint16_t vendor_id, std::uint16_t product_id,
                                  const usb_selection* selection, usb_refusal* refusal = nullptr);
void usbhid_device_close(usbhid_device* dev);
std::int32_t usbhid_device_feature_length(const usbhid_device* dev);
int usbhid_device_get_feature(usbhid_device* dev, std::uint8_t* buffer);
int usbhid_device_set_feature(usbhid_device* dev, const std::uint8_t* buffer);
