#include "usb/usb_device_win.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "usb/usb_strings.h"
#include "base/wire.h"

namespace {

// The errors an open meets when someone else holds the interface.
bool held_elsewhere(std::uint32_t error)
{
    return error == PLAT_ERROR_ACCESS_DENIED || error == PLAT_ERROR_SHARING_VIOLATION || error == PLAT_ERROR_BUSY;
}

// The device-node property of the USB device behind a name, or of the
// name's own node, as text; empty when it cannot be read.
std::string node_text(const char* name, plat_devnode_property property, bool usb_device = true)
{
    char text[USB_NODE_TEXT_SIZE];
    if (!plat_get_devnode_property(name, usb_device, property, text, sizeof text))
        return {};
    return text;
}

// Whether WinUSB serves the name's own node: the interfaces a WinUSB open
// means (the DFU interface, the bridge's interface).
bool served_by_winusb(const char* name) { return node_text(name, PLAT_DEVNODE_SERVICE, false) == "WinUSB"; }

// A failed open. The system's refusal of the run's user counts for any run
// (no one holds the controller, so the first one that fits is refused to
// everyone). A named controller refused because someone else holds it:
// only an interface WinUSB serves says so, refusing the open with a sharing
// or access error. Any other name the search passes may refuse for its own
// reasons (Windows holds a touch controller's touchscreen collection; a
// composite device's node is its bus driver's) and says nothing of the
// interface the run means. The error is read whenever the run names its
// controller, whether or not this caller asks, so every search makes the
// same platform calls.
void note_open_refusal(bool by_node, const char* name, usb_refusal* refusal)
{
    const std::uint32_t error = plat_get_last_error();
    if (error == PLAT_ERROR_PRIVILEGE_NOT_HELD) {
        if (refusal)
            *refusal = USB_REFUSAL_PERMISSION;
    } else if (by_node && held_elsewhere(error) && served_by_winusb(name) && refusal) {
        *refusal = USB_REFUSAL_HELD;
    }
}

// The product ID a name carries ("PID_xxxx"), or 0.
std::uint16_t product_id_of_name(std::string_view name)
{
    const std::size_t at = name.find("PID_");
    if (at == std::string_view::npos || at + 8 > name.size())
        return 0;
    return static_cast<std::uint16_t>(std::strtoul(std::string(name.substr(at + 4, 4)).c_str(), nullptr, 16));
}

struct name_list_deleter {
    void operator()(char* p) const { std::free(p); }
};

// A serial number against one taken from an instance ID: exactly, or
// without case where the platform keeps instance IDs without it (asked
// only then, so a run whose texts agree makes no call for it).
bool instance_serial_matches(const std::string& wanted, const char* own)
{
    if (wanted == own)
        return true;
    if (wanted.size() != std::strlen(own))
        return false;
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(wanted[i])) != std::tolower(static_cast<unsigned char>(own[i])))
            return false;
    return plat_instance_ids_fold_case();
}

constexpr std::string_view USB_DEVICE_CLASS = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

bool ends_with_nocase(std::string_view text, std::string_view tail)
{
    if (text.size() < tail.size())
        return false;
    for (std::size_t i = 0; i < tail.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - tail.size() + i])) !=
            std::tolower(static_cast<unsigned char>(tail[i])))
            return false;
    return true;
}

