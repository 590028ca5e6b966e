#include "sim/sim_bus.h"

#include <cctype>
#include <strings.h>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/platform.h"
#include "sim/sim_bus_internal.h"

namespace {

sim_state g_state;

std::uint64_t steady_us()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

// Device interface classes, as the names carry them: the hub driver's USB
// device class (GUID_DEVINTERFACE_USB_DEVICE), the class flash-tool.inf has
// WinUSB register for the interfaces it binds (its DeviceInterfaceGUIDs:
// Microsoft's "WinUSB (Winusb.sys) installation for developers";
// platform/win32/flash-tool.inf), the HID class (GUID_DEVINTERFACE_HID), and
// the class of some other vendor's driver.
const char* const GUID_USB_DEVICE = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
const char* const GUID_WINUSB = "{a15db00d-b7f5-4de0-97e7-cb9acbcc0005}";
const char* const GUID_HID = "{4d1e55b2-f16f-11cf-88cb-001111000030}";
const char* const GUID_OTHER_DRIVER = "{6a4f3e20-91c2-4b7d-8e55-0c9f2d7a3b61}";

std::string vid_pid(const sim_identity& id, const char* vid_fmt)
{
    char text[40];
    std::snprintf(text, sizeof text, vid_fmt, id.vendor_id, id.product_id);
    return text;
}

// Whether Windows takes this serial number for the instance ID. Characters
// at or below 0x20, above 0x7F, and ',' are illegal in an ID
// ("IRP_MN_QUERY_ID"), an instance ID may hold no '\' ("Instance IDs"), and
// the device ID, '\' and the instance ID must stay below MAX_DEVICE_ID_LEN
// (200) characters; otherwise the hub driver makes an ID up from the port.
bool windows_takes_serial(const std::string& serial)
{
    constexpr std::size_t DEVICE_ID_LENGTH = sizeof "USB\\VID_3F1C&PID_0150" - 1;
    if (serial.empty() || DEVICE_ID_LENGTH + 1 + serial.size() >= 200)
        return false;
    for (const char c : serial) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u > 0x7F || c == ',' || c == '\\')
            return false;
    }
    return true;
}

// Windows keeps a device's serial number as its instance ID, upper-cased
// ("Device instance IDs"); without one it makes one up from the port.
std::string instance_of(const sim_device_slot& d)
{
    if (windows_takes_serial(d.identity.serial)) {
        std::string upper = d.identity.serial;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return upper;
    }
    char text[32];
    std::snprintf(text, sizeof text, "5&2c1f7a%02x&0&%d", d.port & 0xFF, d.port);
    return text;
}

std::string child_instance(const sim_device_slot& d, int iface)
{
    char text[40];
    std::snprintf(text, sizeof text, "7&1b3d%04x&0&%04d", (d.port * 37) & 0xFFFF, iface);
    return text;
}

// A HID collection's instance: the HID class numbers its collections.
std::string collection_instance(const sim_device_slot& d, int iface, int collection)
{
    char text[40];
    std::snprintf(text, sizeof text, "8&2e4f%04x&0&%04d", (d.port * 53 + iface) & 0xFFFF, collection);
    return text;
}

std::string usb_ids(const sim_identity& id, const char* extra)
{
    char text[48];
    std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X%s", id.vendor_id, id.product_id, extra);
    return text;
}

}  // namespace

bool sim_peer::control(int, std::uint8_t, const std::uint8_t*, std::uint8_t*, std::uint32_t,
                       std::uint32_t* done, std::uint32_t* error)
{
    *done = 0;
    *error = PLAT_ERROR_GEN_FAILURE;  // a stall
    return false;
}

bool sim_peer::bulk(int, std::uint8_t, std::uint8_t, std::uint8_t*, std::uint32_t,
                    std::uint32_t* done, std::uint32_t* error)
{
    *done = 0;
    *error = PLAT_ERROR_SEM_TIMEOUT;
    return false;
}

