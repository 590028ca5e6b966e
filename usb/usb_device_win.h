// The maker's USB devices as WinUSB interfaces, on every platform (the names
// follow the Windows calls the module is shaped on): finding and opening
// one, class control transfers, bulk pipes, the probe that says whether a
// device is attached, and the run's selection of its controller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "usb/ids.h"

// Why a transfer failed, in the USB layer's own terms: protocols above it
// never see a platform's error number.
enum usb_error {
    USB_OK,
    USB_ERROR_STALLED,    // the device stalled the request
    USB_ERROR_GONE,       // the device left the bus
    USB_ERROR_TIMED_OUT,  // no answer in time
    USB_ERROR_OTHER,
};

constexpr std::uint32_t USB_MAX_NAME_LENGTH = 267;
constexpr std::uint32_t USB_PATH_SIZE = 4 + USB_MAX_NAME_LENGTH + 1;  // \\?\, the name, its NUL

struct usb_device {
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    std::uint16_t bcd_device;
    std::int32_t interface_number;
    plat_handle file_handle;
    plat_winusb winusb_handle;
    usb_error last_error;  // of the latest class or pipe transfer
    char path[USB_PATH_SIZE];  // what it was opened through
};

// The fuzzing build makes it smaller: the virtual bus lists a few hundred
// bytes, and under the sanitizers a 1 MiB block is mapped and unmapped
// afresh on every pass, which would slow each run a hundredfold.
#ifdef FLASH_TOOL_NAME_LIST_SIZE
constexpr std::uint32_t USB_NAME_LIST_SIZE = FLASH_TOOL_NAME_LIST_SIZE;
#else
constexpr std::uint32_t USB_NAME_LIST_SIZE = 1u << 20;
#endif
constexpr std::uint32_t USB_DESCRIPTOR_BUFFER_SIZE = 256;
constexpr std::uint32_t USB_NODE_TEXT_SIZE = 512;  // a device-node property's text
constexpr std::uint8_t USB_REQUEST_TYPE_CLASS_OUT = 0x21;
constexpr std::uint8_t USB_REQUEST_TYPE_CLASS_IN = 0xA1;
constexpr std::uint32_t USB_CLASS_IN_LENGTH = 64;


// Why the run's controller, though there, cannot be used.
enum usb_refusal : int {
    USB_REFUSAL_NONE,
    USB_REFUSAL_HELD,  // another program (or handle) holds it
    // It is attached, but no interface of it has the WinUSB driver
    // (flash-tool.inf is not installed): found at usb_selection.refused_at.
    USB_REFUSAL_NO_DRIVER,
    USB_REFUSAL_NO_LOCK,  // the run's lock on it cannot be made (lock_error says why)
    // The system refused the run's user access to its device node
    // (PLAT_ERROR_PRIVILEGE_NOT_HELD), after USB_ACCESS_GRANT_MS of asking.
    USB_REFUSAL_PERMISSION,
};

// A node that refuses access is asked again for this long, USB_ACCESS_RETRY_MS
// apart, on the run's clock: on Linux udev grants the seat's user access a
// moment after the node appears (systemd's uaccess ACL), and libusb lists
// a device from sysfs before that, so a run right after a re-enumeration
// meets the refusal for a while.
constexpr std::uint32_t USB_ACCESS_GRANT_MS = 2000;
constexpr std::uint32_t USB_ACCESS_RETRY_MS = 100;

// The run's choice of controller, made by the front end and handed to
// every probe, open and wait of the run. A run that names its controller
// (by serial number or by port) looks only at that controller: the others
// are told apart by their device nodes' properties and never opened, so
// runs on other controllers are not disturbed. The run's first probe that
// finds the controller notes its location; from then on every search of
// the run follows that location, so a bootloader without the serial
// number, or with another one, is found again on the same port, while a
// run-time device there must still carry the serial number.
struct usb_selection {
    bool has_serial = false;
    std::string serial;    // -S: the serial-number (or product) string
    std::string port;      // -P: the location, or empty
    std::string followed;  // where the first probe found a named controller
    // Why the run's latest device wait ended without its controller;
    // written by the waits for the front end's report only.
    usb_refusal refusal = USB_REFUSAL_NONE;
    // The run's lock on its controller (plat_lock_take of the followed
    // location): taken by the first probe that finds a controller it can
    // lock, so a run without -S or -P passes over the controllers other runs
    // hold and then follows its own; kept through every re-enumeration
    // (copies of the record share it) until usb_selection_release.
    plat_handle lock = nullptr;
    // Why no controller could be locked, when it was not that another run
    // held it: the platform's error, or 0.
    std::uint32_t lock_error = 0;
    // Where a probe last found a controller it could not use for want of
    // its driver (USB_REFUSAL_NO_DRIVER), for the front end's report.
    std::string refused_at;
};