// A controller of the maker's (the run's own, when it names one) that is
// attached but has no interface WinUSB serves: where it is, or empty. The
// hub driver names every USB device under the USB device class, with or
// without a driver for its interfaces; its interfaces' names, if any, say
// which driver serves each.
std::string unbound_controller(const char* list, std::uint32_t count, const usb_selection* selection)
{
    char vid_text[16];
    std::snprintf(vid_text, sizeof vid_text, "VID_%.4X", DEVICE_VENDOR_ID);
    // The maker's USB names, each with the location of its USB device.
    std::vector<std::string> names, locations;
    for (std::uint32_t pos = 0; pos < count;) {
        const void* nul = std::memchr(list + pos, '\0', count - pos);
        const std::uint32_t len =
            nul ? static_cast<std::uint32_t>(static_cast<const char*>(nul) - (list + pos)) : count - pos;
        const std::string_view name(list + pos, len);
        pos += len + 1;
        if (len == 0 || len > USB_MAX_NAME_LENGTH || name.substr(0, 4) != "USB#" ||
            name.find(vid_text) == std::string_view::npos)
            continue;
        names.emplace_back(name);
        locations.push_back(node_text(names.back().c_str(), PLAT_DEVNODE_LOCATION));
    }
    for (std::size_t d = 0; d < names.size(); ++d) {
        if (!ends_with_nocase(names[d], USB_DEVICE_CLASS) || locations[d].empty())
            continue;
        if (usb_selection_names_controller(selection) &&
            !usb_device_selected(names[d].c_str(), selection, product_id_of_name(names[d])))
            continue;
        bool bound = false;
        for (std::size_t i = 0; i < names.size() && !bound; ++i)
            bound = locations[i] == locations[d] && served_by_winusb(names[i].c_str());
        if (!bound)
            return locations[d];
    }
    return {};
}

// One pass over the device names. When nothing fits and `unbound` is
// given, it says where, on the same list, a controller is attached that no
// interface of which WinUSB serves (empty for none).
bool usb_device_scan(usb_device* dev, bool interface_test, const usb_selection* selection, usb_refusal* refusal,
                     std::string* location, std::string* unbound = nullptr)
{
    const bool by_node = usb_selection_names_controller(selection);
    std::unique_ptr<char, name_list_deleter> list(static_cast<char*>(std::malloc(USB_NAME_LIST_SIZE)));
    if (!list)
        return false;
    const std::uint32_t count = plat_query_dos_device(list.get(), USB_NAME_LIST_SIZE);
    if (count == 0 || count > USB_NAME_LIST_SIZE)
        return false;

    char vid_text[16], pid_text[16], mi_text[24];
    std::snprintf(vid_text, sizeof vid_text, "VID_%.4X", dev->vendor_id);
    std::snprintf(pid_text, sizeof pid_text, "PID_%.4X", dev->product_id);
    std::snprintf(mi_text, sizeof mi_text, "MI_%.2d", dev->interface_number);

    const char* names = list.get();
    std::uint32_t pos = 0;
    while (pos < count) {
        // A list whose last name lacks its NUL ends at the count, not beyond.
        const void* nul = std::memchr(names + pos, '\0', count - pos);
        const std::uint32_t len = nul ? static_cast<std::uint32_t>(static_cast<const char*>(nul) - (names + pos))
                                      : count - pos;
        std::string_view name(names + pos, len);
        pos += len + 1;
        if (len == 0)
            continue;
        if (dev->vendor_id != ANY_ID && name.find(vid_text) == std::string_view::npos)
            continue;
        if (dev->product_id != ANY_ID && name.find(pid_text) == std::string_view::npos)
            continue;
        if (interface_test && name.find(mi_text) == std::string_view::npos)
            continue;
        // Longer names do not fit the path buffer; they are passed over.
        if (len > USB_MAX_NAME_LENGTH)
            continue;

        char path[USB_PATH_SIZE];
        std::memcpy(path, "\\\\?\\", 4);
        std::memcpy(path + 4, name.data(), len);
        path[4 + len] = '\0';
        // Another run's controller is told apart by its node, never opened.
        if (by_node && !usb_device_selected(path + 4, selection, product_id_of_name(name)))
            continue;

        plat_handle file = plat_create_file(path, PLAT_GENERIC_READ | PLAT_GENERIC_WRITE,
                                            PLAT_FILE_SHARE_READ, PLAT_FILE_FLAG_OVERLAPPED);
        if (file == PLAT_INVALID_HANDLE) {
            note_open_refusal(by_node, path + 4, refusal);
            continue;
        }
        plat_winusb winusb = nullptr;
        if (!plat_winusb_initialize(file, &winusb)) {
            note_open_refusal(by_node, path + 4, refusal);
            plat_close_handle(file);
            continue;
        }
        std::uint8_t descriptor[USB_DESCRIPTOR_BUFFER_SIZE] = {};
        std::uint32_t got = 0;
        bool ok = plat_winusb_get_descriptor(winusb, 1, 0, 0, descriptor, sizeof descriptor, &got) &&
                  got >= 18;
        if (ok) {
            const std::uint16_t vid = wire_get16(descriptor + 8);
            const std::uint16_t pid = wire_get16(descriptor + 10);
            ok = (dev->vendor_id == ANY_ID || vid == dev->vendor_id) &&
                 (dev->product_id == ANY_ID || pid == dev->product_id);
        }
        if (!ok) {
            plat_winusb_free(winusb);
            plat_close_handle(file);
            continue;
        }
        dev->vendor_id = wire_get16(descriptor + 8);
        dev->product_id = wire_get16(descriptor + 10);
        dev->bcd_device = wire_get16(descriptor + 12);
        dev->file_handle = file;
        dev->winusb_handle = winusb;
        std::memcpy(dev->path, path, sizeof path);
        if (location)
            *location = node_text(path + 4, PLAT_DEVNODE_LOCATION);
        return true;
    }
    if (unbound && (!refusal || *refusal == USB_REFUSAL_NONE))
        *unbound = unbound_controller(names, count, selection);
    return false;
}