bool sim_peer::get_feature(int, std::uint8_t, std::uint8_t*, std::uint32_t) { return false; }
bool sim_peer::set_feature(int, std::uint8_t, const std::uint8_t*, std::uint32_t) { return false; }
bool sim_peer::answers_descriptors() const { return false; }
bool sim_peer::descriptor(int, std::uint8_t, std::uint8_t, std::uint8_t*, std::uint32_t,
                          std::uint32_t* done, std::uint32_t* error)
{
    *done = 0;
    *error = PLAT_ERROR_GEN_FAILURE;
    return false;
}

bool sim_peer::port_reset(int) { return true; }

sim_state& sim_bus_state() { return g_state; }

bool sim_collection_held_by_windows(const sim_collection& c)
{
    // Microsoft's "Top-level collections opened by Windows for system use":
    // the collections it opens with exclusive access.
    if (c.usage_page == 0x0001)
        return c.usage == 0x0001 || c.usage == 0x0002 || c.usage == 0x0006 || c.usage == 0x0007;
    if (c.usage_page == 0x000D)
        return c.usage == 0x0001 || c.usage == 0x0002 || c.usage == 0x0004 || c.usage == 0x0005;
    return false;
}

bool sim_bus_set_removal_error(std::uint32_t error)
{
    if (error != PLAT_ERROR_BAD_COMMAND && error != PLAT_ERROR_GEN_FAILURE && error != PLAT_ERROR_NO_SUCH_DEVICE &&
        error != PLAT_ERROR_DEVICE_NOT_CONNECTED)
        return false;
    g_state.removal_error = error;
    return true;
}

std::uint32_t sim_bus_removal_error() { return g_state.removal_error; }

void sim_bus_reset()
{
    backend_handles_clear(&g_state.objects);
    g_state = sim_state{};
    g_state.realtime_start_us = steady_us();
}

int sim_bus_add_device(const sim_identity& identity, sim_peer* peer)
{
    sim_device_slot d;
    d.identity = identity;
    d.peer = peer;
    d.attached = true;
    d.generation = 1;
    d.port = static_cast<int>(g_state.devices.size()) + 1;
    g_state.devices.push_back(d);
    const int id = static_cast<int>(g_state.devices.size()) - 1;
    g_state.list.push_back(sim_list_entry{id, {}});
    ++g_state.version;
    return id;
}

void sim_bus_add_name(const std::string& name)
{
    g_state.list.push_back(sim_list_entry{-1, name});
    ++g_state.version;
}

void sim_bus_detach(int device)
{
    sim_device_slot& d = g_state.devices.at(static_cast<std::size_t>(device));
    d.attached = false;
    d.pending = false;
    d.leaving = false;
    ++g_state.version;
}

void sim_bus_detach_after(int device, std::uint32_t linger_ms, bool back, const sim_identity& identity,
                          std::uint32_t delay_ms)
{
    sim_device_slot& d = g_state.devices.at(static_cast<std::size_t>(device));
    d.leaving = true;
    d.leave_at_us = sim_bus_now_us() + std::uint64_t{linger_ms} * 1000;
    d.leave_then_back = back;
    d.pending_identity = identity;
    d.leave_back_us = std::uint64_t{delay_ms} * 1000;
    sim_bus_tick();
}

void sim_bus_attach_after(int device, const sim_identity& identity, std::uint32_t delay_ms)
{
    sim_device_slot& d = g_state.devices.at(static_cast<std::size_t>(device));
    d.leaving = false;
    d.pending = true;
    d.return_by_calls = false;
    d.pending_identity = identity;
    d.return_at_us = sim_bus_now_us() + std::uint64_t{delay_ms} * 1000;
    sim_bus_tick();
}

void sim_bus_attach_after_calls(int device, const sim_identity& identity, sim_call call,
                                std::uint32_t count)
{
    sim_device_slot& d = g_state.devices.at(static_cast<std::size_t>(device));
    d.pending = true;
    d.return_by_calls = true;
    d.pending_identity = identity;
    d.return_call = call;
    d.return_at_count = g_state.counts[call] + count;
}

void sim_bus_set_port(int device, int port)
{
    g_state.devices.at(static_cast<std::size_t>(device)).port = port;
    ++g_state.version;
}

