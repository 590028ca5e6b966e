#include "usb/usb_list.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/platform.h"
#include "usb/ids.h"
#include "usb/usb_device_win.h"

namespace {

constexpr std::string_view USB_DEVICE_GUID = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

struct name_list_deleter {
    void operator()(char* p) const { std::free(p); }
};

std::string property(const char* name, bool usb_device, plat_devnode_property p)
{
    char text[USB_NODE_TEXT_SIZE];
    if (!plat_get_devnode_property(name, usb_device, p, text, sizeof text))
        return {};
    return text;
}

bool ends_with_nocase(std::string_view text, std::string_view tail)
{
    if (text.size() < tail.size())
        return false;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        const char a = text[text.size() - tail.size() + i], b = tail[i];
        if ((a | 0x20) != (b | 0x20))
            return false;
    }
    return true;
}

// A hexadecimal field of an ID such as USB\VID_3F1C&PID_0150&REV_0213.
std::uint16_t id_field(const std::string& id, const char* key)
{
    const std::size_t at = id.find(key);
    if (at == std::string::npos)
        return 0;
    return static_cast<std::uint16_t>(std::strtoul(id.c_str() + at + std::strlen(key), nullptr, 16));
}

usb_list_entry* entry_at(std::vector<usb_list_entry>& list, const std::string& location)
{
    for (usb_list_entry& e : list)
        if (e.location == location)
            return &e;
    return nullptr;
}

void add_devices(std::vector<usb_list_entry>& list, const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        if (name.find("VID_3F1C") == std::string::npos || !ends_with_nocase(name, USB_DEVICE_GUID))
            continue;
        const std::string location = property(name.c_str(), true, PLAT_DEVNODE_LOCATION);
        if (location.empty() || entry_at(list, location))
            continue;
        usb_list_entry e;
        e.location = location;
        const std::string hardware = property(name.c_str(), true, PLAT_DEVNODE_HARDWARE_ID);
        e.vendor_id = id_field(hardware, "VID_");
        e.product_id = id_field(hardware, "PID_");
        e.bcd_device = id_field(hardware, "REV_");
        e.serial = usb_device_node_serial(name.c_str());
        e.product = property(name.c_str(), true, PLAT_DEVNODE_PRODUCT);
        if (e.vendor_id == DEVICE_VENDOR_ID)
            list.push_back(e);
    }
}

// Which of each device's interfaces WinUSB serves, from their own nodes.
void add_winusb_interfaces(std::vector<usb_list_entry>& list, const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        if (name.find("VID_3F1C") == std::string::npos || name.rfind("USB#", 0) != 0)
            continue;
        usb_list_entry* e = entry_at(list, property(name.c_str(), true, PLAT_DEVNODE_LOCATION));
        if (!e || property(name.c_str(), false, PLAT_DEVNODE_SERVICE) != "WinUSB")
            continue;
        const std::string compatible = property(name.c_str(), false, PLAT_DEVNODE_COMPATIBLE_ID);
        if (compatible.find("Class_FE&SubClass_01") != std::string::npos)
            e->dfu_on_winusb = true;
        else if (compatible.find("Class_FF") != std::string::npos)
            e->bulk_on_winusb = true;
    }
}

// The vendor collections. HID handles are opened without access, which
// reads a collection's attributes and capabilities and nothing else: it
// takes nothing from anyone and needs no permission on the device.
void add_vendor_hid(std::vector<usb_list_entry>& list)
{
    plat_devinfo devs = plat_setupdi_get_hid_class_devs();
    if (!devs)
        return;
    for (std::uint32_t index = 0; index < 4096; ++index) {
        plat_device_interface iface{};
        if (!plat_setupdi_enum_device_interfaces(devs, index, &iface)) {
            if (plat_get_last_error() == PLAT_ERROR_NO_MORE_ITEMS)
                break;
            continue;
        }
        std::uint32_t size = 0;
        plat_setupdi_get_device_interface_detail(devs, &iface, nullptr, 0, &size);
        if (size == 0 || size > 4096)
            continue;
        std::string path(size, '\0');
        if (!plat_setupdi_get_device_interface_detail(devs, &iface, path.data(), size, nullptr))
            continue;
        path.resize(std::strlen(path.c_str()));
        usb_list_entry* e = entry_at(list, property(path.c_str(), true, PLAT_DEVNODE_LOCATION));
        if (!e || e->vendor_hid)
            continue;
        plat_handle h = plat_create_file(path.c_str(), 0, PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE,
                                         PLAT_FILE_FLAG_OVERLAPPED);
        if (h == PLAT_INVALID_HANDLE)
            continue;
        plat_preparsed parsed = nullptr;
        if (plat_hidd_get_preparsed_data(h, &parsed)) {
            plat_hid_caps caps{};
            if (plat_hidp_get_caps(parsed, &caps) == PLAT_HIDP_STATUS_SUCCESS && caps.usage_page == VENDOR_USAGE_PAGE &&
                caps.usage == VENDOR_USAGE)
                e->vendor_hid = true;
            plat_hidd_free_preparsed_data(parsed);
        }
        plat_close_handle(h);
    }
    plat_setupdi_destroy_device_info_list(devs);
}

}  // namespace

std::vector<usb_list_entry> usb_list_controllers()
{
    std::vector<usb_list_entry> list;
    std::unique_ptr<char, name_list_deleter> buffer(static_cast<char*>(std::malloc(USB_NAME_LIST_SIZE)));
    if (!buffer)
        return list;
    const std::uint32_t count = plat_query_dos_device(buffer.get(), USB_NAME_LIST_SIZE);
    std::vector<std::string> names;
    for (std::uint32_t pos = 0; pos < count && count <= USB_NAME_LIST_SIZE;) {
        const void* nul = std::memchr(buffer.get() + pos, '\0', count - pos);
        const std::uint32_t len =
            nul ? static_cast<std::uint32_t>(static_cast<const char*>(nul) - (buffer.get() + pos)) : count - pos;
        if (len)
            names.emplace_back(buffer.get() + pos, len);
        pos += len + 1;
    }
    add_devices(list, names);
    add_winusb_interfaces(list, names);
    add_vendor_hid(list);
    return list;
}