// Both passes of the scan (the interface's own name, then a device with
// one interface); a node the system refuses is asked again within
// USB_ACCESS_GRANT_MS, as udev grants access a moment after it appears.
// *refusal: why nothing was found, when something was refused.
bool usb_device_find(usb_device* dev, const usb_selection* selection, usb_refusal* refusal, std::string* location,
                     std::string* unbound = nullptr)
{
    usb_refusal seen = USB_REFUSAL_NONE;
    bool found = usb_device_scan(dev, true, selection, &seen, location) ||
                 usb_device_scan(dev, false, selection, &seen, location, unbound);
    if (!found && seen == USB_REFUSAL_PERMISSION) {
        const std::uint64_t deadline = plat_tick_count_ms() + USB_ACCESS_GRANT_MS;
        while (!found && seen == USB_REFUSAL_PERMISSION && plat_tick_count_ms() < deadline) {
            plat_sleep(USB_ACCESS_RETRY_MS);
            seen = USB_REFUSAL_NONE;
            found = usb_device_scan(dev, true, selection, &seen, location) ||
                    usb_device_scan(dev, false, selection, &seen, location, unbound);
        }
    }
    if (seen != USB_REFUSAL_NONE && refusal)
        *refusal = seen;
    return found;
}

// The platform's last-error code, read once, right after the failed call.
usb_error failed_transfer_error()
{
    switch (plat_get_last_error()) {
    case PLAT_ERROR_GEN_FAILURE:
        return USB_ERROR_STALLED;
    // What a handle to a departed device answers, by Windows version
    // (ERROR_GEN_FAILURE, which a stall gives too, aside).
    case PLAT_ERROR_DEVICE_NOT_CONNECTED:
    case PLAT_ERROR_NO_SUCH_DEVICE:
    case PLAT_ERROR_BAD_COMMAND:
    case PLAT_ERROR_FILE_NOT_FOUND:
        return USB_ERROR_GONE;
    case PLAT_ERROR_SEM_TIMEOUT:
        return USB_ERROR_TIMED_OUT;
    default:
        return USB_ERROR_OTHER;
    }
}

int class_transfer(usb_device* dev, std::uint8_t request_type, std::uint8_t request,
                   std::uint16_t value, std::uint8_t* buffer, std::uint32_t length,
                   std::uint32_t platform_length, std::uint32_t* count)
{
    *count = 0;
    std::uint8_t setup[8];
    wire_setup_packet(setup, request_type, request, value,
                      static_cast<std::uint16_t>(dev->interface_number),
                      static_cast<std::uint16_t>(length));
    std::uint32_t moved = 0;
    if (!plat_winusb_control_transfer(dev->winusb_handle, setup, buffer, platform_length, &moved)) {
        dev->last_error = failed_transfer_error();
        return -1;
    }
    dev->last_error = USB_OK;
    *count = moved;
    return 0;
}

}  // namespace