std::string sim_bus_location(int device)
{
    return "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(" +
           std::to_string(g_state.devices.at(static_cast<std::size_t>(device)).port) + ")";
}

const sim_collection* sim_bus_target_collection(const sim_name_target& target)
{
    if (!target.hid || target.device < 0 || target.collection < 0)
        return nullptr;
    const sim_identity& id = g_state.devices[static_cast<std::size_t>(target.device)].identity;
    if (target.iface < 0 || static_cast<std::size_t>(target.iface) >= id.interfaces.size())
        return nullptr;
    const sim_interface& i = id.interfaces[static_cast<std::size_t>(target.iface)];
    return static_cast<std::size_t>(target.collection) < i.collections.size()
               ? &i.collections[static_cast<std::size_t>(target.collection)]
               : nullptr;
}

std::uint32_t sim_bus_devnode_property(const sim_name_target& target, sim_node node, int property,
                                       std::string* out)
{
    if (target.device < 0)
        return PLAT_ERROR_NOT_FOUND;  // a volume or a port: no USB properties
    const sim_device_slot& d = g_state.devices[static_cast<std::size_t>(target.device)];
    if (!d.attached)
        return PLAT_ERROR_FILE_NOT_FOUND;
    const sim_identity& id = d.identity;
    // Which node: the USB device itself, a composite device's interface, or
    // a HID collection. A device with one interface is that interface's node.
    const bool composite = id.interfaces.size() > 1;
    const sim_interface* iface = target.iface >= 0 && static_cast<std::size_t>(target.iface) < id.interfaces.size()
                                     ? &id.interfaces[static_cast<std::size_t>(target.iface)]
                                     : nullptr;
    const bool collection_node = node == SIM_NODE_NAMED && target.hid;
    const bool device_node = node == SIM_NODE_USB_DEVICE || (!collection_node && (!iface || !composite));
    char mi[16] = "";
    if (iface && composite)
        std::snprintf(mi, sizeof mi, "&MI_%02u", iface->number);
    char col[32] = "";
    if (collection_node && iface && iface->collections.size() > 1)
        std::snprintf(col, sizeof col, "&Col%02u", static_cast<unsigned>(target.collection + 1) & 0xFF);
    switch (property) {
    case PLAT_DEVNODE_INSTANCE_ID:
        if (device_node) {
            *out = usb_ids(id, "") + "\\" + instance_of(d);
        } else if (collection_node) {
            std::string upper = col;
            for (char& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            *out = "HID" + usb_ids(id, mi).substr(3) + upper + "\\" +
                   collection_instance(d, target.iface, target.collection);
        } else {
            *out = usb_ids(id, mi) + "\\" + child_instance(d, target.iface);
        }
        return 0;
    case PLAT_DEVNODE_LOCATION:
        *out = sim_bus_location(target.device);
        if (!device_node && iface)
            *out += "#USBMI(" + std::to_string(iface->number) + ")";
        return 0;
    case PLAT_DEVNODE_PRODUCT:
        if (id.product.empty())
            return PLAT_ERROR_NOT_FOUND;
        *out = id.product;
        return 0;
    case PLAT_DEVNODE_SERIAL:
        // The USB device's instance ID, when Windows made it of the serial.
        if (!windows_takes_serial(id.serial))
            return PLAT_ERROR_NOT_FOUND;
        *out = instance_of(d);
        return 0;
    case PLAT_DEVNODE_HARDWARE_ID: {
        char rev[16];
        std::snprintf(rev, sizeof rev, "&REV_%04X", id.bcd_device);
        *out = device_node ? usb_ids(id, rev) : collection_node ? "HID" + usb_ids(id, mi).substr(3) + col
                                                                : usb_ids(id, mi);
        return 0;
    }
    case PLAT_DEVNODE_COMPATIBLE_ID:
        if (device_node && composite) {
            *out = "USB\\COMPOSITE";
        } else if (collection_node) {
            *out = "HID_DEVICE";
        } else if (iface) {
            char text[48];
            std::snprintf(text, sizeof text, "USB\\Class_%02X&SubClass_%02X&Prot_%02X", iface->iface_class,
                          iface->iface_subclass, iface->iface_protocol);
            *out = text;
        } else {
            return PLAT_ERROR_NOT_FOUND;
        }
        return 0;
    case PLAT_DEVNODE_SERVICE:
        // A node without a driver has no service; the service of a HID
        // collection's own node is not modelled (the program reads none).
        if (device_node && composite)
            *out = "usbccgp";
        else if (collection_node || !iface || iface->driver == SIM_DRIVER_NONE)
            return PLAT_ERROR_NOT_FOUND;
        else
            *out = iface->driver == SIM_DRIVER_HID      ? "HidUsb"
                   : iface->driver == SIM_DRIVER_WINUSB ? "WinUSB"
                                                        : "vendordrv";
        return 0;
    default:
        return PLAT_ERROR_INVALID_PARAMETER;
    }
}

bool sim_bus_attached(int device)
{
    sim_bus_tick();
    return g_state.devices.at(static_cast<std::size_t>(device)).attached;
}

bool sim_bus_port_reset(int device)
{
    if (!sim_bus_attached(device))
        return false;
    sim_device_slot& d = g_state.devices.at(static_cast<std::size_t>(device));
    return d.peer ? d.peer->port_reset(device) : true;
}

const sim_identity& sim_bus_identity(int device)
{
    return g_state.devices.at(static_cast<std::size_t>(device)).identity;
}

void sim_bus_tick()
{
    const std::uint64_t now = sim_bus_now_us();
    for (sim_device_slot& d : g_state.devices) {
        if (d.leaving && now >= d.leave_at_us) {
            d.leaving = false;
            d.attached = false;
            ++g_state.version;
            if (d.leave_then_back) {
                d.pending = true;
                d.return_by_calls = false;
                d.return_at_us = d.leave_at_us + d.leave_back_us;
            }
        }
        const bool due = d.return_by_calls ? g_state.counts[d.return_call] >= d.return_at_count
                                           : now >= d.return_at_us;
        if (d.pending && due) {
            d.pending = false;
            d.attached = true;
            d.identity = d.pending_identity;
            d.halted_pipes.clear();
            ++d.generation;
            ++g_state.version;
        }
    }
}

const sim_name_table& sim_bus_name_table()
{
    sim_bus_tick();
    if (g_state.table_version == g_state.version)
        return g_state.table;
    g_state.table = sim_name_table{};
    g_state.table_version = g_state.version;
    auto add = [](std::string name, sim_name_target t) {
        g_state.table.names.push_back(std::move(name));
        g_state.table.targets.push_back(t);
    };
    for (const sim_list_entry& e : g_state.list) {
        if (e.device < 0) {
            add(e.name, sim_name_target{});
            continue;
        }
        const sim_device_slot& d = g_state.devices[static_cast<std::size_t>(e.device)];
        if (!d.attached)
            continue;
        const std::string ids = vid_pid(d.identity, "VID_%04X&PID_%04X");
        const auto& ifs = d.identity.interfaces;
        const bool composite = ifs.size() > 1;
        // The device itself, as the hub driver registers every USB device.
        add("USB#" + ids + "#" + instance_of(d) + "#" + GUID_USB_DEVICE, {e.device, composite ? -1 : 0, false});
        for (std::size_t i = 0; i < ifs.size(); ++i) {
            const int index = static_cast<int>(i);
            char mi[16] = "";
            if (composite)
                std::snprintf(mi, sizeof mi, "&MI_%02u", ifs[i].number);
            const std::string node = composite ? child_instance(d, index) : instance_of(d);
            // Each driver registers its own interface class; an interface
            // without a driver registers none.
            switch (ifs[i].driver) {
            case SIM_DRIVER_WINUSB:
                add("USB#" + ids + mi + "#" + node + "#" + GUID_WINUSB, {e.device, index, false});
                break;
            case SIM_DRIVER_OTHER:
                add("USB#" + ids + mi + "#" + node + "#" + GUID_OTHER_DRIVER, {e.device, index, false});
                break;
            case SIM_DRIVER_NONE:
                break;
            case SIM_DRIVER_HID: {
                // One HID device per top-level collection; with several,
                // each name carries its number ("HID Collections").
                const auto& cols = ifs[i].collections;
                for (std::size_t c = 0; c < cols.size(); ++c) {
                    char col[32] = "";
                    if (cols.size() > 1)
                        std::snprintf(col, sizeof col, "&Col%02u", static_cast<unsigned>(c + 1) & 0xFF);
                    add("HID#" + ids + mi + col + "#" + collection_instance(d, index, static_cast<int>(c)) + "#" +
                            GUID_HID,
                        {e.device, index, true, static_cast<int>(c)});
                }
                break;
            }
            }
        }
    }
    return g_state.table;
}

std::vector<std::string> sim_bus_hid_paths()
{
    const sim_name_table& table = sim_bus_name_table();
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < table.names.size(); ++i) {
        if (!table.targets[i].hid)
            continue;
        std::string path = "\\\\?\\" + table.names[i];
        for (char& c : path)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        paths.push_back(path);
    }
    return paths;
}

