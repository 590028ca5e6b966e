#include "usb/usbhid_device_win.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "usb/usb_device_win.h"

namespace {

// The vendor collection test of one opened interface.
bool is_vendor_collection(plat_handle handle, std::int32_t* feature_length)
{
    plat_preparsed parsed = nullptr;
    if (!plat_hidd_get_preparsed_data(handle, &parsed))
        return false;
    plat_hid_caps caps{};
    const bool ok = plat_hidp_get_caps(parsed, &caps) == PLAT_HIDP_STATUS_SUCCESS &&
                    caps.usage_page == VENDOR_USAGE_PAGE && caps.usage == VENDOR_USAGE;
    plat_hidd_free_preparsed_data(parsed);
    if (ok)
        *feature_length = caps.feature_report_byte_length;
    return ok;
}

// Whether an interface's IDs are the ones asked for.
bool ids_match(const usbhid_device* dev, const plat_hid_attributes& attributes)
{
    return (dev->vendor_id == ANY_ID || attributes.vendor_id == dev->vendor_id) &&
           (dev->product_id == ANY_ID || attributes.product_id == dev->product_id);
}

// Whether a collection whose open for reading and writing was refused is
// the vendor one of the device asked for: an open without access reads its
// attributes and capabilities wherever Windows refuses reading (CreateFileA;
// "Top-level collections opened by Windows for system use").
bool refused_vendor_collection(const usbhid_device* dev, const char* path)
{
    plat_handle handle = plat_create_file(path, 0, PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE,
                                          PLAT_FILE_FLAG_OVERLAPPED);
    if (handle == PLAT_INVALID_HANDLE)
        return false;
    plat_hid_attributes attributes{};
    std::int32_t feature_length = 0;
    const bool vendor = plat_hidd_get_attributes(handle, &attributes) && ids_match(dev, attributes) &&
                        is_vendor_collection(handle, &feature_length);
    plat_close_handle(handle);
    return vendor;
}

// A collection the system refused to the run's user counts when it is the
// vendor collection of the device the run looks for (its own, when it
// names one); any other refused collection is none of the run's business.
// Which collection it is, a handle without access tells: it reads a
// collection's attributes and capabilities, and needs no permission.
void note_refusal(const usbhid_device* dev, const char* path, const usb_selection* selection, usb_refusal* seen)
{
    if (plat_get_last_error() != PLAT_ERROR_PRIVILEGE_NOT_HELD)
        return;
    plat_handle handle = plat_create_file(path, 0, PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE,
                                          PLAT_FILE_FLAG_OVERLAPPED);
    if (handle == PLAT_INVALID_HANDLE)
        return;
    plat_hid_attributes attributes{};
    std::int32_t feature_length = 0;
    const std::uint16_t vendor_id = dev->vendor_id == ANY_ID ? DEVICE_VENDOR_ID : dev->vendor_id;
    const bool wanted = plat_hidd_get_attributes(handle, &attributes) && attributes.vendor_id == vendor_id &&
                        (dev->product_id == ANY_ID || attributes.product_id == dev->product_id) &&
                        is_vendor_collection(handle, &feature_length);
    plat_close_handle(handle);
    if (wanted && (!usb_selection_names_controller(selection) || usb_device_selected(path, selection, ANY_ID)))
        *seen = USB_REFUSAL_PERMISSION;
}

bool try_interface(usbhid_device* dev, plat_devinfo list, const plat_device_interface* iface,
                   const usb_selection* selection, usb_refusal* seen)
{
    std::uint32_t size = 0;
    plat_setupdi_get_device_interface_detail(list, iface, nullptr, 0, &size);
    if (size == 0)
        return false;
    char* path = static_cast<char*>(std::calloc(1, size));
    if (!path)
        return false;
    if (!plat_setupdi_get_device_interface_detail(list, iface, path, size, nullptr)) {
        std::free(path);
        return false;
    }
    path[size - 1] = '\0';
    // A run that names its controller judges it by its device node, as the
    // WinUSB opens do, so a serial number has one source.
    const bool by_node = usb_selection_names_controller(selection);
    if (by_node && !usb_device_selected(path, selection, ANY_ID)) {
        std::free(path);
        return false;
    }
    plat_handle handle = plat_create_file(path, PLAT_GENERIC_READ | PLAT_GENERIC_WRITE,
                                          PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE,
                                          PLAT_FILE_FLAG_OVERLAPPED);
    if (handle == PLAT_INVALID_HANDLE) {
        const std::uint32_t error = plat_get_last_error();
        if (error == PLAT_ERROR_PRIVILEGE_NOT_HELD) {
            note_refusal(dev, path, selection, seen);
        } else if (usb_selection_names_controller(selection) && usb_error_held(error) &&
                   refused_vendor_collection(dev, path) && seen) {
            // Held, if it is the run's vendor collection that refuses:
            // Windows refuses the collections it holds itself (a
            // touchscreen, a mouse) just so, and those say nothing of the
            // run's. Looked into whenever the run names its controller, so
            // every search makes the same calls.
            *seen = USB_REFUSAL_HELD;
        }
    }
    std::free(path);
    if (handle == PLAT_INVALID_HANDLE)
        return false;

    plat_hid_attributes attributes{};
    std::int32_t feature_length = 0;
    // An interface whose attributes cannot be read cannot be matched.
    const bool match = plat_hidd_get_attributes(handle, &attributes) && ids_match(dev, attributes) &&
                       is_vendor_collection(handle, &feature_length);
    if (!match) {
        plat_close_handle(handle);
        return false;
    }
    dev->handle = handle;
    dev->vendor_id = attributes.vendor_id;
    dev->product_id = attributes.product_id;
    dev->feature_length = feature_length;
    return true;
}

// Calls `each` with every HID path the system lists, until it returns true.
// True when the walk saw the whole list (or was stopped), false when the
// list could not be had or kept failing.
template <typename Fn>
bool walk_hid_paths(Fn each)
{
    plat_devinfo list = plat_setupdi_get_hid_class_devs();
    if (!list)
        return false;
    std::uint32_t errors = 0;
    bool whole = true;
    for (std::uint32_t index = 0;; ++index) {
        plat_device_interface iface{};
        if (!plat_setupdi_enum_device_interfaces(list, index, &iface)) {
            // Any failure but the end of the list skips one index; a list
            // that keeps failing is given up rather than walked for ever.
            if (plat_get_last_error() == PLAT_ERROR_NO_MORE_ITEMS)
                break;
            if (++errors >= USBHID_MAX_ENUM_ERRORS) {
                whole = false;
                break;
            }
            continue;
        }
        if (each(list, &iface))
            break;
    }
    plat_setupdi_destroy_device_info_list(list);
    return whole;
}

std::string node_text(const char* name, plat_devnode_property property)
{
    char text[USB_NODE_TEXT_SIZE];
    return plat_get_devnode_property(name, true, property, text, sizeof text) ? text : "";
}

// Whether a HID interface of the wanted device has no collection listed
// yet: the device's interface names (compatible ID of the HID class)
// against the devices the listed collections belong to.
bool collections_pending(const usbhid_device* dev, const usb_selection* selection)
{
    std::vector<std::string> listed;
    const bool whole = walk_hid_paths([&](plat_devinfo list, const plat_device_interface* iface) {
        std::uint32_t size = 0;
        plat_setupdi_get_device_interface_detail(list, iface, nullptr, 0, &size);
        std::string path(size, '\0');
        if (size && plat_setupdi_get_device_interface_detail(list, iface, path.data(), size, nullptr))
            listed.push_back(node_text(path.c_str(), PLAT_DEVNODE_LOCATION));
        return false;
    });
    if (!whole)
        return false;
    std::vector<char> names(USB_NAME_LIST_SIZE);
    const std::uint32_t count = plat_query_dos_device(names.data(), USB_NAME_LIST_SIZE);
    char vid[16], pid[16];
    std::snprintf(vid, sizeof vid, "VID_%.4X", dev->vendor_id == ANY_ID ? DEVICE_VENDOR_ID : dev->vendor_id);
    std::snprintf(pid, sizeof pid, "PID_%.4X", dev->product_id);
    for (std::uint32_t pos = 0; count <= USB_NAME_LIST_SIZE && pos < count;) {
        const std::string name(names.data() + pos, strnlen(names.data() + pos, count - pos));
        pos += static_cast<std::uint32_t>(name.size()) + 1;
        if (name.find(vid) == std::string::npos || name.find("&MI_") == std::string::npos ||
            (dev->product_id != ANY_ID && name.find(pid) == std::string::npos))
            continue;
        char compatible[USB_NODE_TEXT_SIZE];
        if (!plat_get_devnode_property(name.c_str(), false, PLAT_DEVNODE_COMPATIBLE_ID, compatible, sizeof compatible) ||
            !std::strstr(compatible, "Class_03"))
            continue;
        if (usb_selection_names_controller(selection) && !usb_device_selected(name.c_str(), selection, ANY_ID))
            continue;
        const std::string location = node_text(name.c_str(), PLAT_DEVNODE_LOCATION);
        if (std::find(listed.begin(), listed.end(), location) == listed.end())
            return true;
    }
    return false;
}

// One look at every listed collection; *whole: whether it saw the whole list.
bool find_collection(usbhid_device* dev, const usb_selection* selection, usb_refusal* seen, bool* whole)
{
    bool found = false;
    *whole = walk_hid_paths([&](plat_devinfo list, const plat_device_interface* iface) {
        found = try_interface(dev, list, iface, selection, seen);
        return found;
    });
    return found;
}

// Worth another look: the system refused a collection of the device, or a
// HID interface of it has none listed yet (only a whole list can show that).
bool worth_asking_again(const usbhid_device* dev, const usb_selection* selection, usb_refusal seen, bool whole)
{
    return seen == USB_REFUSAL_PERMISSION || (whole && collections_pending(dev, selection));
}

}  // namespace