bool usb_error_held(std::uint32_t platform_error) { return held_elsewhere(platform_error); }

usb_selection usb_selection_of(const char* serial, const char* port)
{
    usb_selection selection;
    selection.has_serial = serial != nullptr;
    if (serial)
        selection.serial = serial;
    if (port)
        selection.port = port;
    return selection;
}

const char* usb_selection_serial(const usb_selection* selection)
{
    return selection && selection->has_serial ? selection->serial.c_str() : nullptr;
}

bool usb_selection_follows_port(const usb_selection* selection)
{
    return selection && (!selection->port.empty() || !selection->followed.empty());
}

bool usb_selection_names_controller(const usb_selection* selection)
{
    return selection && (selection->has_serial || usb_selection_follows_port(selection));
}

usb_device* usb_device_open(std::uint16_t vendor_id, std::uint16_t product_id,
                            std::int32_t interface_number, const usb_selection* selection, usb_refusal* refusal)
{
    auto* dev = static_cast<usb_device*>(std::calloc(1, sizeof(usb_device)));
    if (!dev)
        return nullptr;
    dev->vendor_id = vendor_id;
    dev->product_id = product_id;
    dev->interface_number = interface_number;
    if (usb_device_find(dev, selection, refusal, nullptr))
        return dev;
    std::free(dev);
    return nullptr;
}

void usb_device_close(usb_device* dev)
{
    if (!dev)
        return;
    if (dev->winusb_handle)
        plat_winusb_free(dev->winusb_handle);
    if (dev->file_handle && dev->file_handle != PLAT_INVALID_HANDLE)
        plat_close_handle(dev->file_handle);
    std::free(dev);
}

namespace {

std::uint16_t probe_once(usb_selection* selection, usb_refusal* refusal);

// The first probe of a run that locks: the maker's controllers in the
// order the system lists them, each judged by its node (-S, -P) and locked
// before anything of it is opened, so another run's controller is never
// touched; the first one locked that the probe then finds is the run's.
std::uint16_t probe_and_lock(usb_selection* selection, usb_refusal* refusal)
{
    std::unique_ptr<char, name_list_deleter> list(static_cast<char*>(std::malloc(USB_NAME_LIST_SIZE)));
    if (!list)
        return 0;
    const std::uint32_t count = plat_query_dos_device(list.get(), USB_NAME_LIST_SIZE);
    if (count == 0 || count > USB_NAME_LIST_SIZE)
        return 0;
    char vid_text[16];
    std::snprintf(vid_text, sizeof vid_text, "VID_%.4X", DEVICE_VENDOR_ID);
    std::vector<std::string> seen;
    bool busy = false;
    for (std::uint32_t pos = 0; pos < count;) {
        const void* nul = std::memchr(list.get() + pos, '\0', count - pos);
        const std::uint32_t len =
            nul ? static_cast<std::uint32_t>(static_cast<const char*>(nul) - (list.get() + pos)) : count - pos;
        const std::string name(list.get() + pos, len);
        pos += len + 1;
        if (name.find(vid_text) == std::string::npos)
            continue;
        // Every USB device node has a location; one without is not locked, nor taken.
        const std::string location = node_text(name.c_str(), PLAT_DEVNODE_LOCATION);
        if (location.empty() || std::find(seen.begin(), seen.end(), location) != seen.end())
            continue;
        seen.push_back(location);
        if (!usb_device_selected(name.c_str(), selection, product_id_of_name(name)))
            continue;
        plat_handle lock = plat_lock_take(location.c_str());
        if (lock == PLAT_INVALID_HANDLE) {
            const std::uint32_t error = plat_get_last_error();
            if (error == PLAT_ERROR_BUSY)
                busy = true;
            else
                selection->lock_error = error;
            continue;
        }
        usb_selection trial = *selection;
        trial.followed = location;
        const std::uint16_t product_id = probe_once(&trial, refusal);
        if (product_id != 0) {
            selection->followed = location;
            selection->lock = lock;
            selection->lock_error = 0;
            return product_id;
        }
        if (!trial.refused_at.empty())
            selection->refused_at = trial.refused_at;
        plat_lock_release(lock);
    }
    if (refusal && busy)
        *refusal = USB_REFUSAL_HELD;
    else if (refusal && selection->lock_error != 0 && *refusal == USB_REFUSAL_NONE)
        *refusal = USB_REFUSAL_NO_LOCK;
    return 0;
}

std::uint16_t probe_once(usb_selection* selection, usb_refusal* refusal)
{
    auto* dev = static_cast<usb_device*>(std::calloc(1, sizeof(usb_device)));
    if (!dev)
        return 0;
    dev->vendor_id = DEVICE_VENDOR_ID;
    dev->product_id = ANY_ID;
    std::string location, unbound;
    // Not there, or there but unusable without its driver: only a caller
    // that reports refusals asks which, on the last pass's own list.
    if (!usb_device_find(dev, selection, refusal, &location, refusal ? &unbound : nullptr)) {
        std::free(dev);
        if (!unbound.empty() && *refusal == USB_REFUSAL_NONE) {
            *refusal = USB_REFUSAL_NO_DRIVER;
            if (selection)
                selection->refused_at = unbound;
        }
        return 0;
    }
    // Only the first finding says where the run's controller is: a later
    // probe must never move the run to another port.
    if (usb_selection_names_controller(selection) && selection->followed.empty())
        selection->followed = location;
    const std::uint16_t result = dev->vendor_id == DEVICE_VENDOR_ID ? dev->product_id : 0;
    usb_device_close(dev);
    return result;
}

}  // namespace