std::vector<std::string> sim_bus_names() { return sim_bus_name_table().names; }

void sim_bus_add_fault(const sim_fault& fault) { g_state.faults.push_back(fault); }

std::uint32_t sim_bus_call_count(sim_call call) { return g_state.counts[call]; }

void sim_bus_set_recorder(std::function<void(const sim_transfer_record&)> recorder)
{
    g_state.recorder = std::move(recorder);
}

bool sim_occurrence_picked(std::uint32_t nth, std::uint32_t times, std::uint32_t k)
{
    return k >= nth && (times == 0 || k - nth < times);
}

bool sim_bus_fault_for(sim_call call, sim_fault* out)
{
    const std::uint32_t n = ++g_state.counts[call];
    for (const sim_fault& f : g_state.faults) {
        if (f.call == call && sim_occurrence_picked(f.nth, f.times, n)) {
            *out = f;
            return true;
        }
    }
    return false;
}

bool sim_bus_has_fault(sim_call call)
{
    for (const sim_fault& f : g_state.faults)
        if (f.call == call)
            return true;
    return false;
}

void sim_bus_record(sim_call call, bool ok, std::uint32_t length, std::uint32_t done)
{
    if (g_state.recorder)
        g_state.recorder(sim_transfer_record{call, sim_bus_now_us(), ok, length, done});
}