// Releases the run's lock, if it holds one.
void usb_selection_release(usb_selection* selection);

// Whether an open's error says that someone else holds what it opened
// (a sharing violation, access denied, busy).
bool usb_error_held(std::uint32_t platform_error);

// A selection from the options: serial and port may each be null.
usb_selection usb_selection_of(const char* serial, const char* port);
// The serial filter as text, or null for none.
const char* usb_selection_serial(const usb_selection* selection);
// True when the run names its controller, by -S, -P or the followed location.
bool usb_selection_names_controller(const usb_selection* selection);
// True when the run's searches are tied to a location (-P, or the one its
// first probe found).
bool usb_selection_follows_port(const usb_selection* selection);

// selection: null for any device; otherwise only the run's controller (a
// serial filter matches the serial-number string, or failing that the
// product string). refusal, when given, is set when the run's controller
// was found but refused (see usb_refusal): held, when the interface the
// open means (one WinUSB serves) refuses it with a sharing or access error;
// never for another name it passes, such as a HID collection Windows holds.
usb_device* usb_device_open(std::uint16_t vendor_id, std::uint16_t product_id,
                            std::int32_t interface_number, const usb_selection* selection,
                            usb_refusal* refusal = nullptr);
void usb_device_close(usb_device* dev);

// Product ID of the first device with DEVICE_VENDOR_ID, or 0. The first
// probe of a run that names its controller notes the controller's location
// in the selection. With a selection that holds no lock yet, only a
// controller whose lock the probe takes is found: it keeps the lock in the
// selection and follows that location from then on (refusal: every
// controller that fits is held by another run, or none could be locked).
// When it finds none, and the refusal is asked for, a controller that is
// there but has no interface WinUSB serves is refused as
// USB_REFUSAL_NO_DRIVER (any controller's, or the run's own when it names
// one), its location noted in the selection.
std::uint16_t usb_device_probe(usb_selection* selection, usb_refusal* refusal = nullptr);

// The serial number of the USB device behind a device name (or HID path), as
// the platform holds it (PLAT_DEVNODE_SERIAL); empty when it holds none.
std::string usb_device_node_serial(const char* name);
// Whether a device name (or HID path) belongs to the run's controller;
// product_id is the device's, for the bootloader rule. A serial number from
// the instance ID is compared as the platform keeps it: without case on
// Windows, whose instance IDs are upper-case.
bool usb_device_selected(const char* name, const usb_selection* selection, std::uint16_t product_id);

// The serial number of an opened device as the platform holds it (see
// usb_device_node_serial); empty when it holds none.
std::string usb_device_serial_number(const usb_device* dev);

// True when the handle no longer reaches its device: a request on it fails
// with anything but a stall. A handle to a device that left the bus stays
// dead on every platform, even after the device returns. Some Windows
// versions answer such a handle as a stall does (ERROR_GEN_FAILURE): after
// a stall the handle's own name is opened again, and the device counts as
// gone unless that open is refused as the handle's claim refuses it.
bool usb_device_gone(usb_device* dev);

std::uint16_t usb_device_vendor_id(const usb_device* dev);
std::uint16_t usb_device_product_id(const usb_device* dev);
std::uint16_t usb_device_bcd_device(const usb_device* dev);

// The reason the latest class or pipe transfer on dev failed, or USB_OK.
usb_error usb_device_last_error(const usb_device* dev);

int usb_device_class_out(usb_device* dev, std::uint8_t request, std::uint16_t value,
                         const std::uint8_t* data, std::uint32_t length, std::uint32_t* sent);
// buffer must hold at least USB_CLASS_IN_LENGTH bytes: the platform is
// always handed that much room.
int usb_device_class_in(usb_device* dev, std::uint8_t request, std::uint16_t value,
                        std::uint8_t* buffer, std::uint32_t length, std::uint32_t* received);

// A pipe that stalls a transfer is reset before this returns: it would
// stall every later transfer until then.
int usb_device_pipe_transfer(usb_device* dev, std::uint8_t pipe, std::uint8_t* buffer,
                             std::uint32_t length);
// Bounds every later transfer on the pipe to `ms` milliseconds (0: none, the
// platform's default for bulk pipes). 0, or -1 when the platform refuses.
int usb_device_set_pipe_timeout(usb_device* dev, std::uint8_t pipe, std::uint32_t ms);
int usb_device_find_bulk_pipes(usb_device* dev, std::uint32_t* in_pipe,
                               std::uint32_t* in_max_packet, std::uint32_t* out_pipe,
                               std::uint32_t* out_max_packet);

void sleep_ms(std::uint32_t ms);