std::uint16_t usb_device_probe(usb_selection* selection, usb_refusal* refusal)
{
    if (selection && !selection->lock && selection->followed.empty())
        return probe_and_lock(selection, refusal);
    return probe_once(selection, refusal);
}

void usb_selection_release(usb_selection* selection)
{
    if (!selection || !selection->lock)
        return;
    plat_lock_release(selection->lock);
    selection->lock = nullptr;
}

std::string usb_device_node_serial(const char* name) { return node_text(name, PLAT_DEVNODE_SERIAL); }

bool usb_device_selected(const char* name, const usb_selection* selection, std::uint16_t product_id)
{
    if (!usb_selection_names_controller(selection))
        return true;
    const std::string location = node_text(name, PLAT_DEVNODE_LOCATION);
    if (!selection->port.empty() && location != selection->port)
        return false;
    if (!selection->followed.empty()) {
        if (location != selection->followed)
            return false;
        // The controller's bootloader may carry no serial number or another one.
        if (!selection->has_serial || product_id == DFU_MODE_PRODUCT_ID)
            return true;
    }
    if (!selection->has_serial)
        return true;
    const std::string own = usb_device_node_serial(name);
    return (!own.empty() && instance_serial_matches(selection->serial, own.c_str())) ||
           usb_string_equal(node_text(name, PLAT_DEVNODE_PRODUCT), selection->serial);
}

std::string usb_device_serial_number(const usb_device* dev) { return usb_device_node_serial(dev->path + 4); }

bool usb_device_gone(usb_device* dev)
{
    // The language list, string 0: a real request on every platform, where
    // the device descriptor may come from what was read at enumeration.
    std::uint8_t buf[USB_DESCRIPTOR_BUFFER_SIZE] = {};
    std::uint32_t n = 0;
    if (plat_winusb_get_descriptor(dev->winusb_handle, 3, 0, 0, buf, sizeof buf, &n))
        return false;
    if (failed_transfer_error() != USB_ERROR_STALLED)
        return true;
    // A stall, or a departure some Windows versions report as one. The
    // handle holds its interface while the device is the one it opened: an
    // open of the same name is then refused as held. A name that is gone,
    // or opens (a new attach of the device), says the device left.
    plat_handle file = plat_create_file(dev->path, PLAT_GENERIC_READ | PLAT_GENERIC_WRITE, PLAT_FILE_SHARE_READ,
                                        PLAT_FILE_FLAG_OVERLAPPED);
    if (file == PLAT_INVALID_HANDLE)
        return !held_elsewhere(plat_get_last_error());
    // Where the open claims nothing (usbfs), WinUSB's own claim refuses.
    plat_winusb winusb = nullptr;
    const bool initialized = plat_winusb_initialize(file, &winusb);
    const bool held = !initialized && held_elsewhere(plat_get_last_error());
    if (initialized)
        plat_winusb_free(winusb);
    plat_close_handle(file);
    return !held;
}