void sim_bus_set_realtime(bool on)
{
    g_state.realtime = on;
    g_state.realtime_start_us = steady_us() - g_state.clock_us;
}

std::uint64_t sim_bus_now_us()
{
    if (g_state.realtime)
        return steady_us() - g_state.realtime_start_us;
    return g_state.clock_us;
}

void sim_bus_advance_us(std::uint64_t us)
{
    if (g_state.realtime)
        std::this_thread::sleep_for(std::chrono::microseconds(us));
    else
        g_state.clock_us += us;
}

void sim_bus_charge_transfer(std::uint32_t bytes)
{
    // About USB full speed: a frame's worth of overhead plus ~1 MB/s.
    if (!g_state.realtime)
        g_state.clock_us += 125 + bytes;
}

const std::vector<std::uint32_t>& sim_bus_sleeps() { return g_state.sleeps; }

std::uint32_t sim_bus_console_mode() { return g_state.console_mode; }
void sim_bus_set_console_mode(std::uint32_t mode) { g_state.console_mode = mode; }

int sim_bus_open_objects() { return static_cast<int>(g_state.objects.open.size()); }

// --- for the beds -------------------------------------------------------------

namespace {

sim_device_slot& slot(int device) { return g_state.devices.at(static_cast<std::size_t>(device)); }

}  // namespace

int sim_bus_device_count() { return static_cast<int>(g_state.devices.size()); }
std::uint32_t sim_bus_generation(int device) { return slot(device).generation; }
int sim_bus_port(int device) { return slot(device).port; }
sim_peer* sim_bus_peer(int device) { return slot(device).peer; }