usbhid_device* usbhid_device_open(std::uint16_t vendor_id, std::uint16_t product_id,
                                  const usb_selection* selection, usb_refusal* refusal)
{
    auto* dev = static_cast<usbhid_device*>(std::calloc(1, sizeof(usbhid_device)));
    if (!dev)
        return nullptr;
    dev->vendor_id = vendor_id;
    dev->product_id = product_id;

    usb_refusal seen = USB_REFUSAL_NONE;
    bool whole = true;
    bool found = find_collection(dev, selection, &seen, &whole);
    if (!found && worth_asking_again(dev, selection, seen, whole)) {
        const std::uint64_t deadline = plat_tick_count_ms() + USBHID_ARRIVAL_MS;
        do {
            plat_sleep(USB_ACCESS_RETRY_MS);
            seen = USB_REFUSAL_NONE;
            found = find_collection(dev, selection, &seen, &whole);
        } while (!found && plat_tick_count_ms() < deadline && worth_asking_again(dev, selection, seen, whole));
    }
    if (seen != USB_REFUSAL_NONE && refusal)
        *refusal = seen;
    if (!found) {
        std::free(dev);
        return nullptr;
    }
    return dev;
}

void usbhid_device_close(usbhid_device* dev)
{
    if (!dev)
        return;
    if (dev->handle)
        plat_close_handle(dev->handle);
    dev->handle = nullptr;
    std::free(dev);
}

std::int32_t usbhid_device_feature_length(const usbhid_device* dev)
{
    return dev ? dev->feature_length : -1;
}

int usbhid_device_get_feature(usbhid_device* dev, std::uint8_t* buffer)
{
    if (!dev || dev->feature_length <= 0)
        return -1;
    return plat_hidd_get_feature(dev->handle, buffer, static_cast<std::uint32_t>(dev->feature_length))
               ? dev->feature_length
               : -1;
}

int usbhid_device_set_feature(usbhid_device* dev, const std::uint8_t* buffer)
{
    if (!dev || dev->feature_length <= 0)
        return -1;
    return plat_hidd_set_feature(dev->handle, buffer, static_cast<std::uint32_t>(dev->feature_length))
               ? dev->feature_length
               : -1;
}