std::uint16_t usb_device_vendor_id(const usb_device* dev) { return dev->vendor_id; }
std::uint16_t usb_device_product_id(const usb_device* dev) { return dev->product_id; }
std::uint16_t usb_device_bcd_device(const usb_device* dev) { return dev->bcd_device; }
usb_error usb_device_last_error(const usb_device* dev) { return dev->last_error; }

int usb_device_class_out(usb_device* dev, std::uint8_t request, std::uint16_t value,
                         const std::uint8_t* data, std::uint32_t length, std::uint32_t* sent)
{
    // The platform call takes a non-const buffer; a host-to-device transfer
    // only reads it.
    return class_transfer(dev, USB_REQUEST_TYPE_CLASS_OUT, request, value,
                          const_cast<std::uint8_t*>(data), length, length, sent);
}

int usb_device_class_in(usb_device* dev, std::uint8_t request, std::uint16_t value,
                        std::uint8_t* buffer, std::uint32_t length, std::uint32_t* received)
{
    return class_transfer(dev, USB_REQUEST_TYPE_CLASS_IN, request, value, buffer, length,
                          USB_CLASS_IN_LENGTH, received);
}

int usb_device_pipe_transfer(usb_device* dev, std::uint8_t pipe, std::uint8_t* buffer,
                             std::uint32_t length)
{
    std::uint32_t moved = 0;
    const bool ok = (pipe & 0x80) ? plat_winusb_read_pipe(dev->winusb_handle, pipe, buffer, length, &moved)
                                  : plat_winusb_write_pipe(dev->winusb_handle, pipe, buffer, length, &moved);
    if (!ok) {
        dev->last_error = failed_transfer_error();
        // The stall stays on the pipe until it is cleared; whatever the
        // device meant by it, the next exchange deserves a working pipe.
        if (dev->last_error == USB_ERROR_STALLED)
            plat_winusb_reset_pipe(dev->winusb_handle, pipe);
        return -1;
    }
    dev->last_error = USB_OK;
    if (moved > length)  // never claim more than the buffer holds
        moved = length;
    return static_cast<int>(moved);
}

int usb_device_set_pipe_timeout(usb_device* dev, std::uint8_t pipe, std::uint32_t ms)
{
    // The policy's value is a ULONG in the host's own order, as WinUSB takes it.
    return plat_winusb_set_pipe_policy(dev->winusb_handle, pipe, PLAT_PIPE_TRANSFER_TIMEOUT,
                                       sizeof ms, &ms)
               ? 0
               : -1;
}

int usb_device_find_bulk_pipes(usb_device* dev, std::uint32_t* in_pipe,
                               std::uint32_t* in_max_packet, std::uint32_t* out_pipe,
                               std::uint32_t* out_max_packet)
{
    plat_interface_descriptor iface{};
    if (!plat_winusb_query_interface_settings(dev->winusb_handle, 0, &iface))
        return -1;
    bool found_in = false, found_out = false;
    for (std::uint8_t i = 0; i < iface.num_endpoints; ++i) {
        plat_pipe_information pipe{};
        if (!plat_winusb_query_pipe(dev->winusb_handle, 0, i, &pipe))
            return -1;
        if (pipe.pipe_type != PLAT_USB_PIPE_BULK)
            continue;
        if (pipe.pipe_id & 0x80) {
            if (!found_in) {
                *in_pipe = pipe.pipe_id;
                *in_max_packet = pipe.maximum_packet_size;
                found_in = true;
            }
        } else if (!found_out) {
            *out_pipe = pipe.pipe_id;
            *out_max_packet = pipe.maximum_packet_size;
            found_out = true;
        }
    }
    return found_in && found_out ? 1 : 0;
}

void sleep_ms(std::uint32_t ms) { plat_sleep(ms); }