bool sim_bus_pipe_transfer(int device, std::uint8_t iface, std::uint8_t pipe, std::uint8_t* data,
                           std::uint32_t length, std::uint32_t* done, std::uint32_t* error)
{
    sim_device_slot& d = slot(device);
    *done = 0;
    *error = PLAT_ERROR_GEN_FAILURE;
    // A stalled endpoint answers every transfer with STALL until it is reset.
    if (d.halted_pipes.count(pipe))
        return false;
    if (d.peer && d.peer->bulk(device, iface, pipe, data, length, done, error))
        return true;
    if (*error == PLAT_ERROR_GEN_FAILURE)
        d.halted_pipes.insert(pipe);
    return false;
}

void sim_bus_clear_halt(int device, std::uint8_t pipe) { slot(device).halted_pipes.erase(pipe); }

int sim_bus_name_device(const std::string& name)
{
    const sim_name_table& table = sim_bus_name_table();
    for (std::size_t i = 0; i < table.names.size(); ++i)
        if (table.names[i] == name)
            return table.targets[i].device;
    return -1;
}

plat_handle sim_bus_open_name(const std::string& name)
{
    const sim_name_table& table = sim_bus_name_table();
    for (std::size_t i = 0; i < table.names.size(); ++i) {
        if (table.names[i] != name || table.targets[i].device < 0)
            continue;
        sim_object* o = backend_handle_new(&g_state.objects, SIM_OBJECT_FILE);
        o->target = table.targets[i];
        o->generation = slot(table.targets[i].device).generation;
        return o;
    }
    return nullptr;
}

namespace {

const sim_name_target* target_of_name(const std::string& name)
{
    const sim_name_table& table = sim_bus_name_table();
    for (std::size_t i = 0; i < table.names.size(); ++i)
        if (strcasecmp(table.names[i].c_str(), name.c_str()) == 0)
            return &table.targets[i];
    return nullptr;
}

}  // namespace

std::uint32_t sim_bus_node_property(const std::string& name, sim_node node, int property, std::string* out)
{
    const sim_name_target* t = target_of_name(name);
    if (!t)
        return PLAT_ERROR_FILE_NOT_FOUND;
    // A name that is not a HID collection has no interface node of its own above it.
    return sim_bus_devnode_property(*t, node == SIM_NODE_INTERFACE && !t->hid ? SIM_NODE_NAMED : node, property, out);
}

bool sim_bus_node_parent(const std::string& name, sim_node node, sim_node* parent)
{
    const sim_name_target* t = target_of_name(name);
    if (!t || t->device < 0 || !slot(t->device).attached)
        return false;
    const bool composite = slot(t->device).identity.interfaces.size() > 1;
    if (node == SIM_NODE_NAMED && t->hid) {
        *parent = composite ? SIM_NODE_INTERFACE : SIM_NODE_USB_DEVICE;
        return true;
    }
    if ((node == SIM_NODE_NAMED && t->iface >= 0 && composite) || node == SIM_NODE_INTERFACE) {
        *parent = SIM_NODE_USB_DEVICE;
        return true;
    }
    return false;  // the USB device: no hubs above it here
}

bool sim_bus_name_refuses_access(const std::string& name)
{
    const sim_name_target* t = target_of_name(name);
    if (!t || t->device < 0)
        return false;
    if (const sim_collection* c = sim_bus_target_collection(*t))
        if (sim_collection_held_by_windows(*c))
            return true;
    const sim_identity& id = slot(t->device).identity;
    return t->iface >= 0 && static_cast<std::size_t>(t->iface) < id.interfaces.size() &&
           id.interfaces[static_cast<std::size_t>(t->iface)].held_elsewhere;
}

void sim_bus_clear_list(plat_devinfo list)
{
    if (sim_object* l = backend_handle_find(&g_state.objects, list, SIM_OBJECT_DEVINFO))
        l->paths.clear();
}

void sim_bus_hold_lock(const std::string& location) { g_state.locks[location] = nullptr; }

void sim_bus_drop_lock(const std::string& location)
{
    const auto it = g_state.locks.find(location);
    if (it != g_state.locks.end() && it->second == nullptr)
        g_state.locks.erase(it);
}

bool sim_bus_lock_held(const std::string& location) { return g_state.locks.count(location) != 0; }
